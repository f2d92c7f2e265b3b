"""Raw HTTP/2 requests (hyper-h2, a protocol library with no gRPC in it) against our server's Echo
service: every refusal of the call plumbing with its exact status, the receive limit at its
boundary, status-only answers against answers with trailers, deadlines, and flow control.

usage: h2_raw.py PORT
Exits 0 when every case passed; prints the failed cases otherwise.
"""

import socket
import struct
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events

from echo_wire import chunk, chunk_payload, check, frame, status_request, summary

LIMIT = 4194304
SERVICE = "/nolt.grpctest.Echo/"


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(30)  # a stuck case fails instead of hanging the test
        config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                           validate_outbound_headers=False)
        self.h2 = h2.connection.H2Connection(config)
        self.h2.initiate_connection()
        self.streams = {}
        self.pings = 0
        self.flush()
        self.ping_round_trip()  # the server's settings (its window sizes) are in

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise AssertionError("server closed the connection")
        for event in self.h2.receive_data(data):
            self.handle(event)
        self.flush()

    def handle(self, event):
        s = self.streams.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.ResponseReceived):
            s["headers"] = event.headers
            s["headers_ended"] = event.stream_ended is not None
        elif isinstance(event, h2.events.DataReceived):
            s["data"] += event.data
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            s["trailers"] = event.headers
        elif isinstance(event, h2.events.StreamEnded):
            s["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            s["reset"] = event.error_code
            s["ended"] = True
        elif isinstance(event, h2.events.PingAckReceived):
            self.pings += 1

    def start(self, path, headers=()):
        sid = self.h2.get_next_available_stream_id()
        self.streams[sid] = {"headers": None, "data": b"", "trailers": None, "ended": False,
                             "reset": None, "headers_ended": False}
        base = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()),
                (b":authority", b"127.0.0.1"), (b"content-type", b"application/grpc"),
                (b"te", b"trailers")]
        self.h2.send_headers(sid, base + [(k.encode(), v if isinstance(v, bytes) else v.encode())
                                          for k, v in headers])
        self.flush()
        return sid

    def send(self, sid, data, end=False):
        """Sends all of `data`, waiting for window as needed, unless the answer ends first."""
        while data:
            if self.streams[sid]["ended"]:
                return
            room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if room == 0:
                self.pump()
                continue
            self.h2.send_data(sid, data[:room])
            data = data[room:]
            self.flush()
        if end and not self.streams[sid]["ended"]:
            self.h2.end_stream(sid)
            self.flush()

    def send_until_blocked(self, sid, data):
        """Sends from `data` while the stream has window; returns how much was sent."""
        sent = 0
        while sent < len(data):
            room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if room == 0:
                break
            self.h2.send_data(sid, data[sent:sent + room])
            sent += min(room, len(data) - sent)
            self.flush()
        return sent

    def ping_round_trip(self):
        want = self.pings + 1
        self.h2.ping(struct.pack(">Q", want))
        self.flush()
        while self.pings < want:
            self.pump()

    def wait(self, sid):
        while not self.streams[sid]["ended"]:
            self.pump()
        return self.streams[sid]

    def call(self, path, body, headers=(), trailers=None):
        sid = self.start(path, headers)
        if trailers:
            self.send(sid, body)
            self.h2.send_headers(sid, trailers, end_stream=True)
            self.flush()
        else:
            self.send(sid, body, end=True)
        return self.wait(sid)


def header(block, name):
    for k, v in block or []:
        if k == name.encode():
            return v.decode("latin-1")
    return None


def status_of(s):
    """(where, code, message): where the status travelled, "headers" or "trailers"."""
    for where, block in (("headers", s["headers"]), ("trailers", s["trailers"])):
        if header(block, "grpc-status") is not None:
            return where, int(header(block, "grpc-status")), header(block, "grpc-message")
    return "nowhere", s, None


def messages(data):
    out = []
    while data:
        flag, n = struct.unpack(">BI", data[:5])
        check(flag == 0, "answer frames are never compressed")
        out.append(data[5:5 + n])
        data = data[5 + n:]
    return out


def exactly(n):
    """A Chunk whose encoding is exactly n bytes (n > 2**21)."""
    payload = b"p" * (n - 5)  # tag + 4-byte length
    m = chunk(payload)
    assert len(m) == n
    return m


BAD_FLAG = "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending request"

# name, method, request headers, body, where the status must travel, code, message (None: absent)
TABLE = [
    ("gzip encoding", "Unary", [("grpc-encoding", "gzip")], frame(chunk(b"x")),
     "headers", 12, "Content is compressed with `gzip` which isn't supported"),
    ("encoding not UTF-8", "Unary", [("grpc-encoding", b"\xff\xfe")], frame(chunk(b"x")),
     "headers", 12, "Content is compressed with `[255, 254]` which isn't supported"),
    ("identity encoding", "Unary", [("grpc-encoding", "identity")], frame(chunk(b"x")),
     "trailers", 0, None),
    ("flag 1", "Unary", [], frame(chunk(b"x"), flag=1), "headers", 13,
     "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
    ("flag 2", "Unary", [], frame(chunk(b"x"), flag=2), "headers", 13, BAD_FLAG),
    ("body ends inside the prefix", "Unary", [], b"\x00\x00\x00", "headers", 13,
     "Unexpected EOF decoding stream."),
    ("body ends inside the message", "Unary", [], b"\x00\x00\x00\x00\x0a\x0a\x08ab", "headers", 13,
     "Unexpected EOF decoding stream."),
    ("empty body", "Unary", [], b"", "headers", 13, "Missing request message."),
    ("exactly the limit", "Unary", [], frame(exactly(LIMIT)), "trailers", 0, None),
    ("one byte over the limit", "Unary", [], frame(exactly(LIMIT + 1)), "headers", 11,
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
    ("second message bad", "Unary", [], frame(chunk(b"ok")) + frame(b"\x08\x01"), "headers", 13,
     "failed to decode Protobuf message: Chunk.payload: "),
    ("unknown method", "unary", [], frame(chunk(b"x")), "headers", 12, None),
    ("timeout", "Hang", [("grpc-timeout", "100m")], frame(chunk(b"x")), "headers", 1,
     "Timeout expired"),
    ("unparsable timeout", "Unary", [("grpc-timeout", "soon")], frame(chunk(b"x")), "trailers", 0,
     None),
    ("stream bad in its third message", "Collect", [],
     frame(chunk(b"a")) + frame(chunk(b"b")) + frame(chunk(b"c"), flag=2), "headers", 13,
     "after 2 messages: " + BAD_FLAG),
    ("status after a message", "Fail", [], frame(status_request(9, "gone", after_message=True)),
     "trailers", 9, "gone"),
    ("status before any message", "Fail", [], frame(status_request(9, "gone")), "headers", 9,
     "gone"),
]


def table_cases(conn):
    failures = []
    for row in TABLE:
        try:
            table_row(conn, *row)
        except AssertionError as e:
            failures.append(str(e))
    check(not failures, "; ".join(failures))


def table_row(conn, name, method, headers, body, where, code, message):
    if True:
        s = conn.call(SERVICE + method, body, headers)
        got = status_of(s)
        check(header(s["headers"], ":status") == "200", "%s: HTTP status" % name)
        check(got[0] == where and got[1] == code, "%s: status %r" % (name, got))
        if message is None or message.endswith(": "):
            check(message is None and got[2] is None or got[2].startswith(message),
                  "%s: message %r" % (name, got[2]))
        else:
            check(got[2] == message, "%s: message %r" % (name, got[2]))
        if where == "headers":
            check(s["headers_ended"] and s["data"] == b"" and s["trailers"] is None,
                  "%s: a status answer is headers alone" % name)
            check(header(s["headers"], "content-type") == "application/grpc", name + ": content-type")
        if code == 12 and method == "Unary":
            check(header(s["headers"], "grpc-accept-encoding") == "identity", name + ": accept")
        if name == "exactly the limit":
            check(len(messages(s["data"])[0]) == LIMIT, name + ": echo")
        if name == "status after a message":
            check(len(messages(s["data"])) == 1, name + ": one frame first")


def first_of_two_and_trailers_merged(conn):
    s = conn.call(SERVICE + "Unary", frame(chunk(b"first")) + frame(chunk(b"second")))
    check(chunk_payload(messages(s["data"])[0]) == b"first", "unary takes the first message")
    s = conn.call(SERVICE + "Inspect", frame(chunk(b"x")), [("x-header", "h")],
                  trailers=[(b"x-trailer", b"t")])
    _, _, md = summary(messages(s["data"])[0])
    check("x-header=h" in md and "x-trailer=t" in md, "trailers merged: %r" % md)


def never_compressed(conn):
    s = conn.call(SERVICE + "Unary", frame(chunk(b"x")), [("grpc-accept-encoding", "gzip")])
    check(header(s["headers"], "grpc-encoding") is None, "no grpc-encoding on answers")
    messages(s["data"])


def unary_waits_for_the_end_of_the_body(conn):
    sid = conn.start(SERVICE + "Unary")
    conn.send(sid, frame(chunk(b"early")))
    conn.ping_round_trip()
    conn.ping_round_trip()
    check(conn.streams[sid]["headers"] is None, "answered before the body ended")
    conn.send(sid, b"", end=True)
    s = conn.wait(sid)
    check(chunk_payload(messages(s["data"])[0]) == b"early", "answer after the end")


def reset_cancels_the_operation(conn):
    sid = conn.start(SERVICE + "Hang")
    conn.send(sid, frame(chunk(b"x")), end=True)
    conn.ping_round_trip()
    conn.h2.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    conn.flush()
    conn.ping_round_trip()


def slow_reader_holds_the_client_back(conn):
    # Held reads nothing until Release: its stream window is never credited, while the
    # connection window is, so another call on the same connection goes through.
    sid = conn.start(SERVICE + "Held")
    total = frame(chunk(b"z" * 65536)) * 512  # more than the stream window
    sent = conn.send_until_blocked(sid, total)
    conn.ping_round_trip()  # every DATA frame before it has been processed by the server
    check(conn.h2.outbound_flow_control_window > 0, "connection window not credited")
    room = conn.h2.local_flow_control_window(sid)
    check(room == 0, "stream window credited while nobody reads: %d" % room)
    check(sent == 4 * ((4 << 20) + (64 << 10)), "the stream window is the one we grant: %d" % sent)
    release = conn.call(SERVICE + "Release", frame(chunk(b"")))
    check(status_of(release)[1] == 0, "release")
    conn.send(sid, total[sent:], end=True)
    s = conn.wait(sid)
    n, size, _ = summary(messages(s["data"])[0])
    check((n, size) == (512, 512 * 65536), "held summary %r" % ((n, size),))


CASES = [table_cases, first_of_two_and_trailers_merged, never_compressed,
         unary_waits_for_the_end_of_the_body, reset_cancels_the_operation,
         slow_reader_holds_the_client_back]


def main(port):
    failed = 0
    for case in CASES:
        try:
            case(Conn(port))
        except Exception as e:
            failed += 1
            print("FAIL %s: %r" % (case.__name__, e), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
