#!/usr/bin/python3
"""The product's web host as the update sees it: HTTPS serving the files below a folder.

    update_server.py ROOT CERT KEY [ADDRESS:PORT]

Listens on ADDRESS:PORT (127.0.0.1:443 by default), prints "listening" once it accepts (with port 0,
"listening ADDRESS:PORT" naming the port it got), then one line per request: the method, the path and
the status.

A file NAME.generated that holds a number N stands for NAME: N bytes made on the fly, their length not
announced (a body as long as a hostile host likes); with the word "announced" after N, announced.
"""

import functools
import http.server
import os
import ssl
import sys

PIECE = b"q" * 65536


class Files(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.exists(path) and os.path.isfile(path + ".generated"):
            with open(path + ".generated") as f:
                words = f.read().split()
            self.generated(int(words[0]), words[1:] == ["announced"])
        else:
            super().do_GET()

    def generated(self, size, announced):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if announced:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            while size > 0:
                piece = PIECE[: min(size, len(PIECE))]
                self.wfile.write(piece)
                size -= len(piece)
        except (ConnectionError, ssl.SSLError, OSError):
            pass  # the client had enough
        self.close_connection = True

    def log_request(self, code="-", size="-"):
        print("%s %s %s" % (self.command, self.path, code), flush=True)

    def log_message(self, format, *args):
        print(format % args, flush=True)

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    root, cert, key = sys.argv[1:4]
    address, _, port = (sys.argv[4] if len(sys.argv) == 5 else "127.0.0.1:443").rpartition(":")
    server = http.server.ThreadingHTTPServer((address, int(port)), functools.partial(Files, directory=root))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    if int(port) == 0:
        print("listening %s:%d" % (address, server.server_address[1]), flush=True)
    else:
        print("listening", flush=True)
    server.serve_forever()


main()
