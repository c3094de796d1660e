#!/usr/bin/env python3
"""Opens COUNT downloads of PATH from 127.0.0.1:PORT that read the response head and a little of
the body, then stop reading while keeping the connection open:

  stall_client.py PORT PATH --proto h1|h2 [--tls] [--count N] [--read BYTES] [--rcvbuf BYTES]
                  [--window open|default] [--hold SECONDS]

h1 sends a plain GET. h2 speaks HTTP/2 with prior knowledge (or ALPN "h2" over TLS) through a
few hand-made frames: the preface, SETTINGS, a HEADERS frame for stream 1, SETTINGS
acknowledgements while reading. With --window open (the default) the client grants the largest
flow-control windows, so only TCP stops the server; with --window default the stream's 65,535-byte
window runs out and is never reopened.

Prints "ready" once every download has delivered --read body bytes (default 65536) and is stalled,
then holds the connections until stdin closes or --hold seconds pass. Exits 1 with a message if a
download fails before that.
"""

import argparse
import resource
import select
import socket
import ssl
import struct
import sys
import time

MAX_WINDOW = 2**31 - 1


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name_index, value):
    """Literal header field without indexing, name from the static table, value not Huffman."""
    data = value.encode()
    return hpack_int(name_index, 4, 0x00) + hpack_int(len(data), 7, 0x00) + data


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed by the server")
        data += chunk
    return data


class Download:
    def __init__(self, args):
        self.args = args
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer, set before connecting so the window scale stays small too.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        raw.settimeout(30)
        raw.connect(("127.0.0.1", args.port))
        if args.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"] if args.proto == "h2" else ["http/1.1"])
            raw = context.wrap_socket(raw, server_hostname="127.0.0.1")
            want = "h2" if args.proto == "h2" else "http/1.1"
            got = raw.selected_alpn_protocol()
            if args.proto == "h2" and got != want:
                raise ConnectionError(f"ALPN chose {got!r}, not {want!r}")
        self.sock = raw
        self.body = 0
        if args.proto == "h1":
            self.start_h1()
        else:
            self.start_h2()

    def start_h1(self):
        a = self.args
        self.sock.sendall(f"GET {a.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the response head")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0]
        if b" 200 " not in status + b" ":
            raise ConnectionError(f"answer {status!r}")
        self.body = len(rest)
        while self.body < a.read:
            chunk = self.sock.recv(min(4096, a.read - self.body))
            if not chunk:
                raise ConnectionError("closed inside the body")
            self.body += len(chunk)

    def start_h2(self):
        a = self.args
        scheme_index = 7 if a.tls else 6  # ":scheme: https" / ":scheme: http"
        block = (bytes([0x82, 0x80 | scheme_index])  # ":method: GET"
                 + hpack_literal(4, a.path)  # ":path"
                 + hpack_literal(1, "127.0.0.1"))  # ":authority"
        settings = struct.pack(">HI", 2, 0)  # no server push
        if a.window == "open":
            settings += struct.pack(">HI", 4, MAX_WINDOW)  # initial stream window
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings)
        if a.window == "open":
            out += frame(8, 0, 0, struct.pack(">I", MAX_WINDOW - 65535))  # connection window
        out += frame(1, 0x5, 1, block)  # HEADERS, END_STREAM | END_HEADERS
        self.sock.sendall(out)
        status_seen = False
        while self.body < a.read:
            length, kind, flags, stream = self.read_frame_head()
            payload = recv_exact(self.sock, length)
            if kind == 4 and not flags & 1:  # SETTINGS from the server: acknowledge
                self.sock.sendall(frame(4, 1, 0))
            elif kind == 1 and stream == 1:
                # ":status: 200" is static entry 8; any other first field is another status.
                if not payload or payload[0] != 0x88:
                    raise ConnectionError(f"response head does not start with status 200: {payload[:16]!r}")
                status_seen = True
            elif kind == 0 and stream == 1:
                self.body += length
                if flags & 1:
                    raise ConnectionError("the whole body arrived: the file is too small to stall")
            elif kind == 3:
                raise ConnectionError(f"RST_STREAM {payload.hex()}")
            elif kind == 7:
                raise ConnectionError(f"GOAWAY {payload.hex()}")
            if a.window == "default" and self.body >= 65535:
                break
        if not status_seen:
            raise ConnectionError("no response head")

    def read_frame_head(self):
        head = recv_exact(self.sock, 9)
        return int.from_bytes(head[:3], "big"), head[3], head[4], int.from_bytes(head[5:], "big") & 0x7FFFFFFF


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("path")
    p.add_argument("--proto", choices=["h1", "h2"], default="h1")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--read", type=int, default=65536)
    p.add_argument("--rcvbuf", type=int, default=4096)
    p.add_argument("--window", choices=["open", "default"], default="open")
    p.add_argument("--hold", type=float, default=120)
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(args.count + 64, hard), hard))

    downloads = []
    try:
        for _ in range(args.count):
            downloads.append(Download(args))
    except (OSError, ConnectionError) as e:
        print(f"download {len(downloads) + 1} failed: {e}", file=sys.stderr)
        return 1
    print(f"ready {sum(d.body for d in downloads)} body bytes read", flush=True)

    deadline = time.monotonic() + args.hold
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sys.stdin], [], [], max(0.0, deadline - time.monotonic()))
        if readable and not sys.stdin.read(1):
            break
    for d in downloads:
        d.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
