"""What the end-to-end tests of the nolt-server process share: a stack per test on the cluster of
the ctest fixture `pg`, raw gRPC calls (bytes in, bytes out), plain HTTP over TCP or a Unix
socket, and the waits for a server to serve or to end.

Environment (set by CMakeLists.txt): NOLT_BIN_DIR, the folder of nolt-server and
clickhouse-standin; NOLT_TEST_PG_STATE, the state folder of the fixture's cluster.
"""
import atexit
import base64
import http.client
import importlib
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

import nolt_stack

BIN_DIR = os.environ["NOLT_BIN_DIR"]
DASHBOARD_FD = 200  # the descriptors the local supervisor hands over
CDN_FD = 201
START_TIMEOUT = 120  # start-up on a loaded machine: both schemas and the reconcile
EXIT_TIMEOUT = 60


def messages(schema):
    """The messages of proto/<schema>.proto, generated from the repository's schema for this run."""
    out = tempfile.mkdtemp(prefix="nolt-e2e-proto.")
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(["protoc", f"--python_out={out}", "-I.", f"proto/{schema}.proto"],
                   check=True, cwd=nolt_stack.ROOT)
    sys.path.insert(0, os.path.join(out, "proto"))
    return importlib.import_module(f"{schema}_pb2")


nolt_local_v1_pb2 = messages("nolt_local_v1")
nolt_pb2 = messages("nolt")


def grpc_call(target, path, request=b"", metadata=None, timeout=30):
    """One unary call; gives (status code, details, answer bytes or None)."""
    with grpc.insecure_channel(target) as channel:
        call = channel.unary_unary(path)
        try:
            return 0, "", call(request, metadata=metadata, timeout=timeout)
        except grpc.RpcError as e:
            return e.code().value[0], e.details(), None


def unary(target, method, request, answer_type, timeout=30):
    """One call of nolt.Nolt/<method> with typed messages; gives the answer, raises grpc.RpcError."""
    with grpc.insecure_channel(target) as channel:
        call = channel.unary_unary(f"/nolt.Nolt/{method}",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=answer_type.FromString)
        return call(request, timeout=timeout)


def ingest(target, batches):
    """IngestMetrics with the given MetricsBatch messages; gives the accepted point count."""
    with grpc.insecure_channel(target) as channel:
        call = channel.stream_unary("/nolt.Nolt/IngestMetrics",
                                    request_serializer=lambda m: m.SerializeToString(),
                                    response_deserializer=nolt_pb2.IngestAck.FromString)
        return call(iter(batches), timeout=30).accepted_points


def bearer_metadata(token):
    return (("authorization", f"Bearer {token}"),)


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def http_connection(where, timeout=30):
    """An HTTP connection to `where`, "HOST:PORT" or a Unix socket path."""
    if where.startswith("/"):
        return UnixHTTPConnection(where, timeout=timeout)
    host, port = where.rsplit(":", 1)
    return http.client.HTTPConnection(host, int(port), timeout=timeout)


def http_request(where, method, path, headers=None):
    """`where` is "HOST:PORT" or a Unix socket path; gives (status, headers, body bytes)."""
    conn = http_connection(where)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    # The backlog of the server's own listeners: a burst of connections to an inherited one is
    # then taken whole, however slowly a loaded server accepts.
    s.listen(socket.SOMAXCONN)
    return s


def address(sock):
    host, port = sock.getsockname()
    return f"{host}:{port}"


def http_listeners_started(server):
    """The names of the HTTP listeners the server's log says it started, in order."""
    found = (re.search(r'HTTP listener starting .*listener=(?:"([^"]*)"|(\S+))', line)
             for line in server.stdout.lines())
    return [m.group(1) or m.group(2) for m in found if m]


def connectable(where):
    family = socket.AF_UNIX if where.startswith("/") else socket.AF_INET
    host, _, port = where.rpartition(":")
    target = where if family == socket.AF_UNIX else (host, int(port))
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect(target)
            return True
        except OSError:
            return False


class ProcessTest(unittest.TestCase):
    """Waits on a started Child with captured output, which a failure message shows."""

    def describe(self, server):
        return (f"\n--- stdout\n{server.stdout.text()}--- stderr\n{server.stderr.text()}")

    def wait_listening(self, server, where, timeout=START_TIMEOUT):
        """Waits until `where` accepts connections; fails at once if the process ends first."""
        deadline = time.monotonic() + timeout
        while not connectable(where):
            if server.poll() is not None:
                self.fail(f"the process exited with status {server.poll()}" + self.describe(server))
            if time.monotonic() > deadline:
                self.fail(f"nothing listens on {where}" + self.describe(server))
            time.sleep(0.05)

    def wait_exit(self, server, timeout=EXIT_TIMEOUT):
        try:
            return server.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the process did not end" + self.describe(server))


class ServerTest(ProcessTest):
    """Each test gets a work folder, a stack on the shared cluster and a fresh database."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="nolt-e2e.")
        os.chmod(self.workdir, 0o700)
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.stack = nolt_stack.Stack(self.workdir, bin_dir=BIN_DIR,
                                      pg_state=os.environ["NOLT_TEST_PG_STATE"])
        self.addCleanup(self.stack.stop)
        self.database_url = self.stack.database()
        self.password = secrets.token_hex(16)
        self.cdn_root = os.path.join(self.workdir, "cdn", "media")  # parents made too

    def start(self, env, **popen):
        env["NO_COLOR"] = "1"
        return self.stack.start_server(env, capture=True, **popen)

    def start_local(self, local, clickhouse_port, dashboard=None, cdn=None, **variables):
        """Starts the server; `dashboard` and `cdn` are listening sockets it inherits under the
        descriptor numbers the supervisor uses; `variables` are set last."""
        inherited = [(fd, name, s) for fd, name, s in
                     ((DASHBOARD_FD, "DASHBOARD", dashboard), (CDN_FD, "CDN", cdn)) if s]
        env = nolt_stack.local_env(self.database_url, clickhouse_port, self.password,
                                   self.cdn_root, local,
                                   dashboard_addr=dashboard and address(dashboard),
                                   cdn_addr=cdn and address(cdn))
        for fd, name, s in inherited:
            env[f"{name}_LISTENER_FD"] = str(fd)
            os.dup2(s.fileno(), fd, inheritable=False)
        env.update(variables)
        try:
            return self.start(env, pass_fds=tuple(fd for fd, _, _ in inherited)), env
        finally:
            # The server owns the listeners now.
            for fd, _, s in inherited:
                os.close(fd)
                s.close()

    def hosted_env(self, **variables):
        """The environment of a hosted server on a fresh stand-in (CLICKHOUSE_URL names it);
        `variables` are set last."""
        clickhouse = self.stack.start_standin(self.password)
        env = nolt_stack.hosted_env(self.database_url, f"http://{clickhouse}", self.password,
                                    self.cdn_root)
        env.update(variables)
        return env

    def serve_hosted(self, env, **popen):
        """Starts a hosted server and waits until its native gRPC listener, the last one opened,
        accepts calls."""
        server = self.start(env, **popen)
        self.wait_listening(server, env["LISTEN_ADDR"])
        return server

    def serving_locally(self):
        """The server in local mode as the supervisor starts it, once its gRPC socket (opened
        last) accepts: fresh secrets, the stand-in on HTTPS with the pinned certificate, both TCP
        listeners inherited."""
        local = nolt_stack.LocalSecrets(os.path.join(self.workdir, "secrets"))
        clickhouse = self.stack.start_standin(self.password, (local.cert, local.key))
        server, env = self.start_local(local, clickhouse.rsplit(":", 1)[1],
                                       dashboard=listening_socket(), cdn=listening_socket())
        self.wait_listening(server, local.grpc_socket)
        return server, env, local


def standin_request(where, password, method, path, body=None):
    """One request to the stand-in at "HOST:PORT" as the server's user; gives (status, body)."""
    auth = base64.b64encode(f"{nolt_stack.STANDIN_USER}:{password}".encode()).decode()
    host, port = where.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.request(method, path, body=body, headers={"Authorization": f"Basic {auth}"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def clickhouse_exec(where, password, sql):
    """Runs one statement on the stand-in over its HTTP interface; gives the answer body."""
    status, body = standin_request(where, password, "POST", "/", sql.encode())
    if status != 200:
        raise RuntimeError(f"stand-in refused {sql!r}: {status} {body!r}")
    return body.decode()


def psql(database_url, sql):
    """Runs SQL on the database; gives the unaligned, tuples-only output."""
    return subprocess.run(["psql", database_url, "-XAtqc", sql], check=True, capture_output=True,
                          text=True).stdout


def add_run(database_url):
    """Project "p" with its run "r", which the ingest tests write to."""
    psql(database_url, "INSERT INTO projects (project_id) VALUES ('p');"
                       "INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                       "VALUES ('p', 'r', 'r', 1)")
