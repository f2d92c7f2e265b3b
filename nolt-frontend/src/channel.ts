// One websocket to the server: unary calls matched to their answers by request id, and the
// version pushes (request id 0).

import { decodeAnswerFrame, encodeRequestFrame, PUSH_CONTROL_PATH } from "./frame";
import { decodeRunVersionsEvent, encodePushControlRequest, type RunVersionsEvent } from "./proto";

export class CallError extends Error {
  constructor(readonly code: number, message: string) {
    super(message);
  }
}

type Pending = { resolve: (payload: Uint8Array) => void; reject: (err: Error) => void };

export class Channel {
  private readonly socket: WebSocket;
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;

  onPush: (event: RunVersionsEvent) => void = () => {};
  onClose: () => void = () => {};

  constructor(url: string) {
    this.socket = new WebSocket(url);
    this.socket.binaryType = "arraybuffer";
    this.socket.addEventListener("message", (ev) => this.receive(ev.data));
    this.socket.addEventListener("close", () => this.closed());
  }

  opened(): Promise<void> {
    if (this.socket.readyState === WebSocket.OPEN) return Promise.resolve();
    return new Promise((resolve, reject) => {
      this.socket.addEventListener("open", () => resolve(), { once: true });
      this.socket.addEventListener("close", () => reject(new Error("websocket closed")), {
        once: true,
      });
    });
  }

  call(path: string, body: Uint8Array = new Uint8Array()): Promise<Uint8Array> {
    const id = this.nextId;
    // Ids wrap but skip 0, which the server uses for pushes.
    this.nextId = this.nextId === 0xffffffff ? 1 : this.nextId + 1;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(encodeRequestFrame(id, path, body));
    });
  }

  setQuiet(quiet: boolean): void {
    this.socket.send(encodeRequestFrame(0, PUSH_CONTROL_PATH, encodePushControlRequest(quiet)));
  }

  private receive(data: unknown): void {
    if (!(data instanceof ArrayBuffer)) return;
    const frame = decodeAnswerFrame(data);
    if (frame === null) return;
    if (frame.id === 0) {
      if (frame.status === 0) this.onPush(decodeRunVersionsEvent(frame.payload));
      return;
    }
    const waiter = this.pending.get(frame.id);
    if (waiter === undefined) return;
    this.pending.delete(frame.id);
    if (frame.status === 0) waiter.resolve(frame.payload);
    else waiter.reject(new CallError(frame.status, new TextDecoder().decode(frame.payload)));
  }

  private closed(): void {
    for (const waiter of this.pending.values()) waiter.reject(new Error("websocket closed"));
    this.pending.clear();
    this.onClose();
  }
}
