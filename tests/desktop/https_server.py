#!/usr/bin/env python3
"""A small HTTPS file server on 127.0.0.1 for the updater tests.

usage: https_server.py ROOT CERT KEY
Prints its port, then serves ROOT. A path under /nolength/ is served without
a Content-Length header (the body ends when the connection closes); one under
/redirect-http/ answers with a redirect to the same path over plain http.
Every request's path is appended to requests.log beside ROOT.
"""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        path = self.path
        with open(os.path.join(os.path.dirname(os.path.abspath(root)), "requests.log"), "a") as log:
            log.write(path + "\n")
        if path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d%s" % (self.server.server_address[1], path[len("/redirect-http"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        no_length = path.startswith("/nolength/")
        if no_length:
            path = path[len("/nolength"):]
        name = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        if not no_length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
