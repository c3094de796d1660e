#!/usr/bin/env python3
"""Draws the page icon and writes it as an ICO file holding one 256x256 RGBA PNG.

The picture: a rounded blue tile with a white folder on it and a blue arrow pointing up out of
the folder. Edges are smoothed by sampling every pixel 4x4 times.

Usage: scripts/gen_favicon.py [output]   (default: assets/favicon.ico beside this script)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4

TILE = (3, 102, 214)      # the link blue of the light page
FOLDER = (255, 255, 255)
FOLDER_TAB = (222, 234, 250)
ARROW = (3, 102, 214)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies inside the rectangle [x0, x1] x [y0, y1] with corner radius r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, points):
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        if (ay > y) != (by > y):
            cross = ax + (y - ay) * (bx - ax) / (by - ay)
            if x < cross:
                inside = not inside
    return inside


ARROW_SHAPE = [
    (128, 92), (170, 140), (145, 140), (145, 190),
    (111, 190), (111, 140), (86, 140),
]


def shade(x, y):
    """The colour at a point, or None where the icon is transparent."""
    if not rounded_rect(x, y, 8, 8, 248, 248, 48):
        return None
    if rounded_rect(x, y, 40, 56, 124, 100, 12):
        return FOLDER_TAB
    if rounded_rect(x, y, 40, 76, 216, 212, 14):
        if in_polygon(x, y, ARROW_SHAPE):
            return ARROW
        return FOLDER
    return TILE


def render():
    rows = []
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    total = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0
            for oy in offsets:
                for ox in offsets:
                    c = shade(px + ox, py + oy)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / total)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    # 8 bits per channel, colour type 6 (RGBA), compression 0, filter method 0, not interlaced.
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every line
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(image):
    # One directory entry; width and height 0 stand for 256.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", "assets", "favicon.ico"))
    data = ico(png(render()))
    with open(out, "wb") as f:
        f.write(data)
    print(f"wrote {out} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
