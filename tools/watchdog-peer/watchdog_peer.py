#!/usr/bin/python3
"""A stand-in for the watchdog service, for tests of the server's watchdog notifier.

Serves nolt.WatchdogService/NotifyRunLifecycle over plain HTTP/2 (grpcio) and records every call
as one JSON line in the request log, written when the call arrives: its connection number (1 for
the first connection seen, and so on), the answer mode it got, the wire field numbers of the
request in order and the decoded fields present (exit_code and status only when on the wire).

Each call takes the next mode of --mode; the last one repeats:
  ok         answer the empty message
  error:N    answer gRPC status N
  hang       never answer (until the caller gives up)
  slow:MS    answer after MS milliseconds
  empty      answer OK without a message
  refuse     (alone) hold the port bound but never listen, so connections are refused
Prints "watchdog-peer listening on 127.0.0.1:<port>" once ready.

  watchdog_peer.py --log PATH [--port N] [--mode MODE[,MODE...]]
"""

import argparse
import concurrent.futures
import json
import socket
import sys
import threading
import time

import grpc

SERVICE = "nolt.WatchdogService"
METHOD = "NotifyRunLifecycle"
STRING_FIELDS = {2: "project_id", 3: "run_id", 4: "run_name"}
INT_FIELDS = {1: "event", 5: "exit_code", 6: "status"}


def varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def decode_notice(data):
    """The request's fields as a dict, and their numbers in wire order."""
    notice, order, pos = {}, [], 0
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire_type = key >> 3, key & 7
        order.append(number)
        if wire_type == 0:
            value, pos = varint(data, pos)
            if value >= 1 << 63:
                value -= 1 << 64
            notice[INT_FIELDS.get(number, f"field_{number}")] = value
        elif wire_type == 2:
            length, pos = varint(data, pos)
            text = data[pos:pos + length].decode("utf-8", "replace")
            pos += length
            notice[STRING_FIELDS.get(number, f"field_{number}")] = text
        else:
            raise ValueError(f"unexpected wire type {wire_type} of field {number}")
    return notice, order


class Peer:
    def __init__(self, log_path, modes):
        self.lock = threading.Lock()
        self.log = open(log_path, "a", encoding="utf-8")
        self.modes = modes
        self.calls = 0
        self.connections = {}

    def record(self, context, request):
        with self.lock:
            mode = self.modes[min(self.calls, len(self.modes) - 1)]
            self.calls += 1
            conn = self.connections.setdefault(context.peer(), len(self.connections) + 1)
            try:
                notice, order = decode_notice(request)
            except (IndexError, ValueError) as e:
                notice, order = {"undecodable": str(e)}, []
            line = {"conn": conn, "mode": mode, "fields": order, **notice}
            self.log.write(json.dumps(line) + "\n")
            self.log.flush()
        return mode

    def notify(self, request, context):
        mode = self.record(context, request)
        if mode == "ok":
            yield b""
        elif mode.startswith("error:"):
            context.abort(grpc.StatusCode(_code(int(mode[6:]))), "watchdog-peer refuses")
        elif mode == "hang":
            while context.is_active():
                time.sleep(0.02)
        elif mode.startswith("slow:"):
            time.sleep(int(mode[5:]) / 1000.0)
            yield b""
        # "empty": OK with no message at all


def _code(number):
    for code in grpc.StatusCode:
        if code.value[0] == number:
            return code.value
    raise ValueError(f"no gRPC status {number}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", default="ok")
    args = parser.parse_args()
    modes = args.mode.split(",")
    for mode in modes:
        if mode not in ("ok", "hang", "empty", "refuse") and not (
                mode.startswith("error:") and mode[6:].isdigit()) and not (
                mode.startswith("slow:") and mode[5:].isdigit()):
            parser.error(f"unknown mode {mode}")

    if modes == ["refuse"]:
        held = socket.socket()
        held.bind(("127.0.0.1", args.port))
        print(f"watchdog-peer listening on 127.0.0.1:{held.getsockname()[1]}", flush=True)
        threading.Event().wait()

    peer = Peer(args.log, modes)
    handler = grpc.method_handlers_generic_handler(SERVICE, {
        METHOD: grpc.unary_stream_rpc_method_handler(peer.notify),
    })
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8),
                         handlers=(handler,), options=(("grpc.so_reuseport", 0),))
    port = server.add_insecure_port(f"127.0.0.1:{args.port}")
    server.start()
    print(f"watchdog-peer listening on 127.0.0.1:{port}", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    sys.exit(main())
