"""nolt-server in local mode as a process, started the way the local supervisor starts it: private
secret files, the dashboard and media listeners handed over as inherited descriptors, and the
stand-in on HTTPS with a pinned certificate. The dashboard page, the two bearers on the private
gRPC socket, the upload socket's refusals and the stop through ShutdownLocal."""
import os
import re
import stat
import unittest

import nolt_stack
from server_e2e import (ServerTest, address, bearer_metadata, grpc_call,
                        http_listeners_started, http_request, listening_socket,
                        nolt_local_v1_pb2, psql)

GET_ACTIVITY = "/nolt.local.v1.LocalRuntimeControl/GetActivity"
SHUTDOWN_LOCAL = "/nolt.local.v1.LocalRuntimeControl/ShutdownLocal"


class LocalStart(ServerTest):
    def test_serves_as_the_supervisor_starts_it(self):
        server, env, local = self.serving_locally()

        status, headers, body = http_request(env["DASHBOARD_LISTEN_ADDR"], "GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"), headers)
        self.assertIn(b"<title>nolt</title>", body)
        status, _, _ = http_request(env["CDN_LISTEN_ADDR"], "GET", "/no-such-route")
        self.assertEqual(status, 404)

        self.assertTrue(os.path.isdir(self.cdn_root), "the media root is made")
        for path in (local.grpc_socket, local.upload_socket):
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600, path)

        target = f"unix:{local.grpc_socket}"
        server_bearer = bearer_metadata(local.server_token)
        lifecycle_bearer = bearer_metadata(local.lifecycle_token)
        calls = [
            (GET_ACTIVITY, lifecycle_bearer, 0, ""),
            (GET_ACTIVITY, None, 16, "lifecycle authentication required"),
            (GET_ACTIVITY, server_bearer, 16, "lifecycle authentication required"),
            (SHUTDOWN_LOCAL, server_bearer, 16, "lifecycle authentication required"),
            ("/nolt.Nolt/ListProjects", None, 16, "authentication required"),
            ("/nolt.Nolt/ListProjects", lifecycle_bearer, 16, "authentication required"),
            ("/nolt.Nolt/NoSuchMethod", server_bearer, 12, ""),
        ]
        for path, metadata, code, details in calls:
            with self.subTest(path=path, metadata=metadata):
                got = grpc_call(target, path, metadata=metadata)
                self.assertEqual(got[:2], (code, details))

        # ListProjects is what the supervisor probes for readiness: every project, in byte order.
        psql(self.database_url, "INSERT INTO projects (project_id) VALUES ('beta'), ('alpha')")
        self.assertEqual(grpc_call(target, "/nolt.Nolt/ListProjects", metadata=server_bearer),
                         (0, "", b"\n\x05alpha\n\x04beta"))
        # The other run reads answer from the store too: nothing in alpha, nothing in the Trash.
        reads = [("/nolt.Nolt/ListRuns", b"\n\x05alpha", 0, ""),
                 ("/nolt.Nolt/GetRun", b"\n\x05alpha\x12\x01r", 5, "run alpha/r was not found"),
                 ("/nolt.Nolt/GetRun", b"", 3, "project_id and run_id are required"),
                 ("/nolt.Nolt/PollVersions", b"\n\x05alpha\x12\x01r", 0, ""),
                 ("/nolt.Nolt/ListTrash", b"", 0, "")]
        for path, request, code, details in reads:
            with self.subTest(path=path, request=request):
                got = grpc_call(target, path, request, metadata=server_bearer)
                self.assertEqual(got[:2], (code, details))
        self.assertEqual(grpc_call(target, "/nolt.Nolt/ListRuns", b"\n\x05alpha",
                                   metadata=server_bearer)[2], b"")

        _, _, answer = grpc_call(target, GET_ACTIVITY, metadata=lifecycle_bearer)
        activity = nolt_local_v1_pb2.GetActivityResponse.FromString(answer)
        self.assertFalse(activity.ingest_bookkeeping_draining)
        self.assertFalse(activity.HasField("last_committed_ingest_ago_ms"))
        self.assertEqual((activity.frontend_connections, activity.in_flight_work), (0, 0))

        refusals = [({}, 401, b"authentication required"),
                    ({"Authorization": f"Bearer {local.lifecycle_token}"}, 401,
                     b"authentication required"),
                    ({"Authorization": f"Bearer {local.server_token}", "Origin": "null"}, 403,
                     b"browser Origin is not allowed")]
        for headers, code, body in refusals:
            with self.subTest(upload=headers):
                got_status, got_headers, got_body = http_request(local.upload_socket, "POST",
                                                                 "/cdn/upload", headers)
                self.assertEqual((got_status, got_body), (code, body))
                self.assertEqual(got_headers.get("cache-control"), "private, no-store")

        # The answer comes before the process ends.
        code, _, _ = grpc_call(target, SHUTDOWN_LOCAL, metadata=lifecycle_bearer)
        self.assertEqual(code, 0)
        self.assertEqual(self.wait_exit(server), 0, self.describe(server))
        server.stdout.wait_for("shutdown: ingest bookkeeping drain finished, exiting", 5)

    def test_a_listener_that_cannot_be_opened_ends_start_up(self):
        local = nolt_stack.LocalSecrets(os.path.join(self.workdir, "secrets"))
        clickhouse = self.stack.start_standin(self.password, (local.cert, local.key))
        taken = listening_socket()
        self.addCleanup(taken.close)
        elsewhere = listening_socket()

        def leftover_grpc_socket():
            open(local.grpc_socket, "w").close()

        # (case, inherited dashboard socket, variables, preparation, standard error, HTTP
        # listeners started before). {NAME} in the error is that variable's value.
        cases = [
            ("dashboard port taken", None, {"DASHBOARD_LISTEN_ADDR": address(taken)}, None,
             "Error: bind local dashboard listener at {DASHBOARD_LISTEN_ADDR}\n\nCaused by:\n"
             "    Address already in use.*\n", []),
            ("inherited dashboard bound elsewhere", elsewhere,
             {"DASHBOARD_LISTEN_ADDR": f"127.0.0.1:{nolt_stack.free_port()}"}, None,
             f"Error: inherited local dashboard listener is {address(elsewhere)}, "
             "expected {DASHBOARD_LISTEN_ADDR}\n", []),
            ("inherited CDN descriptor not open", None, {"CDN_LISTENER_FD": "201"}, None,
             "Error: inherited local CDN listener descriptor 201 is not open\n",
             ["local dashboard"]),
            ("leftover file at the gRPC socket path", None, {}, leftover_grpc_socket,
             "Error: refusing existing Unix socket path {LOCAL_GRPC_SOCKET}\n",
             ["local dashboard", "local CDN", "local CDN upload"]),
        ]
        for name, dashboard, variables, prepare, stderr, started in cases:
            with self.subTest(name):
                if prepare:
                    prepare()
                server, env = self.start_local(local, clickhouse.rsplit(":", 1)[1],
                                               dashboard=dashboard, **variables)
                self.assertEqual(self.wait_exit(server), 1, self.describe(server))
                expected = re.sub(r"\{([A-Z_]+)\}", lambda m: re.escape(env[m.group(1)]), stderr)
                self.assertRegex(server.stderr.text(), rf"\A{expected}\Z")
                self.assertEqual(http_listeners_started(server), started)
                if "local CDN upload" not in started:
                    self.assertFalse(os.path.exists(local.upload_socket))
        self.assertTrue(os.path.isfile(local.grpc_socket), "a leftover is never removed")

    def test_equal_tokens_stop_before_clickhouse_is_contacted(self):
        local = nolt_stack.LocalSecrets(os.path.join(self.workdir, "secrets"), same_tokens=True)
        clickhouse = listening_socket()
        self.addCleanup(clickhouse.close)
        server, _ = self.start_local(local, address(clickhouse).rsplit(":", 1)[1])
        self.assertEqual(self.wait_exit(server), 1, self.describe(server))
        self.assertEqual(server.stderr.text(),
                         "Error: local lifecycle credential must be distinct from the client "
                         "credential\n")
        # A connection the server made would wait in the backlog.
        clickhouse.setblocking(False)
        with self.assertRaises(BlockingIOError):
            clickhouse.accept()


if __name__ == "__main__":
    unittest.main()
