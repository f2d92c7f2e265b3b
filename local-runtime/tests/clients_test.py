"""The local server clients of nolt (through tests/client_probe.cpp) against nolt-server in local
mode and against peers that misbehave: no socket, a socket that never answers, a grpcio server
whose answers are all defaults or undecodable."""
import os
import socket
import subprocess
import tempfile
import threading
import unittest
from concurrent import futures

import grpc

from server_e2e import ServerTest

PROBE = os.environ["NOLT_CLIENT_PROBE"]
TOKEN = "A" * 43


def probe(method, sock, token, limit_ms=5000):
    out = subprocess.run([PROBE, method, sock, token, str(limit_ms)], capture_output=True,
                         text=True, timeout=60)
    return out.stdout.strip()


class AgainstTheServer(ServerTest):
    def test_calls_with_the_lifecycle_bearer(self):
        server, _, local = self.serving_locally()
        got = probe("get-activity", local.grpc_socket, local.lifecycle_token)
        self.assertRegex(got, r"^ok idle=\d+ last_ingest=none grace=\d+ connections=0 work=0 "
                              r"draining=false holds=\[\]$")
        for method in ("get-activity", "shutdown-local"):
            self.assertEqual(probe(method, local.grpc_socket, local.server_token),
                             "error status 16: lifecycle authentication required")
        self.assertEqual(probe("shutdown-local", local.grpc_socket, local.lifecycle_token), "ok")
        self.assertEqual(self.wait_exit(server), 0)


class FakeControl(grpc.GenericRpcHandler):
    def __init__(self, answer):
        self.answer = answer

    def service(self, details):
        return grpc.unary_unary_rpc_method_handler(lambda request, context: self.answer)


class AgainstOtherPeers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nolt-clients.")
        self.sock = os.path.join(self.dir, "grpc.sock")

    def serve(self, answer):
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        server.add_generic_rpc_handlers((FakeControl(answer),))
        server.add_insecure_port(f"unix:{self.sock}")
        server.start()
        self.addCleanup(server.stop, None)

    def test_no_socket(self):
        self.assertEqual(probe("get-activity", self.sock, TOKEN),
                         "error: connect to local native gRPC socket: connect to "
                         f"{self.sock}: No such file or directory")

    def test_a_socket_path_too_long_for_the_platform(self):
        long_path = "/tmp/" + "x" * 200
        self.assertEqual(probe("get-activity", long_path, TOKEN),
                         "error: connect to local native gRPC socket: connect to "
                         f"{long_path}: File name too long")

    def test_a_socket_that_never_answers(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.sock)
        listener.listen(4)
        self.addCleanup(listener.close)
        accepted = []
        threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
        for method in ("get-activity", "shutdown-local"):
            self.assertEqual(probe(method, self.sock, TOKEN, limit_ms=300),
                             "error: server lifecycle request timed out")

    def test_an_all_default_answer_reads_as_zeros(self):
        self.serve(b"")
        self.assertEqual(probe("get-activity", self.sock, TOKEN),
                         "ok idle=0 last_ingest=none grace=0 connections=0 work=0 draining=false "
                         "holds=[]")
        self.assertEqual(probe("shutdown-local", self.sock, TOKEN), "ok")

    def test_an_undecodable_answer_is_status_13(self):
        self.serve(b"\x0a")  # field 1 as a length-delimited value that never ends
        self.assertTrue(probe("get-activity", self.sock, TOKEN).startswith("error status 13: "))


if __name__ == "__main__":
    unittest.main()
