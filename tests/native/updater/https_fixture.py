#!/usr/bin/python3
"""Loopback HTTPS origins for the updater tests.

serve: two TLS listeners on random loopback ports ("primary" and
"secondary"), answering from a routes file that is read again for every
request, so a test can change what an origin does between steps. Prints
"PORTS <primary> <secondary>" once both listen, and appends one line
"<origin> <method> <path>" per request to the log file.

A route is an object:
  status        HTTP status (200)
  body          text body, or body_file: a file whose bytes are the body
  headers       extra headers
  content_length  the raw Content-Length text to send instead of the real one
  no_length     send no Content-Length; the body ends when the connection closes
  stall         never answer (the connection stays open)
  stall_after   send the head and this many body bytes, then go quiet
  short_by      send this many bytes fewer than announced, then close
  chunk         write the body in pieces of this size (16384)

zip: zip <out> <name>=<file> ... writes a deflated zip archive.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

QUIET = threading.Event()  # never set: stalled answers hold until the process ends


def make_handler(origin, routes_path, log_path, log_lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(f"{origin} GET {self.path}\n")
            with open(routes_path) as f:
                routes = json.load(f).get(origin, {})
            route = routes.get(self.path)
            if route is None:
                route = {"status": 404, "body": "not here"}
            if route.get("stall"):
                QUIET.wait()
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if not route.get("no_length"):
                self.send_header("Content-Length", route.get("content_length", str(len(body))))
            self.send_header("Connection", "close")
            self.end_headers()
            limit = len(body)
            if "stall_after" in route:
                limit = route["stall_after"]
            if "short_by" in route:
                limit = len(body) - route["short_by"]
            piece = route.get("chunk", 16384)
            sent = 0
            while sent < limit:
                n = min(piece, limit - sent)
                self.wfile.write(body[sent:sent + n])
                self.wfile.flush()
                sent += n
            if "stall_after" in route:
                QUIET.wait()
            self.close_connection = True

    return Handler


def serve(cert, key, routes, log):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    lock = threading.Lock()
    servers = []
    for origin in ("primary", "secondary"):
        server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(origin, routes, log, lock))
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
    # Ends when the test closes our standard input or kills us.
    sys.stdin.read()


def make_zip(out, members):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for member in members:
            name, path = member.split("=", 1)
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = 0o755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:6])
    elif sys.argv[1] == "zip":
        make_zip(sys.argv[2], sys.argv[3:])
