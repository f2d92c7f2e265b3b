"""The media routes of the real nolt-server, hosted and local: uploads and their keys, downloads
whole and by range with their headers, HEAD and If-Range, the security headers, a download's
in-flight work, the backend setting's refusals, and the bucket backend through the test-only
build against tools/gcs-fake."""
import hashlib
import json
import os
import re
import socket
import subprocess
import time
import unittest

import nolt_stack
from server_e2e import (ServerTest, bearer_metadata, grpc_call, http_connection,
                        nolt_local_v1_pb2)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GCS_FAKE = os.path.join(ROOT, "tools", "gcs-fake", "gcs_fake.py")
GET_ACTIVITY = "/nolt.local.v1.LocalRuntimeControl/GetActivity"
PUBLIC = "public, max-age=31536000, immutable"
PRIVATE = "private, no-store"
SVG_POLICY = "default-src 'none'; style-src 'unsafe-inline'; sandbox"
OBJECT = bytes(range(256)) * 3 + bytes(232)  # 1000 bytes
MAX = "18446744073709551615"


def request(where, method, path, body=None, headers=None):
    """(status, headers with lower-case names, body) over TCP "HOST:PORT" or a Unix socket."""
    conn = http_connection(where, timeout=60)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def key_of(data, ext):
    return f"{hashlib.sha256(data).hexdigest()}.{ext}"


def download_cases(key, cache):
    """(name, method, headers, status, body, headers expected, headers absent) for OBJECT."""
    whole = {"content-type": "image/png", "content-length": "1000", "accept-ranges": "bytes",
             "cache-control": cache}
    def part(a, b):
        return dict(whole, **{"content-length": str(b - a + 1),
                              "content-range": f"bytes {a}-{b}/1000"})
    unsatisfiable = {"content-range": "bytes */1000", "accept-ranges": "bytes",
                     "cache-control": cache}
    p = f"/cdn/{key}"
    return [
        ("whole", "GET", p, {}, 200, OBJECT, whole, ["content-range"]),
        ("first byte", "GET", p, {"Range": "bytes=0-0"}, 206, OBJECT[:1], part(0, 0), []),
        ("from 990", "GET", p, {"Range": "bytes=990-"}, 206, OBJECT[990:], part(990, 999), []),
        ("last ten", "GET", p, {"Range": "bytes=-10"}, 206, OBJECT[990:], part(990, 999), []),
        ("suffix past the start", "GET", p, {"Range": "bytes=-5000"}, 206, OBJECT, part(0, 999), []),
        ("from the end", "GET", p, {"Range": "bytes=1000-"}, 416, b"", unsatisfiable, []),
        ("suffix 0", "GET", p, {"Range": "bytes=-0"}, 416, b"", unsatisfiable, []),
        ("upper case", "GET", p, {"Range": "BYTES=0-9"}, 206, OBJECT[:10], part(0, 9), []),
        ("space before =", "GET", p, {"Range": "bytes = 0-9"}, 200, OBJECT, whole, ["content-range"]),
        ("backwards", "GET", p, {"Range": "bytes=5-3"}, 200, OBJECT, whole, []),
        ("two ranges", "GET", p, {"Range": "bytes=0-1,5-6"}, 200, OBJECT, whole, []),
        ("not a number", "GET", p, {"Range": "bytes=abc-"}, 200, OBJECT, whole, []),
        ("too large", "GET", p, {"Range": "bytes=0-" + "9" * 20}, 200, OBJECT, whole, []),
        ("plus sign", "GET", p, {"Range": "bytes=+1-2"}, 200, OBJECT, whole, []),
        ("to the largest number", "GET", p, {"Range": f"bytes=0-{MAX}"}, 206, OBJECT,
         part(0, 999), []),
        ("if-range", "GET", p, {"Range": "bytes=0-9", "If-Range": '"x"'}, 200, OBJECT, whole,
         ["content-range"]),
        ("head", "HEAD", p, {"Range": "bytes=0-9"}, 200, b"", whole, ["content-range"]),
        ("missing", "GET", "/cdn/0a1b.txt", {}, 404, b"Not found", {}, ["cache-control"]),
        ("short name", "GET", "/cdn/0a1.png", {}, 400, b"Invalid key format", {},
         ["cache-control"]),
        ("upper-case key", "GET", "/cdn/" + key.upper(), {}, 404, b"Not found", {},
         ["cache-control"]),
        ("percent-encoded key", "GET", "/cdn/" + key.replace(".", "%2E"), {}, 200, OBJECT, whole,
         []),
        ("not UTF-8", "GET", "/cdn/%FF0a1b.png", {}, 400, None, {}, ["cache-control"]),
    ]


class MediaTest(ServerTest):
    def serving_hosted(self, program="nolt-server", **variables):
        env = self.hosted_env(**variables)
        return self.serve_hosted(env, program=program), env

    def check_download(self, where, case):
        name, method, path, headers, status, body, present, absent = case
        with self.subTest(case=name):
            got_status, got_headers, got_body = request(where, method, path, headers=headers)
            self.assertEqual(got_status, status, got_body)
            if body is not None:
                self.assertEqual(got_body, body)
            for h, v in present.items():
                self.assertEqual(got_headers.get(h), v, h)
            for h in absent:
                self.assertNotIn(h, got_headers)
            self.assertEqual(got_headers.get("x-content-type-options"), "nosniff")
            self.assertNotIn("content-security-policy", got_headers)


class CdnRoutes(MediaTest):
    def test_hosted_uploads_and_downloads(self):
        server, env = self.serving_hosted()
        cdn = env["CDN_LISTEN_ADDR"]
        uploads = [
            ("png", {"x-extension": "png"}, OBJECT, 200, key_of(OBJECT, "png")),
            ("upper case", {"x-extension": "PNG"}, OBJECT, 200, key_of(OBJECT, "png")),
            ("none", {}, b"abc", 200, key_of(b"abc", "bin")),
            ("high byte", {"x-extension": b"p\xc3\xa9"}, b"abc", 200, key_of(b"abc", "bin")),
            ("empty body", {"x-extension": "txt"}, b"", 200, key_of(b"", "txt")),
            ("jpg shares the name", {"x-extension": "jpg"}, OBJECT, 200, key_of(OBJECT, "jpg")),
            ("dot", {"x-extension": ".png"}, OBJECT, 400, "Unsupported extension: .png"),
            ("empty", {"x-extension": ""}, OBJECT, 400, "Unsupported extension: "),
            ("exe", {"x-extension": "EXE"}, OBJECT, 400, "Unsupported extension: exe"),
        ]
        for name, headers, body, status, expected in uploads:
            with self.subTest(upload=name):
                got_status, got_headers, got_body = request(cdn, "POST", "/cdn/upload", body,
                                                            headers)
                self.assertEqual(got_status, status, got_body)
                if status == 200:
                    self.assertEqual(json.loads(got_body), {"resource_id": expected})
                    self.assertEqual(got_headers["content-type"], "application/json")
                else:
                    self.assertEqual(got_body.decode(), expected)
                self.assertEqual(got_headers.get("access-control-allow-origin"), "*")
                self.assertEqual(got_headers.get("x-content-type-options"), "nosniff")
        key = key_of(OBJECT, "png")
        self.assertTrue(os.path.isfile(os.path.join(self.cdn_root, key[:2], key[2:4], key)))
        for case in download_cases(key, PUBLIC):
            self.check_download(cdn, case)

        # An empty object: no range 200, a suffix 200 with no content-range, bytes=0- 416.
        empty = key_of(b"", "txt")
        for headers, status in (({}, 200), ({"Range": "bytes=-10"}, 200),
                                ({"Range": "bytes=0-"}, 416)):
            got_status, got_headers, got_body = request(cdn, "GET", f"/cdn/{empty}", headers=headers)
            self.assertEqual((got_status, got_body), (status, b""), headers)
            if status == 200:
                self.assertNotIn("content-range", got_headers)

    def test_a_body_cut_short_stores_nothing(self):
        server, env = self.serving_hosted()
        host, port = env["CDN_LISTEN_ADDR"].rsplit(":", 1)
        piece = os.urandom(1 << 20)
        # A client gone after 3 of 8 MiB, and a chunked body that passes the limit.
        gone = socket.create_connection((host, int(port)))
        gone.sendall(b"POST /cdn/upload HTTP/1.1\r\nHost: x\r\nx-extension: bin\r\n"
                     b"Content-Length: 8388608\r\n\r\n" + piece * 3)
        gone.close()
        over = socket.create_connection((host, int(port)))
        over.sendall(b"POST /cdn/upload HTTP/1.1\r\nHost: x\r\nx-extension: bin\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            for _ in range(257):
                over.sendall(chunk)
        except OSError:
            pass  # the server may answer and close before the last chunk
        answer = over.recv(4096)
        over.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])

        def leftovers():
            files = [os.path.join(d, f) for d, _, fs in os.walk(self.cdn_root) for f in fs]
            fds = []
            for fd in os.listdir(f"/proc/{server.popen.pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{server.popen.pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith(self.cdn_root):
                    fds.append(target)
            return files + fds
        deadline = time.monotonic() + 10
        while leftovers() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(leftovers(), [], "no temporary, no object, no open unnamed file")
        status, _, body = request(env["CDN_LISTEN_ADDR"], "POST", "/cdn/upload", piece,
                                  {"x-extension": "bin"})
        self.assertEqual((status, json.loads(body)), (200, {"resource_id": key_of(piece, "bin")}))

    def test_svg_answers_are_sandboxed(self):
        server, env = self.serving_hosted()
        cdn = env["CDN_LISTEN_ADDR"]
        svg = b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'
        status, _, body = request(cdn, "POST", "/cdn/upload", svg, {"x-extension": "SVG"})
        self.assertEqual(status, 200)
        key = json.loads(body)["resource_id"]
        for method, headers in (("GET", {}), ("HEAD", {}), ("GET", {"Range": "bytes=0-3"})):
            status, got, body = request(cdn, method, f"/cdn/{key}", headers=headers)
            self.assertIn(status, (200, 206))
            self.assertEqual(got["content-type"], "image/svg+xml")
            self.assertEqual(got.get("content-security-policy"), SVG_POLICY)
            self.assertEqual(got.get("x-content-type-options"), "nosniff")
        self.assertEqual(body, svg[:4], "the stored bytes are served unchanged")

    def test_backend_setting_refusals_stop_start(self):
        refusals = [
            ({"NOLT_CDN_BACKEND": "s3"},
             'NOLT_CDN_BACKEND="s3" is not a backend mode (filesystem | gcs)'),
            ({"NOLT_CDN_BACKEND": ""},
             'NOLT_CDN_BACKEND="" is not a backend mode (filesystem | gcs)'),
            ({"NOLT_CDN_BACKEND": "GCS"},
             'NOLT_CDN_BACKEND="GCS" is not a backend mode (filesystem | gcs)'),
            ({"NOLT_CDN_BACKEND": "gcs"}, "NOLT_CDN_BACKEND=gcs requires NOLT_CDN_GCS_BUCKET"),
            ({"NOLT_CDN_BACKEND": "gcs", "NOLT_CDN_GCS_BUCKET": "  "},
             "NOLT_CDN_BACKEND=gcs requires NOLT_CDN_GCS_BUCKET"),
            ({"NOLT_CDN_BACKEND": "gcs", "NOLT_CDN_GCS_BUCKET": "b"},
             "NOLT_CDN_BACKEND=gcs requires GOOGLE_APPLICATION_CREDENTIALS (a non-empty key path)"),
            ({"NOLT_CDN_BACKEND": "gcs", "NOLT_CDN_GCS_BUCKET": "b",
              "GOOGLE_APPLICATION_CREDENTIALS": "/nonexistent/key.json"},
             "reading the service-account key file /nonexistent/key.json: cannot read it"),
        ]
        for variables, message in refusals:
            with self.subTest(variables=variables):
                server = self.start(self.hosted_env(**variables))
                self.wait_exit(server)
                self.assertNotEqual(server.poll(), 0)
                self.assertTrue(server.stderr.text().startswith(f"Error: {message}\n"),
                                self.describe(server))


class LocalCdnRoutes(MediaTest):
    def upload(self, local, data, ext):
        status, _, body = request(local.upload_socket, "POST", "/cdn/upload", data,
                                  {"x-extension": ext,
                                   "Authorization": f"Bearer {local.server_token}"})
        self.assertEqual(status, 200, body)
        return json.loads(body)["resource_id"]

    def test_local_downloads_are_private(self):
        server, env, local = self.serving_locally()
        key = self.upload(local, OBJECT, "png")
        self.assertEqual(key, key_of(OBJECT, "png"))
        for case in download_cases(key, PRIVATE):
            self.check_download(env["CDN_LISTEN_ADDR"], case)
        svg = self.upload(local, b"<svg/>", "svg")
        _, headers, _ = request(env["CDN_LISTEN_ADDR"], "GET", f"/cdn/{svg}")
        self.assertEqual(headers.get("content-security-policy"), SVG_POLICY)

    def test_a_slow_download_is_in_flight_work(self):
        server, env, local = self.serving_locally()
        big = os.urandom(1 << 20) * 32
        key = self.upload(local, big, "bin")
        target = f"unix:{local.grpc_socket}"
        lifecycle = bearer_metadata(local.lifecycle_token)

        def in_flight():
            _, _, answer = grpc_call(target, GET_ACTIVITY, metadata=lifecycle)
            return nolt_local_v1_pb2.GetActivityResponse.FromString(answer).in_flight_work

        host, port = env["CDN_LISTEN_ADDR"].rsplit(":", 1)
        reader = socket.create_connection((host, int(port)))
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.sendall(f"GET /cdn/{key} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        head = reader.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        deadline = time.monotonic() + 10
        while in_flight() != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(in_flight(), 1, "the download counts until its body ends")
        reader.close()
        deadline = time.monotonic() + 10
        while in_flight() != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(in_flight(), 0)


class BucketBackend(MediaTest):
    def start_fake(self):
        key_file = os.path.join(self.workdir, "key.json")
        fake = nolt_stack.Child(["/usr/bin/python3", GCS_FAKE, "--key-file", key_file,
                                 "--bucket", "media", "--page-size", "2"],
                                stdout=subprocess.PIPE, text=True)
        self.stack.children.append(fake)
        port = int(fake.popen.stdout.readline().strip().split("=")[1])
        base = f"http://127.0.0.1:{port}"
        pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:2048"], check=True, capture_output=True,
                             text=True).stdout
        with open(key_file, "w") as f:
            json.dump({"type": "service_account", "client_email": "media@test.example",
                       "private_key": pem, "private_key_id": "k1",
                       "token_uri": f"{base}/token"}, f)
        return base, key_file

    def test_media_through_the_bucket(self):
        base, key_file = self.start_fake()
        server, env = self.serving_hosted(
            program="nolt-server-e2e", NOLT_CDN_BACKEND="gcs", NOLT_CDN_GCS_BUCKET="media",
            GOOGLE_APPLICATION_CREDENTIALS=key_file, NOLT_E2E_GCS_BASE_URL=base)
        self.assertFalse(os.path.exists(self.cdn_root), "no media root with the bucket")
        cdn = env["CDN_LISTEN_ADDR"]
        status, _, body = request(cdn, "POST", "/cdn/upload", OBJECT, {"x-extension": "png"})
        self.assertEqual(status, 200, body)
        key = json.loads(body)["resource_id"]
        for case in download_cases(key, PUBLIC):
            self.check_download(cdn, case)

        def metrics():
            _, _, page = request(env["METRICS_LISTEN_ADDR"], "GET", "/metrics")
            return page.decode()
        page = metrics()
        for c in ("token", "transport", "http_408", "http_429", "http_5xx", "http_4xx",
                  "precondition_no_object", "existence_check", "budget_exhausted", "read"):
            self.assertRegex(page, rf'vadr2_cdn_gcs_errors_total\{{class="{c}"\}} \d+')
        self.assertRegex(page, r"(?m)^vadr2_cdn_gcs_objects \d")


if __name__ == "__main__":
    unittest.main()
