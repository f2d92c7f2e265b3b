"""Connections the client closes end at once in the real nolt-server, whatever state they were
in: the server's descriptor count comes back to where it was, on every listener of both modes
(HTTP/1.1 with its websocket upgrade, gRPC over TCP and over a Unix socket)."""
import os
import socket
import time
import unittest

from server_e2e import ServerTest

PER_STATE = 100
SETTLE_TIMEOUT = 60  # a bounded wait for the server to notice, not a measure of its speed
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def descriptors(pid):
    """The process's socket descriptors. Its other descriptors vary by themselves: each worker
    thread opens its event loop's descriptors when it first takes a connection."""
    fds = f"/proc/{pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return count


def steady(pid):
    """The count once it has stayed the same for a while (bounded): the connections of the start
    (the readiness checks' own) end in their own time."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    last, same = descriptors(pid), 0
    while same < 8 and time.monotonic() < deadline:
        time.sleep(0.25)
        now = descriptors(pid)
        same = same + 1 if now == last else 0
        last = now
    return last


def settled(measure, done):
    """Polls measure() until done(value) holds or SETTLE_TIMEOUT passed; gives the last value."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    value = measure()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.1)
        value = measure()
    return value


def connect(where):
    if where.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(where)
    else:
        host, port = where.rsplit(":", 1)
        s = socket.create_connection((host, int(port)))
    s.settimeout(30)
    return s


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"the server closed before its answer's head: {data!r}")
        data += chunk
    return data


# The states a connection is left in before the client closes it: what it sends, and whether it
# waits for the head of an answer first.
def idle(s):
    pass


def mid_header(s):
    s.sendall(b"GET /cdn/0a1b.png HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")


def keep_alive(s):
    s.sendall(b"GET /no-such-route HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = read_head(s)
    assert head.startswith(b"HTTP/1.1 "), head


def half_preface(s):
    s.sendall(H2_PREFACE[:10])


def h2_idle(s):
    s.sendall(H2_PREFACE + EMPTY_SETTINGS)
    assert s.recv(9), "the server's SETTINGS"


def websocket(path):
    def upgraded(s):
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = read_head(s)
        assert head.startswith(b"HTTP/1.1 101"), head
    upgraded.__name__ = "websocket"
    return upgraded


class ClosedConnections(ServerTest):
    def check_released(self, server, listeners):
        """listeners: (name, address, states). Each state's connections are opened, put in their
        state and closed by the client; the count must return to its value before them."""
        pid = server.pid
        for name, where, states in listeners:
            for state in states:
                with self.subTest(listener=name, state=state.__name__):
                    before = steady(pid)
                    opened = []
                    try:
                        for _ in range(PER_STATE):
                            s = connect(where)
                            opened.append(s)
                            state(s)
                        held = settled(lambda: descriptors(pid),
                                       lambda n: n >= before + PER_STATE)
                    finally:
                        for s in opened:
                            s.close()
                    # Waited for either way, so the next state starts from a settled count.
                    after = settled(lambda: descriptors(pid), lambda n: n <= before)
                    self.assertGreaterEqual(held, before + PER_STATE,
                                            "the server takes the connections")
                    self.assertLessEqual(after, before, f"{after - before} connections left open")
                    self.assertIsNone(server.poll(), self.describe(server))

    def test_hosted_listeners(self):
        env = self.hosted_env()
        server = self.serve_hosted(env)
        self.check_released(server, [
            ("hosted CDN", env["CDN_LISTEN_ADDR"],
             [idle, mid_header, keep_alive, half_preface, h2_idle, websocket("/grpc-ws")]),
            ("metrics", env["METRICS_LISTEN_ADDR"], [idle, mid_header, keep_alive]),
            ("native gRPC", env["LISTEN_ADDR"], [idle, mid_header, half_preface, h2_idle]),
        ])

    def test_local_listeners(self):
        server, env, local = self.serving_locally()
        self.check_released(server, [
            ("local dashboard", env["DASHBOARD_LISTEN_ADDR"],
             [idle, mid_header, keep_alive, half_preface]),
            ("local CDN", env["CDN_LISTEN_ADDR"], [idle, mid_header, keep_alive]),
            ("local CDN upload", local.upload_socket, [idle, mid_header, keep_alive]),
            ("native gRPC socket", local.grpc_socket, [idle, half_preface, h2_idle]),
        ])


if __name__ == "__main__":
    unittest.main()
