#!/usr/bin/python3
"""A client of the input helper's socket, as the component that feeds it would be.

    send_input.py SOCKET JSON...

Sends each JSON input event as one frame (a 32-bit little-endian length, then the text), closes its
side and reads until the helper closes. Prints "sent" when the helper read every frame, "closed" when
it hung up first, "refused" when the socket would not take the connection.
"""

import socket
import struct
import sys


def main():
    path, events = sys.argv[1], sys.argv[2:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect(path)
    except OSError as e:
        print("refused", e, flush=True)
        return
    try:
        for ev in events:
            data = ev.encode()
            s.sendall(struct.pack("<I", len(data)) + data)
        s.shutdown(socket.SHUT_WR)
        # A helper that refused the peer hangs up without reading: the unread frames make that a
        # reset rather than an orderly end.
        while s.recv(4096):
            pass
    except (BrokenPipeError, ConnectionResetError):
        print("closed", flush=True)
        return
    print("sent", flush=True)


main()
