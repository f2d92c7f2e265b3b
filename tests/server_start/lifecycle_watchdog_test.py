"""The run-lifecycle notices of the real server, received by the watchdog stand-in of
tools/watchdog-peer: InitRun, TerminateRun, TrashRuns and RestoreRun give the notices 1, 2 and 3
in that order on one connection, with their exact wire fields; the start line shows the URL
without its credentials; a URL that names no usable endpoint costs the callers nothing."""

import json
import os
import re
import subprocess
import time
import unittest

import nolt_stack
from server_e2e import ServerTest, http_request, nolt_pb2, unary

PEER = os.path.join(nolt_stack.ROOT, "tools", "watchdog-peer", "watchdog_peer.py")


class WatchdogPeer:
    def __init__(self, workdir, mode="ok"):
        self.log = os.path.join(workdir, "watchdog.jsonl")
        self.popen = subprocess.Popen(["/usr/bin/python3", PEER, "--log", self.log, "--mode", mode],
                                      stdout=subprocess.PIPE, text=True)
        line = self.popen.stdout.readline().strip()
        if not line.startswith("watchdog-peer listening on "):
            self.stop()
            raise RuntimeError(f"watchdog-peer did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def notices(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            lines = []
            if os.path.exists(self.log):
                with open(self.log, encoding="utf-8") as f:
                    lines = [json.loads(l) for l in f.read().split("\n")[:-1]]
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def stop(self):
        self.popen.terminate()
        self.popen.wait(10)
        self.popen.stdout.close()


class LifecycleWatchdog(ServerTest):
    def setUp(self):
        super().setUp()
        self.env = self.hosted_env()

    def serve(self, url):
        self.env["NOLT_WATCHDOG_URL"] = url
        return self.serve_hosted(self.env)

    def call(self, method, request, answer):
        return unary(self.env["LISTEN_ADDR"], method, request, answer)

    def drops(self):
        _, _, body = http_request(self.env["METRICS_LISTEN_ADDR"], "GET", "/metrics")
        found = re.findall(r'vadr2_watchdog_notify_dropped_total\{reason="(\w+)"\} (\d+)',
                           body.decode())
        return {reason: int(n) for reason, n in found}

    def lifecycle(self):
        self.call("InitRun", nolt_pb2.InitRunRequest(project_id="p", run_id="r", run_name="first"),
                  nolt_pb2.InitRunResponse)
        self.call("TerminateRun", nolt_pb2.TerminateRunRequest(project_id="p", run_id="r",
                                                               exit_code=0), nolt_pb2.Empty)
        trashed = self.call("TrashRuns", nolt_pb2.TrashRunsRequest(project_id="p", run_ids=["r"]),
                            nolt_pb2.TrashRunsResponse)
        self.assertEqual([r.run_id for r in trashed.results], ["r"])
        restored = self.call("RestoreRun", nolt_pb2.RestoreRunRequest(project_id="p", run_id="r"),
                             nolt_pb2.RestoreRunResponse)
        self.assertEqual(restored.outcome, 1, restored.error)

    def test_notices_1_2_3_in_order_on_one_connection(self):
        peer = WatchdogPeer(self.workdir)
        self.addCleanup(peer.stop)
        server = self.serve(f"http://watch:s3cr3t@127.0.0.1:{peer.port}")
        self.lifecycle()
        got = peer.notices(3)
        want = [
            {"event": 1, "fields": [1, 2, 3, 4], "run_name": "first"},
            {"event": 2, "fields": [1, 2, 3, 4, 5], "run_name": "first", "exit_code": 0},
            {"event": 3, "fields": [1, 2, 3, 4, 5, 6], "run_name": "first", "exit_code": 0,
             "status": 6},
        ]
        self.assertEqual(len(got), 3, got)
        for notice, expected in zip(got, want):
            expected.update(conn=1, mode="ok", project_id="p", run_id="r")
            self.assertEqual(notice, expected)
        self.assertEqual(self.drops(), {"full": 0, "closed": 0, "connect": 0, "timeout": 0,
                                        "rpc_error": 0})
        out = server.stdout.text()
        self.assertIn(f"watchdog notifier enabled url=http://***@127.0.0.1:{peer.port}", out)
        self.assertNotIn("s3cr3t", out)

    def test_an_unusable_url_only_drops_notices_as_connect(self):
        self.serve("https://127.0.0.1:1")
        self.lifecycle()
        deadline = time.monotonic() + 30
        while self.drops().get("connect") != 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.drops(), {"full": 0, "closed": 0, "connect": 3, "timeout": 0,
                                        "rpc_error": 0})

    def test_without_a_url_nothing_is_registered(self):
        self.env.pop("NOLT_WATCHDOG_URL", None)
        server = self.serve_hosted(self.env)
        self.lifecycle()
        self.assertEqual(self.drops(), {})
        self.assertIn("NOLT_WATCHDOG_URL unset, watchdog notifier disabled", server.stdout.text())


if __name__ == "__main__":
    unittest.main()
