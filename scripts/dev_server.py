"""Starts a private PostgreSQL cluster, the ClickHouse stand-in and nolt-server on loopback.

Run through scripts/dev-server. Hosted mode by default; --local starts the server in local mode
with fresh bearer secret files and a pinned certificate for the stand-in's HTTPS, written the way
the local supervisor writes them. Everything stops on Ctrl-C or SIGTERM.
"""
import argparse
import os
import secrets
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "fixtures"))
import nolt_stack  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--local", action="store_true", help="run the server in local mode")
    ap.add_argument("--bin", default=nolt_stack.DEFAULT_BIN,
                    help="folder of nolt-server and clickhouse-standin (default: %(default)s)")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="nolt-dev.")
    os.chmod(workdir, 0o700)
    stack = nolt_stack.Stack(workdir, bin_dir=args.bin)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        database_url = stack.database("vadr2")
        print(f"postgres:   {database_url}", flush=True)
        password = secrets.token_hex(16)
        cdn_root = os.path.join(workdir, "cdn")
        if args.local:
            local = nolt_stack.LocalSecrets(os.path.join(workdir, "secrets"))
            ch = stack.start_standin(password, (local.cert, local.key))
            ch_port = ch.rsplit(":", 1)[1]
            env = nolt_stack.local_env(database_url, ch_port, password, cdn_root, local)
            print(f"clickhouse: https://localhost:{ch_port} (stand-in, pinned {local.cert})")
            print(f"grpc:       unix:{local.grpc_socket} (bearer in {local.auth})")
            print(f"dashboard:  http://{env['DASHBOARD_LISTEN_ADDR']}/")
            print(f"cdn:        http://{env['CDN_LISTEN_ADDR']}/ (upload unix:{local.upload_socket})")
        else:
            ch = stack.start_standin(password)
            env = nolt_stack.hosted_env(database_url, f"http://{ch}", password, cdn_root)
            print(f"clickhouse: http://{ch} (stand-in)")
            print(f"grpc:       {env['LISTEN_ADDR']} (gRPC and gRPC-web)")
            print(f"cdn:        http://{env['CDN_LISTEN_ADDR']}/ (media, /grpc-ws, /alerts)")
            print(f"metrics:    http://{env['METRICS_LISTEN_ADDR']}/metrics")
        sys.stdout.flush()
        server = stack.start_server(env)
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
