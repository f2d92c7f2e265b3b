// Frames of the dashboard websocket channel.
// Request: request id (u32 LE), path length (u16 LE), path (UTF-8), protobuf body.
// Answer:  request id (u32 LE; 0 in pushes), status byte (0 = ok, else a gRPC code), then the
//          protobuf answer or, on failure, the status message as UTF-8.

export const PUSH_CONTROL_PATH = "/nolt.push/control";

export function encodeRequestFrame(id: number, path: string, body: Uint8Array): Uint8Array {
  const pathBytes = new TextEncoder().encode(path);
  if (pathBytes.length > 0xffff) throw new RangeError("method path too long");
  const frame = new Uint8Array(6 + pathBytes.length + body.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, id >>> 0, true);
  view.setUint16(4, pathBytes.length, true);
  frame.set(pathBytes, 6);
  frame.set(body, 6 + pathBytes.length);
  return frame;
}

export interface AnswerFrame {
  id: number;
  status: number;
  payload: Uint8Array;
}

export function decodeAnswerFrame(data: ArrayBuffer): AnswerFrame | null {
  if (data.byteLength < 5) return null;
  const view = new DataView(data);
  return { id: view.getUint32(0, true), status: view.getUint8(4), payload: new Uint8Array(data, 5) };
}
