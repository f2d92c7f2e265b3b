"""An acknowledged point is never lost. A bidirectional writer sends step = sequence number; the
server is killed at a seeded acknowledgement, the stand-in resets an insert, the stand-in is
killed and restarted on its data. Afterwards every step below the last acknowledged count is
stored with its value, and nothing is acknowledged after a final status; a killed server, once
started again, has the run's bookkeeping caught up with every stored point."""

import json
import os
import random
import signal
import subprocess
import threading
import time
import unittest

import grpc

import nolt_stack
from server_e2e import ServerTest, add_run, clickhouse_exec, nolt_pb2, psql, standin_request

BATCH = 1000
SEED = int(os.environ.get("NOLT_DURABILITY_SEED", "14"))


def batches(start, count):
    for n in range(count):
        b = nolt_pb2.MetricsBatch(project_id="p", run_id="r")
        for step in range(start + n * BATCH, start + (n + 1) * BATCH):
            b.points.add(metric_name="seq", step=step, timestamp_ms=1000 + step, value=float(step))
        yield b


class Writer:
    """Streams batches on IngestMetricsBidi and records acknowledgements and the final status."""

    def __init__(self, target, count, on_ack=None):
        self.acks, self.status, self.acked_after_status = [], None, False
        channel = grpc.insecure_channel(target)
        call = channel.stream_stream("/nolt.Nolt/IngestMetricsBidi",
                                     request_serializer=lambda m: m.SerializeToString(),
                                     response_deserializer=nolt_pb2.IngestAck.FromString)
        self.thread = threading.Thread(target=self._run, args=(channel, call, count, on_ack))
        self.thread.start()

    def _run(self, channel, call, count, on_ack):
        try:
            for ack in call(batches(0, count), timeout=60):
                if self.status is not None:
                    self.acked_after_status = True
                self.acks.append(ack.accepted_points)
                if on_ack:
                    on_ack(len(self.acks))
            self.status = grpc.StatusCode.OK
        except grpc.RpcError as e:
            self.status = e.code()
        finally:
            channel.close()

    def join(self):
        self.thread.join(90)
        return self


class AckDurability(ServerTest):
    def standin(self, data, port):
        cmd = [os.path.join(self.stack.bin_dir, "clickhouse-standin"), "--listen",
               f"127.0.0.1:{port}", "--data", data, "--user", nolt_stack.STANDIN_USER,
               "--password", self.password]
        child = nolt_stack.Child(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.stack.children.append(child)
        line = child.popen.stdout.readline().strip()
        self.assertTrue(line.startswith("ready "), line)
        return child

    def setUp(self):
        super().setUp()
        self.port = nolt_stack.free_port()
        self.data = os.path.join(self.workdir, "clickhouse-data")
        os.makedirs(self.data)
        self.clickhouse = self.standin(self.data, self.port)
        self.where = f"127.0.0.1:{self.port}"
        self.env = nolt_stack.hosted_env(self.database_url, f"http://{self.where}", self.password,
                                         self.cdn_root)
        self.server = self.serve_hosted(self.env)
        add_run(self.database_url)

    def stored_steps(self):
        body = clickhouse_exec(self.where, self.password,
                               "SELECT step, value FROM vadr2.metrics WHERE run_id = 'r' "
                               "FORMAT JSONEachRow")
        rows = [json.loads(line) for line in body.splitlines() if line]
        return {int(r["step"]): r["value"] for r in rows}

    def check(self, writer):
        self.assertFalse(writer.acked_after_status, "an acknowledgement came after a status")
        self.assertEqual(writer.acks, sorted(writer.acks))
        last = writer.acks[-1] if writer.acks else 0
        stored = self.stored_steps()
        lost = [s for s in range(last) if stored.get(s) != float(s)]
        self.assertEqual(lost[:10], [], f"acknowledged through {last}, lost {len(lost)}")

    def test_server_killed_at_a_seeded_acknowledgement(self):
        kill_at = random.Random(SEED).randint(2, 8)

        def on_ack(n):
            if n == kill_at:
                self.server.popen.send_signal(signal.SIGKILL)

        writer = Writer(self.env["LISTEN_ADDR"], 120, on_ack).join()  # 12 acknowledgements or more
        self.assertNotEqual(writer.status, grpc.StatusCode.OK)
        self.assertGreaterEqual(len(writer.acks), kill_at)
        self.check(writer)

        # The points stored before the kill may never have reached the bookkeeping flush.
        self.server.wait()
        self.server = self.serve_hosted(self.env)
        version, main_ms, ingested = psql(
            self.database_url,
            "SELECT version, (EXTRACT(EPOCH FROM last_main_metric_at) * 1000)::BIGINT, "
            "last_ingested_at IS NOT NULL FROM runs WHERE run_id = 'r'").strip().split("|")
        self.assertGreaterEqual(int(version), 1)
        self.assertEqual(int(main_ms), 1000 + max(self.stored_steps()))
        self.assertEqual(ingested, "t")

    def test_insert_reset_by_the_standin(self):
        def on_ack(n):
            # Every insert that reaches the stand-in from here on is reset, retries included:
            # with a count, inserts in flight could use up the resets and their retries pass.
            if n == 2:
                self.clickhouse_fault({"match": "INSERT INTO vadr2.metrics", "action": "reset"})

        # Long enough that inserts are still to come when the second acknowledgement arrives.
        writer = Writer(self.env["LISTEN_ADDR"], 400, on_ack).join()
        self.assertGreaterEqual(len(writer.acks), 2)
        self.assertEqual(writer.status, grpc.StatusCode.UNAVAILABLE, writer.acks)
        self.check(writer)

    def test_standin_killed_and_restarted(self):
        def on_ack(n):
            if n == 3:
                self.clickhouse.popen.send_signal(signal.SIGKILL)
                self.clickhouse.popen.wait()
                self.clickhouse = self.standin(self.data, self.port)

        writer = Writer(self.env["LISTEN_ADDR"], 40, on_ack).join()
        self.assertGreaterEqual(len(writer.acks), 3)
        self.check(writer)

    def clickhouse_fault(self, fault):
        status, _ = standin_request(self.where, self.password, "POST", "/_standin/faults",
                                    json.dumps(fault).encode())
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
