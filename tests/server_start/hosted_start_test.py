"""nolt-server in hosted mode as a process, against a real PostgreSQL cluster and the ClickHouse
stand-in: the start order up to serving, the retry while ClickHouse is not there yet, the refusals
that end start-up, and the orderly stop on SIGTERM."""
import os
import re
import signal
import unittest

import nolt_stack
from server_e2e import (START_TIMEOUT, ServerTest, address, clickhouse_exec, grpc_call,
                        http_listeners_started, http_request, listening_socket, psql)

RESERVED_IN_POSTGRES = (
    "Error: project id \"trash\" is reserved for the Trash route but already exists in Postgres; "
    "move that project to another id in both Postgres and ClickHouse before starting this server\n")


def gauge(page, name):
    m = re.search(rf"^{name} (\S+)$", page, re.M)
    return float(m.group(1)) if m else None


class HostedStart(ServerTest):
    def start_hosted(self, clickhouse=None, password=None, database_url=None, **variables):
        if clickhouse is None:
            clickhouse = self.stack.start_standin(self.password)
        env = nolt_stack.hosted_env(database_url or self.database_url, f"http://{clickhouse}",
                                    password or self.password, self.cdn_root)
        env.update(variables)
        return self.start(env), env

    def serving(self, clickhouse=None, database_url=None):
        """A started server whose native gRPC listener, the last one opened, accepts calls."""
        server, env = self.start_hosted(clickhouse, database_url=database_url)
        self.wait_listening(server, env["LISTEN_ADDR"])
        return server, env

    def metrics_page(self, env):
        status, headers, body = http_request(env["METRICS_LISTEN_ADDR"], "GET", "/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def test_serves_after_the_stores_are_ready(self):
        server, env = self.serving()

        page = self.metrics_page(env)
        self.assertEqual(gauge(page, "vadr2_build_info"), 1, page)
        self.assertEqual(gauge(page, "vadr2_registry_reconcile_rows"), 0, page)
        self.assertEqual(gauge(page, "vadr2_registry_reconcile_skipped_rows"), 0, page)
        self.assertIsNotNone(gauge(page, "vadr2_registry_reconcile_duration_seconds"), page)

        # Paths the routing answers with status 12 in hosted mode: a method nolt.Nolt does not
        # have, and the local control service, which hosted mode does not serve at all.
        for path in ("/nolt.Nolt/NoSuchMethod", "/nolt.local.v1.LocalRuntimeControl/GetActivity",
                     "/nolt.local.v1.LocalRuntimeControl/ShutdownLocal"):
            with self.subTest(path=path):
                code, _, _ = grpc_call(env["LISTEN_ADDR"], path)
                self.assertEqual(code, 12)
        self.assertIsNone(server.poll(), "ShutdownLocal is not served in hosted mode")

        status, _, _ = http_request(env["CDN_LISTEN_ADDR"], "GET", "/no-such-route")
        self.assertEqual(status, 404)
        self.assertTrue(os.path.isdir(self.cdn_root), "the media root is made")

        # Stores first, then the listeners, the native gRPC one last.
        order = ["ClickHouse schema ready", "Postgres schema ready",
                 "Reconciled metric-registry outbox rows=0 skipped_rows=0 batches=0",
                 "HTTP listener starting.*listener=\"?hosted CDN",
                 "HTTP listener starting.*listener=\"?metrics",
                 "hosted native gRPC server starting"]
        lines = server.stdout.lines()
        positions = []
        for pattern in order:
            found = [i for i, line in enumerate(lines) if re.search(pattern, line)]
            self.assertTrue(found, f"no log line matches {pattern!r}" + self.describe(server))
            positions.append(found[0])
        self.assertEqual(positions, sorted(positions), self.describe(server))

    def test_sigterm_ends_the_process_with_status_0(self):
        server, _ = self.serving()
        server.popen.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(server), 0, self.describe(server))
        server.stdout.wait_for("shutdown: ingest bookkeeping drain finished, exiting", 5)

    def test_waits_for_clickhouse_to_come_up(self):
        port = nolt_stack.free_port()
        server, env = self.start_hosted(clickhouse=f"127.0.0.1:{port}")
        server.stdout.wait_for(
            r" WARN nolt_server::clickhouse: ClickHouse not ready, retrying in 1s: ", START_TIMEOUT)
        self.assertIsNone(server.poll(), self.describe(server))
        self.stack.start_standin(self.password, listen=f"127.0.0.1:{port}")
        self.wait_listening(server, env["LISTEN_ADDR"])
        warnings = [line for line in server.stdout.lines() if "ClickHouse not ready" in line]
        delays = [re.search(r"retrying in (\d+)s", line).group(1) for line in warnings]
        self.assertEqual(delays, ["1", "2", "4", "8", "16", "30"][:len(delays)])
        self.assertEqual(gauge(self.metrics_page(env), "vadr2_build_info"), 1)

    def test_wrong_clickhouse_password_ends_start_up(self):
        clickhouse = self.stack.start_standin(self.password)
        server, _ = self.start_hosted(clickhouse, password="not-" + self.password)
        self.assertEqual(self.wait_exit(server), 1, self.describe(server))
        err = server.stderr.text()
        # The chain as main prints it: one cause indented, or two and more numbered from 0.
        self.assertRegex(err, r"\AError: ClickHouse schema setup failed permanently; refusing to "
                              r"start\n\nCaused by:\n(    \S.*\n|( {0,4}\d+: .*\n){2,})\Z")
        self.assertRegex(err, r"(?i)authentication")
        self.assertNotIn("retrying", server.stdout.text())
        self.assertNotIn("listener starting", server.stdout.text())

    def test_media_root_that_cannot_be_made_ends_start_up(self):
        blocker = os.path.join(self.workdir, "a-file")
        open(blocker, "w").close()
        server, _ = self.start_hosted(NOLT_CDN_ROOT=os.path.join(blocker, "media"))
        self.assertEqual(self.wait_exit(server), 1, self.describe(server))
        self.assertRegex(server.stderr.text(), r"\AError: Not a directory.*\n\Z")
        self.assertEqual(http_listeners_started(server), [])

    def test_log_filter_and_colour(self):
        # Wrong credentials end start-up quickly, after the INFO line of the ClickHouse client.
        clickhouse = self.stack.start_standin(self.password)
        env = nolt_stack.hosted_env(self.database_url, f"http://{clickhouse}", "not-it",
                                    self.cdn_root)
        env.pop("NO_COLOR", None)
        # (variables, colour codes written, INFO lines written)
        cases = [({}, True, True), ({"NO_COLOR": ""}, True, True),
                 ({"NO_COLOR": "1"}, False, True),
                 ({"NO_COLOR": "1", "NOLT_LOG": "no=such=filter"}, False, True),
                 ({"NO_COLOR": "1", "NOLT_LOG": "warn"}, False, False)]
        for variables, colour, info in cases:
            with self.subTest(variables):
                server = self.stack.start_server(dict(env, **variables), capture=True)
                self.assertEqual(self.wait_exit(server), 1, self.describe(server))
                out = server.stdout.text()
                self.assertEqual("\x1b[" in out, colour, out)
                self.assertEqual("INFO" in out, info, out)
                self.assertNotIn("NOLT_LOG", out)

    def test_a_listener_that_cannot_be_opened_ends_start_up(self):
        in_use = r"Address already in use.*\n"
        # (variable whose address is taken, standard error, HTTP listeners started before)
        cases = [("CDN_LISTEN_ADDR", rf"Error: {in_use}", []),
                 ("METRICS_LISTEN_ADDR", rf"Error: {in_use}", ["hosted CDN"]),
                 ("LISTEN_ADDR", rf"Error: transport error\n\nCaused by:\n    {in_use}",
                  ["hosted CDN", "metrics"])]
        taken = listening_socket()
        self.addCleanup(taken.close)
        clickhouse = self.stack.start_standin(self.password)
        # Each start a few times: the start returns while the workers still run what it began,
        # and a crash while the process ends shows only now and then (status -11, not 1).
        for variable, stderr, started in cases:
            for attempt in range(5):
                with self.subTest(variable, attempt=attempt):
                    server, _ = self.start_hosted(clickhouse, **{variable: address(taken)})
                    self.assertEqual(self.wait_exit(server), 1, self.describe(server))
                    self.assertRegex(server.stderr.text(), rf"\A{stderr}\Z")
                    self.assertEqual(http_listeners_started(server), started)

    def test_second_start_on_the_same_stores(self):
        def outbox(database_url, clickhouse):
            psql(database_url, "INSERT INTO projects (project_id) VALUES ('p');"
                               "INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                               "VALUES ('p', 'r', 'r', 1)")
            clickhouse_exec(clickhouse, self.password,
                            "INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, "
                            "metric_name, metric_type) VALUES ('p', 'r', 'loss', 2), "
                            "('p', 'r', 'samples', 1), ('p', 'gone', 'loss', 2)")

        def registered(database_url, clickhouse, server, env):
            page = self.metrics_page(env)
            self.assertEqual(gauge(page, "vadr2_registry_reconcile_rows"), 3, page)
            self.assertEqual(gauge(page, "vadr2_registry_reconcile_skipped_rows"), 0, page)
            self.assertEqual(psql(database_url, "SELECT run_id, metric_name, metric_type FROM "
                                                "run_metrics ORDER BY 1, 2"),
                             "r|loss|NUMERIC\nr|samples|CDN\n")
            self.assertEqual(clickhouse_exec(clickhouse, self.password, "SELECT count() FROM "
                                             "vadr2.metric_registry_outbox").strip(), "0")

        def trash_project(database_url, clickhouse):
            psql(database_url, "INSERT INTO projects (project_id) VALUES ('trash')")

        def refused(database_url, clickhouse, server, env):
            self.assertEqual(server.stderr.text(), RESERVED_IN_POSTGRES)

        cases = [("outbox rows are registered", outbox, registered, None),
                 ("a project named trash is refused", trash_project, refused, 1)]
        for name, seed, check, exit_status in cases:
            with self.subTest(name):
                database_url = self.stack.database()
                clickhouse = self.stack.start_standin(self.password)
                first, _ = self.serving(clickhouse, database_url)
                first.stop()
                seed(database_url, clickhouse)
                server, env = self.start_hosted(clickhouse, database_url=database_url)
                if exit_status is None:
                    self.wait_listening(server, env["LISTEN_ADDR"])
                else:
                    self.assertEqual(self.wait_exit(server), exit_status, self.describe(server))
                check(database_url, clickhouse, server, env)


if __name__ == "__main__":
    unittest.main()
