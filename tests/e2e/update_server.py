#!/usr/bin/python3
"""The product's web host as the update sees it: HTTPS serving the files below a folder.

    update_server.py ROOT CERT KEY [ADDRESS:PORT]

Listens on ADDRESS:PORT (127.0.0.1:443 by default), prints "listening" once it accepts, then one line
per request: the method, the path and the status.
"""

import functools
import http.server
import ssl
import sys


class Files(http.server.SimpleHTTPRequestHandler):
    def log_request(self, code="-", size="-"):
        print("%s %s %s" % (self.command, self.path, code), flush=True)

    def log_message(self, format, *args):
        print(format % args, flush=True)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    root, cert, key = sys.argv[1:4]
    address, _, port = (sys.argv[4] if len(sys.argv) == 5 else "127.0.0.1:443").rpartition(":")
    server = http.server.ThreadingHTTPServer((address, int(port)), functools.partial(Files, directory=root))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


main()
