"""The ingest path of the nolt-server process at its stop: a SIGTERM right after an ingest still
writes the run's version to PostgreSQL; a drain that cannot write ends with status 1."""

import signal
import subprocess
import time
import unittest

from server_e2e import ServerTest, add_run, ingest, nolt_pb2, psql


def batch(points):
    b = nolt_pb2.MetricsBatch(project_id="p", run_id="r")
    for step in range(points):
        b.points.add(metric_name="loss", step=step, timestamp_ms=1000 + step, value=0.5)
    return b


class IngestStop(ServerTest):
    def serving(self):
        env = self.hosted_env()
        server = self.serve_hosted(env)
        add_run(self.database_url)
        return server, env

    def test_sigterm_right_after_an_ingest_still_bumps_the_run(self):
        server, env = self.serving()
        self.assertEqual(ingest(env["LISTEN_ADDR"], [batch(5)]), 5)
        server.popen.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(server), 0, self.describe(server))
        self.assertRegex(server.stdout.text(),
                         r"shutdown: ingest bookkeeping drain finished, exiting.*drained=true")
        self.assertEqual(psql(self.database_url,
                              "SELECT version FROM runs WHERE run_id = 'r'").strip(), "1")
        self.assertEqual(psql(self.database_url,
                              "SELECT count(*) FROM run_metrics WHERE run_id = 'r'").strip(), "1")

    def test_drain_that_cannot_write_ends_with_status_1(self):
        server, env = self.serving()
        psql(self.database_url, "UPDATE runs SET exit_code = 0 WHERE run_id = 'r'")
        # A finished run needs its project's version raised; the locked table holds that back.
        locker = subprocess.Popen(["psql", self.database_url, "-Xq"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, text=True)
        self.addCleanup(locker.kill)
        locker.stdin.write("BEGIN; LOCK TABLE projects; SELECT pg_sleep(60);\n")
        locker.stdin.flush()
        for _ in range(100):
            held = psql(self.database_url, "SELECT count(*) FROM pg_locks l JOIN pg_class c "
                                           "ON c.oid = l.relation WHERE c.relname = 'projects' "
                                           "AND l.mode = 'AccessExclusiveLock' AND l.granted")
            if held.strip() == "1":
                break
            time.sleep(0.1)
        self.assertEqual(ingest(env["LISTEN_ADDR"], [batch(3)]), 3)
        server.popen.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(server), 1, self.describe(server))
        out = server.stdout.text()
        self.assertRegex(out, r"shutdown: ingest bookkeeping drain finished, exiting.*drained=false")
        self.assertRegex(out, r"WARN.*shutdown: ingest bookkeeping left unwritten.*runs_lost=1")


if __name__ == "__main__":
    unittest.main()
