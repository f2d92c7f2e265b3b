"""The messages of tests/proto/echo.proto, encoded by hand (no generated Python code here)."""

import struct


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(number, value):
    return varint((number << 3) | 2) + varint(len(value)) + value


def chunk(payload=b""):
    return field_bytes(1, payload) if payload else b""


def status_request(code, message="", details=b"", after_message=False):
    out = b""
    if code:
        out += varint(1 << 3) + varint(code)
    if message:
        out += field_bytes(2, message.encode())
    if details:
        out += field_bytes(3, details)
    if after_message:
        out += varint(4 << 3) + varint(1)
    return out


def read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def fields(data):
    """(number, value) pairs of a message with varint and length-delimited fields."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(data, i)
        elif wire == 2:
            n, i = read_varint(data, i)
            value, i = data[i:i + n], i + n
        else:
            raise ValueError("unexpected wire type %d" % wire)
        yield number, value


def chunk_payload(data):
    return b"".join(v for n, v in fields(data) if n == 1)


def summary(data):
    """(messages, bytes, [metadata lines])"""
    messages = size = 0
    metadata = []
    for n, v in fields(data):
        if n == 1:
            messages = v
        elif n == 2:
            size = v
        elif n == 3:
            metadata.append(v.decode())
    return messages, size, metadata


def frame(message, flag=0):
    return struct.pack(">BI", flag, len(message)) + message


def check(cond, what):
    if not cond:
        raise AssertionError(what)
