"""A stand-in for nolt-server under the supervisor's server start and stop: it answers
ListProjects on LOCAL_GRPC_SOCKET, listens on LOCAL_CDN_UPLOAD_SOCKET and writes what it was
handed and what happened to it, one line each, to the file NOLT_FAKE_SERVER_REPORT:
"fd 200 ADDR", "fd 201 ADDR", "env NAME=VALUE" for the two listen addresses, "list AUTH" for
the first ListProjects and "shutdown AUTH" (AUTH: its authorization metadata), "sigterm". NOLT_FAKE_SERVER names its faults, comma separated:
  ignore_shutdown  answers ShutdownLocal but keeps running (it exits 0 otherwise)
  ignore_sigterm   notes SIGTERM and keeps running (it exits by the signal otherwise)
  leave_child      leaves a child in its process group when it exits
  exit_when_ready  exits with 3 soon after its first ListProjects answer
  upload_not_socket  makes LOCAL_CDN_UPLOAD_SOCKET a regular file"""
import os
import signal
import socket
import sys
import threading
import time
from concurrent import futures

import grpc

FAULTS = set(filter(None, os.environ.get("NOLT_FAKE_SERVER", "").split(",")))
REPORT = os.environ["NOLT_FAKE_SERVER_REPORT"]
lock = threading.Lock()


def note(line):
    with lock, open(REPORT, "a") as f:
        f.write(line + "\n")


def leave():
    if "leave_child" in FAULTS and os.fork() == 0:
        os.closerange(0, 1024)
        time.sleep(120)
        os._exit(0)


def exit_soon(code):
    def go():
        time.sleep(0.2)
        leave()
        os._exit(code)
    threading.Thread(target=go, daemon=True).start()


answered = threading.Event()


def authorization(context):
    return dict(context.invocation_metadata()).get("authorization")


def list_projects(request, context):
    if not answered.is_set():
        note(f"list {authorization(context)}")
        if "exit_when_ready" in FAULTS:
            exit_soon(3)
    answered.set()
    return b""


def shutdown_local(request, context):
    note(f"shutdown {authorization(context)}")
    if "ignore_shutdown" not in FAULTS:
        exit_soon(0)
    return b""


def on_sigterm(signum, frame):
    note("sigterm")
    if "ignore_sigterm" not in FAULTS:
        leave()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    for fd in (200, 201):
        s = socket.socket(fileno=fd)
        host, port = s.getsockname()[:2]
        note(f"fd {fd} {host}:{port}")
        s.detach()
    for name in ("DASHBOARD_LISTEN_ADDR", "CDN_LISTEN_ADDR"):
        note(f"env {name}={os.environ.get(name)}")
    if "upload_not_socket" in FAULTS:
        open(os.environ["LOCAL_CDN_UPLOAD_SOCKET"], "w").close()
    else:
        upload = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        upload.bind(os.environ["LOCAL_CDN_UPLOAD_SOCKET"])
        upload.listen(4)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((
        grpc.method_handlers_generic_handler(
            "nolt.Nolt", {"ListProjects": grpc.unary_unary_rpc_method_handler(list_projects)}),
        grpc.method_handlers_generic_handler(
            "nolt.local.v1.LocalRuntimeControl",
            {"ShutdownLocal": grpc.unary_unary_rpc_method_handler(shutdown_local)}),
    ))
    server.add_insecure_port("unix:" + os.environ["LOCAL_GRPC_SOCKET"])
    server.start()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
