#!/usr/bin/python3
"""A stand-in for a Prometheus server's alerts API, for tests of the alert proxy.

Serves GET {prefix}/api/v1/alerts with a scripted status and body after a scripted delay, and
records every request it gets (method, path, headers), whatever the path. Control, outside the
prefix:
  POST /_alert_source/script    {"status": 200, "body": "...", "delay_ms": 0}   (members optional)
  GET  /_alert_source/requests  the recorded requests as JSON, control requests excluded
  DELETE /_alert_source/requests
Prints "alert-source listening on 127.0.0.1:<port>" once it accepts connections.

  alert_source.py [--port N] [--prefix /prom] [--status 200] [--body TEXT] [--delay-ms 0]
"""

import argparse
import http.server
import json
import sys
import threading
import time

CONTROL = "/_alert_source/"
EMPTY = '{"status":"success","data":{"alerts":[]}}'


class Source:
    def __init__(self, prefix, status, body, delay_ms):
        self.lock = threading.Lock()
        self.path = prefix.rstrip("/") + "/api/v1/alerts"
        self.status, self.body, self.delay_ms = status, body, delay_ms
        self.requests = []


def handler_for(source):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def control(self):
            what = self.path[len(CONTROL):]
            if what == "script" and self.command == "POST":
                length = int(self.headers.get("Content-Length", "0"))
                script = json.loads(self.rfile.read(length) or b"{}")
                with source.lock:
                    source.status = script.get("status", source.status)
                    source.body = script.get("body", source.body)
                    source.delay_ms = script.get("delay_ms", source.delay_ms)
                return self.reply(200, "{}")
            if what == "requests" and self.command == "GET":
                with source.lock:
                    return self.reply(200, json.dumps(source.requests))
            if what == "requests" and self.command == "DELETE":
                with source.lock:
                    source.requests.clear()
                return self.reply(200, "{}")
            return self.reply(404, '{"error":"unknown control endpoint"}')

        def serve(self):
            if self.path.startswith(CONTROL):
                return self.control()
            with source.lock:
                source.requests.append({"method": self.command, "path": self.path,
                                        "headers": dict(self.headers.items())})
                status, body, delay_ms = source.status, source.body, source.delay_ms
            if delay_ms:
                time.sleep(delay_ms / 1000.0)
            if self.command != "GET" or self.path != source.path:
                return self.reply(404, "not found", "text/plain")
            self.reply(status, body)

        do_GET = do_POST = do_DELETE = do_HEAD = serve

    return Handler


def main():
    args = argparse.ArgumentParser(description="scripted Prometheus alerts API")
    args.add_argument("--port", type=int, default=0)
    args.add_argument("--prefix", default="")
    args.add_argument("--status", type=int, default=200)
    args.add_argument("--body", default=EMPTY)
    args.add_argument("--delay-ms", type=int, default=0)
    a = args.parse_args()
    source = Source(a.prefix, a.status, a.body, a.delay_ms)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), handler_for(source))
    server.daemon_threads = True
    print(f"alert-source listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
