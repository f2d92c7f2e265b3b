#!/usr/bin/python3
"""A stand-in for the bucket service's JSON API on loopback, for tests of the bucket backend.

    gcs_fake.py --key-file KEY.json [--bucket B] [--tls-cert C --tls-key K] [--page-size N]

Prints "ready port=N" once it listens on 127.0.0.1. KEY.json is read at each token request, so it
may be written once the port is known (its token_uri names this fake). Serves:
  POST /token                                    jwt-bearer grant; RS256 checked with the public
                                                 half of KEY.json's key, iss, aud and exp checked
  POST /upload/storage/v1/b/B/o?uploadType=multipart[&ifGenerationMatch=0]
  GET  /storage/v1/b/B/o/NAME                    object metadata
  GET  /download/storage/v1/b/B/o/NAME?alt=media bytes, with Range (206, 416)
  GET  /storage/v1/b/B/o[?pageToken=T]           listing, page-size objects a page
Every API request needs a token the endpoint issued (401 otherwise).

Control surface (no token):
  POST /_fake/faults   JSON list appended to the script; each fault is consumed by the next request
                       of its op ("token", "upload", "metadata", "media", "list"), optionally only
                       for listing page `page` (1-based), and does one of: {"status", "body"}
                       answered instead; "delay_ms" before the answer; "reset" (close at once);
                       "unreadable" (the answer announces more body than it sends); for media,
                       "range_extra"/"range_less" (Content-Range claims that many bytes more or
                       fewer than are sent) and "cut" (close that many bytes before the end).
  PUT  /_fake/objects/NAME   stores the body as an object
  GET  /_fake/objects/NAME   {"size", "metadata" (the upload's JSON text), "media_head"}
  GET  /_fake/log            JSON list of {"t", "op", "method", "path", "status"} (t: seconds)
  POST /_fake/reset          forgets objects, faults, tokens and the log
"""
import argparse
import base64
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def _table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _table()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, key_file, bucket, page_size):
        self.lock = threading.Lock()
        self.key_file = key_file
        self.bucket = bucket
        self.page_size = page_size
        self.started = time.monotonic()
        self.reset()

    def reset(self):
        with self.lock:
            self.objects = {}
            self.faults = []
            self.tokens = set()
            self.log = []

    def key(self):
        """The key file as it is now: tests write it once they know the fake's port."""
        with open(self.key_file) as f:
            key = json.load(f)
        public = serialization.load_pem_private_key(key["private_key"].encode(),
                                                    password=None).public_key()
        return key, public

    def take_fault(self, op, page=None):
        with self.lock:
            for i, fault in enumerate(self.faults):
                if fault.get("op") != op:
                    continue
                if "page" in fault and fault["page"] != page:
                    continue
                return self.faults.pop(i)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    # -- plumbing ---------------------------------------------------------------------------

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, op, status):
        with self.state.lock:
            self.state.log.append({"t": time.monotonic() - self.state.started, "op": op,
                                   "method": self.command, "path": self.path, "status": status})

    def answer(self, op, status, body=b"", headers=(), fault=None):
        if isinstance(body, str):
            body = body.encode()
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = list(headers) + [("Content-Type", "application/json")]
        fault = fault or {}
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000)
        if fault.get("reset"):
            self.record(op, "reset")
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            self.connection.close()
            return
        if "status" in fault:
            status = fault["status"]
            body = fault.get("body", "").encode()
            headers = [("Content-Type", "text/plain")]
        announced = len(body) + (100 if fault.get("unreadable") else 0)
        sent = body[:len(body) - fault.get("cut", 0)] if fault.get("cut") else body
        self.record(op, status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(announced))
        if announced != len(sent):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(sent)
        self.wfile.flush()

    def authorized(self, op):
        auth = self.headers.get("Authorization", "")
        with self.state.lock:
            ok = auth.startswith("Bearer ") and auth[7:] in self.state.tokens
        if not ok:
            self.answer(op, 401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        return ok

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path, urllib.parse.parse_qs(url.query)

    # -- methods ----------------------------------------------------------------------------

    def do_POST(self):
        path, query = self.route()
        if path == "/_fake/faults":
            with self.state.lock:
                self.state.faults.extend(json.loads(self.body()))
            return self.answer("control", 200, "ok")
        if path == "/_fake/reset":
            self.body()
            self.state.reset()
            return self.answer("control", 200, "ok")
        if path == "/token":
            return self.token()
        prefix = f"/upload/storage/v1/b/{self.state.bucket}/o"
        if path == prefix:
            return self.upload(query)
        self.body()
        self.answer("unknown", 404, "no such route")

    def do_PUT(self):
        path, _ = self.route()
        if path.startswith("/_fake/objects/"):
            name = urllib.parse.unquote(path[len("/_fake/objects/"):])
            data = self.body()
            with self.state.lock:
                self.state.objects[name] = {"data": data, "metadata": {"name": name}}
            return self.answer("control", 200, "ok")
        self.body()
        self.answer("unknown", 404, "no such route")

    def do_GET(self):
        path, query = self.route()
        if path.startswith("/_fake/objects/"):
            name = urllib.parse.unquote(path[len("/_fake/objects/"):])
            with self.state.lock:
                obj = self.state.objects.get(name)
            if obj is None:
                return self.answer("control", 404, "no such object")
            return self.answer("control", 200, {"size": len(obj["data"]),
                                                "metadata": obj.get("raw_metadata", ""),
                                                "media_head": obj.get("media_type", "")})
        if path == "/_fake/log":
            with self.state.lock:
                log = list(self.state.log)
            return self.answer("control", 200, log)
        base = f"/storage/v1/b/{self.state.bucket}/o"
        download = f"/download{base}/"
        if path.startswith(download):
            return self.media(urllib.parse.unquote(path[len(download):]))
        if path.startswith(base + "/"):
            name = urllib.parse.unquote(path[len(base) + 1:])
            if query.get("alt") == ["media"]:
                return self.media(name)
            return self.metadata(name)
        if path == base:
            return self.listing(query)
        self.answer("unknown", 404, "no such route")

    # -- the API ----------------------------------------------------------------------------

    def token(self):
        form = urllib.parse.parse_qs(self.body().decode())
        fault = self.state.take_fault("token")
        invalid = {"error": "invalid_grant", "error_description": "Invalid JWT"}
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return self.answer("token", 400, {"error": "unsupported_grant_type"}, fault=fault)
        key, public_key = self.state.key()
        try:
            header_b64, claims_b64, signature_b64 = form["assertion"][0].split(".")
            header = json.loads(b64url_decode(header_b64))
            claims = json.loads(b64url_decode(claims_b64))
            public_key.verify(b64url_decode(signature_b64),
                                         f"{header_b64}.{claims_b64}".encode(),
                                         padding.PKCS1v15(), hashes.SHA256())
        except (KeyError, ValueError, InvalidSignature):
            return self.answer("token", 400, invalid, fault=fault)
        if (header.get("alg") != "RS256" or claims.get("iss") != key["client_email"]
                or claims.get("aud") != key["token_uri"] or claims.get("exp", 0) <= time.time()
                or "devstorage.read_write" not in claims.get("scope", "")):
            return self.answer("token", 400, invalid, fault=fault)
        token = secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.tokens.add(token)
        self.answer("token", 200, {"access_token": token, "expires_in": 3599,
                                   "token_type": "Bearer"}, fault=fault)

    def upload(self, query):
        data = self.body()
        fault = self.state.take_fault("upload")
        if fault and "status" in fault or fault and fault.get("reset"):
            return self.answer("upload", 500, fault=fault)
        if not self.authorized("upload"):
            return
        ctype = self.headers.get("Content-Type", "")
        if query.get("uploadType") != ["multipart"] or "boundary=" not in ctype:
            return self.answer("upload", 400, "not a multipart upload", fault=fault)
        boundary = ctype.split("boundary=", 1)[1].encode()
        parts = data.split(b"--" + boundary)
        # ["", meta part, media part, "--\r\n"]
        if len(parts) != 4 or parts[3] != b"--\r\n":
            return self.answer("upload", 400, "malformed multipart body", fault=fault)
        meta_head, meta_json = parts[1].split(b"\r\n\r\n", 1)
        media_head, media = parts[2].split(b"\r\n\r\n", 1)
        meta = json.loads(meta_json[:-2])
        media = media[:-2]
        name = meta.get("name")
        if not name:
            return self.answer("upload", 400, "no object name", fault=fault)
        expected = base64.b64encode(crc32c(media).to_bytes(4, "big")).decode()
        if meta.get("crc32c") != expected:
            return self.answer("upload", 400, f"crc32c mismatch: {meta.get('crc32c')} != {expected}",
                               fault=fault)
        with self.state.lock:
            exists = name in self.state.objects
            if exists and query.get("ifGenerationMatch") == ["0"]:
                conflict = True
            else:
                conflict = False
                self.state.objects[name] = {"data": media, "metadata": meta,
                                            "raw_metadata": meta_json[:-2].decode(),
                                            "media_type": media_head.decode()}
        if conflict:
            return self.answer("upload", 412, {"error": {"code": 412,
                                                         "message": "Precondition Failed"}},
                               fault=fault)
        self.answer("upload", 200, dict(meta, size=str(len(media))), fault=fault)

    def metadata(self, name):
        fault = self.state.take_fault("metadata")
        if fault and ("status" in fault or fault.get("reset")):
            return self.answer("metadata", 500, fault=fault)
        if not self.authorized("metadata"):
            return
        with self.state.lock:
            obj = self.state.objects.get(name)
        if obj is None:
            return self.answer("metadata", 404, {"error": {"code": 404, "message": "No such object"}},
                               fault=fault)
        self.answer("metadata", 200, dict(obj["metadata"], name=name, size=str(len(obj["data"])),
                                          raw=obj.get("raw_metadata", "")), fault=fault)

    def media(self, name):
        fault = self.state.take_fault("media") or {}
        if "status" in fault or fault.get("reset"):
            return self.answer("media", 500, fault=fault)
        if not self.authorized("media"):
            return
        with self.state.lock:
            obj = self.state.objects.get(name)
        if obj is None:
            return self.answer("media", 404, "No such object", fault=fault)
        data = obj["data"]
        size = len(data)
        spec = self.headers.get("Range")
        if not spec:
            return self.answer("media", 200, data, fault=fault)
        first, last = spec[len("bytes="):].split("-")
        if first == "":
            n = int(last)
            start, end = max(0, size - n), size
        else:
            start = int(first)
            end = size if last == "" else min(int(last) + 1, size)
        if start >= size or end <= start:
            return self.answer("media", 416, "", [("Content-Range", f"bytes */{size}")], fault=fault)
        claimed_last = end - 1 + fault.get("range_extra", 0) - fault.get("range_less", 0)
        self.answer("media", 206, data[start:end],
                    [("Content-Range", f"bytes {start}-{claimed_last}/{size}")], fault=fault)

    def listing(self, query):
        offset = int(query.get("pageToken", ["0"])[0])
        page = offset // self.state.page_size + 1
        fault = self.state.take_fault("list", page)
        if fault and ("status" in fault or fault.get("reset")):
            return self.answer("list", 500, fault=fault)
        if not self.authorized("list"):
            return
        with self.state.lock:
            names = sorted(self.state.objects)
            items = [{"name": n, "size": str(len(self.state.objects[n]["data"]))}
                     for n in names[offset:offset + self.state.page_size]]
            more = offset + self.state.page_size < len(names)
        body = {"kind": "storage#objects", "items": items}
        if more:
            body["nextPageToken"] = str(offset + self.state.page_size)
        self.answer("list", 200, body, fault=fault)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key-file", required=True)
    parser.add_argument("--bucket", default="nolt-media")
    parser.add_argument("--page-size", type=int, default=1000)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    Handler.state = State(args.key_file, args.bucket, args.page_size)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"ready port={server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
