// The few protobuf messages this page reads and writes, on a minimal wire reader: varints,
// length-delimited fields, and skipping of fields the page does not know.

export class DecodeError extends Error {}

class Reader {
  private pos = 0;
  constructor(private readonly buf: Uint8Array) {}

  done(): boolean {
    return this.pos >= this.buf.length;
  }

  varint(): bigint {
    let value = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      if (this.pos >= this.buf.length) throw new DecodeError("truncated varint");
      const byte = this.buf[this.pos++];
      value |= BigInt(byte & 0x7f) << shift;
      if ((byte & 0x80) === 0) return BigInt.asUintN(64, value);
    }
    throw new DecodeError("varint longer than ten bytes");
  }

  bytes(): Uint8Array {
    const len = Number(this.varint());
    if (len > this.buf.length - this.pos) throw new DecodeError("length past the end");
    const out = this.buf.subarray(this.pos, this.pos + len);
    this.pos += len;
    return out;
  }

  string(): string {
    return new TextDecoder("utf-8", { fatal: true }).decode(this.bytes());
  }

  skip(wireType: number): void {
    switch (wireType) {
      case 0: this.varint(); return;
      case 1: this.advance(8); return;
      case 2: this.bytes(); return;
      case 5: this.advance(4); return;
      default: throw new DecodeError(`unsupported wire type ${wireType}`);
    }
  }

  // Field number and wire type of the next field.
  tag(): [number, number] {
    const tag = Number(this.varint());
    return [tag >>> 3, tag & 7];
  }

  private advance(n: number): void {
    if (n > this.buf.length - this.pos) throw new DecodeError("fixed field past the end");
    this.pos += n;
  }
}

export interface ListProjectsResponse {
  projectIds: string[];
}

export function decodeListProjectsResponse(buf: Uint8Array): ListProjectsResponse {
  const r = new Reader(buf);
  const projectIds: string[] = [];
  while (!r.done()) {
    const [field, wire] = r.tag();
    if (field === 1 && wire === 2) projectIds.push(r.string());
    else r.skip(wire);
  }
  return { projectIds };
}

export interface RunVersionsEvent {
  runVersions: Map<string, bigint>;
  projectVersions: Map<string, bigint>;
  globalVersion: bigint;
  metricsChangedRuns: string[];
  resync: boolean;
}

function decodeVersionEntry(buf: Uint8Array, into: Map<string, bigint>): void {
  const r = new Reader(buf);
  let key = "";
  let value = 0n;
  while (!r.done()) {
    const [field, wire] = r.tag();
    if (field === 1 && wire === 2) key = r.string();
    else if (field === 2 && wire === 0) value = r.varint();
    else r.skip(wire);
  }
  into.set(key, value);
}

export function decodeRunVersionsEvent(buf: Uint8Array): RunVersionsEvent {
  const r = new Reader(buf);
  const event: RunVersionsEvent = {
    runVersions: new Map(),
    projectVersions: new Map(),
    globalVersion: 0n,
    metricsChangedRuns: [],
    resync: false,
  };
  while (!r.done()) {
    const [field, wire] = r.tag();
    if (field === 1 && wire === 2) decodeVersionEntry(r.bytes(), event.runVersions);
    else if (field === 2 && wire === 2) decodeVersionEntry(r.bytes(), event.projectVersions);
    else if (field === 3 && wire === 0) event.globalVersion = r.varint();
    else if (field === 4 && wire === 2) event.metricsChangedRuns.push(r.string());
    else if (field === 5 && wire === 0) event.resync = r.varint() !== 0n;
    else r.skip(wire);
  }
  return event;
}

// PushControlRequest { bool quiet = 1; }: the default (false) is not written.
export function encodePushControlRequest(quiet: boolean): Uint8Array {
  return quiet ? new Uint8Array([0x08, 0x01]) : new Uint8Array();
}
