#!/usr/bin/env python3
"""Writes the seed inputs of the h2_session fuzz target: client connections as raw HTTP/2 bytes.

Run from anywhere; the files land in fuzz/corpus/h2_session/. Each file is one byte that seeds the
target's piece sizes, then the connection preface and the client's frames. Header blocks use
HPACK's static table and literals without Huffman coding, so they stay readable in a hex dump.
"""
import os
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20

# Static-table indexes of the names used below.
NAME_INDEX = {":authority": 1, ":method": 2, ":path": 4, ":scheme": 6, "content-length": 28, "cookie": 32,
              "expect": 35, "range": 50, "user-agent": 58}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def string(text):
    data = text.encode()
    assert len(data) < 127
    return bytes([len(data)]) + data


def block(headers):
    out = b""
    for name, value in headers:
        if name in NAME_INDEX and NAME_INDEX[name] < 15:
            out += bytes([NAME_INDEX[name]]) + string(value)  # literal, indexed name, not indexed
        else:
            out += b"\x00" + string(name) + string(value)  # literal, new name, not indexed
    return out


def request(method, path, extra=()):
    return block([(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", path)] + list(extra))


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


START = PREFACE + settings((0x2, 0), (0x4, 65535))

SEEDS = {
    "gets": START
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/"))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/stream", [("user-agent", "fuzz")]))
    + frame(HEADERS, END_STREAM | END_HEADERS, 5, request("HEAD", "/sized"))
    + frame(SETTINGS, ACK, 0)
    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)),
    "upload": START
    + frame(HEADERS, END_HEADERS, 1, request("PUT", "/up/a.txt", [("content-length", "1010")]))
    + frame(DATA, 0, 1, b"a" * 1000)
    + frame(DATA, END_STREAM, 1, b"b" * 10),
    "continue": START
    + frame(HEADERS, END_HEADERS, 1, request("POST", "/", [("expect", "100-continue")]))
    + frame(DATA, END_STREAM | PADDED, 1, bytes([4]) + b"body" + b"\0" * 4),
    "odd_bodies": START
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/short"))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/throw"))
    + frame(HEADERS, END_STREAM | END_HEADERS, 5, request("DELETE", "/empty"))
    + frame(RST_STREAM, 0, 3, struct.pack(">I", 8))
    + frame(PING, 0, 0, b"12345678")
    + frame(GOAWAY, 0, 0, struct.pack(">II", 5, 0)),
    "continuation": START
    + frame(HEADERS, PRIO, 1, struct.pack(">IB", 0, 15) + request("GET", "/a")[:10])
    + frame(CONTINUATION, END_HEADERS, 1, request("GET", "/a")[10:] + block([("cookie", "a=1"), ("cookie", "b=2")]))
    + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 200))
    + frame(DATA, END_STREAM, 1, b""),
    "answered_early": START
    + frame(HEADERS, END_HEADERS, 1, request("GET", "/", [("content-length", "3000")]))
    + frame(DATA, 0, 1, b"x" * 1500)
    + frame(DATA, 0, 1, b"y" * 1500)
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, block([("x-trailer", "1")])),
    "bad_preface": b"PRI * HTTP/1.1\r\n\r\n" + frame(SETTINGS, 0, 0),
    # File bodies: the two seeds' first bytes differ in the bit that picks how files leave.
    "files": START
    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/file"))
    + frame(HEADERS, END_STREAM | END_HEADERS, 3, request("GET", "/range"))
    + frame(HEADERS, END_STREAM | END_HEADERS, 5, request("HEAD", "/file")),
    "files_small_window": PREFACE
    + settings((0x2, 0), (0x4, 1000))
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, request("GET", "/range"))
    + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 20000))
    + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 40000))
    + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h2_session")
    os.makedirs(out, exist_ok=True)
    for i, (name, data) in enumerate(sorted(SEEDS.items())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([i * 37 % 256]) + data)


if __name__ == "__main__":
    main()
