"""Starts a private PostgreSQL cluster, the ClickHouse stand-in and nolt-server on loopback.

Run through scripts/dev-server. Hosted mode by default; --local starts the server in local mode
with fresh bearer secret files and a pinned certificate for the stand-in's HTTPS, written the way
the local supervisor writes them. Everything stops on Ctrl-C or SIGTERM.
"""
import argparse
import base64
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "dev", "bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(data)


def bearer():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


class Stack:
    def __init__(self, workdir):
        self.workdir = workdir
        self.children = []
        self.pg_state = os.path.join(workdir, "pg")

    def start_postgres(self):
        subprocess.run([os.path.join(ROOT, "tests", "fixtures", "pg_cluster"), "start",
                        self.pg_state], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.pg_state, "url")) as f:
            admin_url = f.read().strip()
        subprocess.run(["psql", admin_url, "-qc", "CREATE DATABASE vadr2"], check=True,
                       stdout=subprocess.DEVNULL)
        return admin_url.replace("/postgres?", "/vadr2?", 1)

    def start_standin(self, password, tls=None):
        data = os.path.join(self.workdir, "clickhouse")
        os.mkdir(data)
        cmd = [os.path.join(BIN, "clickhouse-standin"), "--listen", "127.0.0.1:0", "--data", data,
               "--user", "nolt", "--password", password]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(data + ".log", "w"), text=True)
        self.children.append(p)
        line = p.stdout.readline().strip()
        if not line.startswith("ready "):
            sys.exit(f"dev-server: the ClickHouse stand-in did not start (see {data}.log)")
        return line.split(" ", 1)[1]

    def stop(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
        for p in self.children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run([os.path.join(ROOT, "tests", "fixtures", "pg_cluster"), "stop", self.pg_state],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--local", action="store_true", help="run the server in local mode")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="nolt-dev.")
    os.chmod(workdir, 0o700)
    stack = Stack(workdir)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        database_url = stack.start_postgres()
        print(f"postgres:   {database_url}", flush=True)
        password = secrets.token_hex(16)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NOLT_", "VADR2_"))}
        env.update(DATABASE_URL=database_url, NOLT_CDN_ROOT=os.path.join(workdir, "cdn"))
        if args.local:
            secrets_dir = os.path.join(workdir, "secrets")
            os.mkdir(secrets_dir, 0o700)
            cert = os.path.join(secrets_dir, "clickhouse.crt")
            key = os.path.join(secrets_dir, "clickhouse.key")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "7", "-subj",
                            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            os.chmod(cert, 0o600)
            ch = stack.start_standin(password, (cert, key))
            ch_port = ch.rsplit(":", 1)[1]
            auth = os.path.join(secrets_dir, "auth.json")
            lifecycle = os.path.join(secrets_dir, "lifecycle.json")
            server_token = bearer()
            write_private(auth, json.dumps({"format_version": 1, "server_bearer": server_token}))
            write_private(lifecycle, json.dumps({"format_version": 1, "lifecycle_bearer": bearer()}))
            dashboard = f"127.0.0.1:{free_port()}"
            env.update(NOLT_SERVER_MODE="local",
                       LOCAL_GRPC_SOCKET=os.path.join(secrets_dir, "grpc.sock"),
                       LOCAL_CDN_UPLOAD_SOCKET=os.path.join(secrets_dir, "upload.sock"),
                       DASHBOARD_LISTEN_ADDR=dashboard, CDN_LISTEN_ADDR=f"127.0.0.1:{free_port()}",
                       LOCAL_AUTH_SECRET_PATH=auth, LOCAL_SERVER_LIFECYCLE_SECRET_PATH=lifecycle,
                       CLICKHOUSE_URL=f"https://localhost:{ch_port}", CLICKHOUSE_USER="nolt",
                       CLICKHOUSE_PASSWORD=password, CLICKHOUSE_SERVER_CERT_PATH=cert)
            print(f"clickhouse: https://localhost:{ch_port} (stand-in, pinned {cert})")
            print(f"grpc:       unix:{env['LOCAL_GRPC_SOCKET']} (bearer in {auth})")
            print(f"dashboard:  http://{dashboard}/")
            print(f"cdn:        http://{env['CDN_LISTEN_ADDR']}/ (upload unix:{env['LOCAL_CDN_UPLOAD_SOCKET']})")
        else:
            ch = stack.start_standin(password)
            env.update(NOLT_SERVER_MODE="hosted", CLICKHOUSE_URL=f"http://{ch}",
                       CLICKHOUSE_USER="nolt", CLICKHOUSE_PASSWORD=password,
                       LISTEN_ADDR=f"127.0.0.1:{free_port()}",
                       CDN_LISTEN_ADDR=f"127.0.0.1:{free_port()}",
                       METRICS_LISTEN_ADDR=f"127.0.0.1:{free_port()}")
            print(f"clickhouse: http://{ch} (stand-in)")
            print(f"grpc:       {env['LISTEN_ADDR']} (gRPC and gRPC-web)")
            print(f"cdn:        http://{env['CDN_LISTEN_ADDR']}/ (media, /grpc-ws, /alerts)")
            print(f"metrics:    http://{env['METRICS_LISTEN_ADDR']}/metrics")
        sys.stdout.flush()
        server = subprocess.Popen([os.path.join(BIN, "nolt-server")], env=env)
        stack.children.append(server)
        code = server.wait()
        print(f"dev-server: nolt-server exited with status {code}", file=sys.stderr)
        return code
    except KeyboardInterrupt:
        return 0
    finally:
        stack.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
