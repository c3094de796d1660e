#!/usr/bin/env python3
"""Byte-exact checks of one file served at URL, through curl with the given options:

  soak_check.py --source FILE --url URL --http 1.1|2 [--ranges N] [--multi M] [--seed S]
                [--hash] [--label NAME] -- CURL_OPTION...

- the whole file: status 200, Content-Length, protocol, and the SHA-256 of the body;
- N single ranges ("a-b", "a-", "-n", ends past the file, first and last byte): status 206,
  Content-Range, and the bytes against the same slice of FILE;
- M multi-range requests (2 to 6 ranges, some overlapping or out of order): the
  multipart/byteranges body parsed part by part, each part's Content-Range and bytes checked, and
  the closing boundary;
- with --hash, the server's ?hash answer against the file's SHA-256.

Every failure is printed with the request that produced it (as a curl command line); the exit
status is 1 if anything failed. The last line is a summary: "LABEL full=ok ranges=N/N multi=M/M
hash=ok MiB/s=...".
"""

import argparse
import hashlib
import os
import random
import re
import shlex
import subprocess
import sys
import tempfile
import time

CHUNK = 1 << 20


def file_sha256(path, start=0, length=None):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(start)
        left = os.path.getsize(path) - start if length is None else length
        while left > 0:
            block = f.read(min(CHUNK, left))
            if not block:
                break
            h.update(block)
            left -= len(block)
    return h.hexdigest()


def read_slice(path, start, length):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(length)


class Fetch:
    """One request through curl: the head (from -D) and either the body's SHA-256 and length
    (streamed) or the body itself."""

    def __init__(self, curl_opts, url, headers=(), keep_body=False):
        with tempfile.NamedTemporaryFile(prefix="soak-head-", delete=False) as t:
            head_path = t.name
        self.command = ["curl", "-sS", "-D", head_path, "-o", "-", *curl_opts]
        for h in headers:
            self.command += ["-H", h]
        self.command.append(url)
        started = time.monotonic()
        proc = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        h = hashlib.sha256()
        parts = []
        self.length = 0
        while True:
            block = proc.stdout.read(CHUNK)
            if not block:
                break
            self.length += len(block)
            h.update(block)
            if keep_body:
                parts.append(block)
        self.error = proc.stderr.read().decode(errors="replace").strip()
        self.exit = proc.wait()
        self.seconds = time.monotonic() - started
        self.sha256 = h.hexdigest()
        self.body = b"".join(parts)
        with open(head_path, "rb") as f:
            raw = f.read().decode("latin-1")
        os.unlink(head_path)
        # Only the final head counts (curl also writes interim 1xx heads).
        heads = [b for b in raw.split("\r\n\r\n") if b.strip()]
        lines = heads[-1].split("\r\n") if heads else [""]
        self.status_line = lines[0]
        m = re.match(r"HTTP/(\S+) (\d{3})", self.status_line)
        self.version = m.group(1) if m else "?"
        self.status = int(m.group(2)) if m else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())

    def describe(self):
        return shlex.join(self.command)


def single_ranges(rng, size, count):
    """(header value, start, end) triples: fixed edge cases first, then random ones."""
    edge = [
        ("0-0", 0, 0),
        (f"{size - 1}-{size - 1}", size - 1, size - 1),
        (f"{size - 1}-", size - 1, size - 1),
        ("-1", size - 1, size - 1),
        (f"-{min(size, 65536)}", size - min(size, 65536), size - 1),
        (f"{max(0, size - 5000)}-{size + 123456}", max(0, size - 5000), size - 1),
        ("0-16383", 0, min(16383, size - 1)),
        ("16383-16384", min(16383, size - 1), min(16384, size - 1)),
    ]
    out = edge[:count]
    while len(out) < count:
        kind = rng.random()
        # Lengths from 1 byte to 16 MiB, most of them small.
        length = min(size, int(2 ** rng.uniform(0, 24)))
        start = rng.randrange(0, size - length + 1)
        end = start + length - 1
        if kind < 0.7:
            out.append((f"{start}-{end}", start, end))
        elif kind < 0.85:
            out.append((f"-{length}", size - length, size - 1))
        else:
            start = size - length
            out.append((f"{start}-", start, size - 1))
    return out


def multi_ranges(rng, size, count):
    """Lists of (start, end) for multi-range requests, in header order."""
    out = []
    fixed = [[(0, 0), (size - 1, size - 1)]]
    if size > 300:
        fixed.append([(200, 299), (0, 99), (250, 260)])  # out of order, overlapping
    for ranges in fixed[:count]:
        out.append(ranges)
    while len(out) < count:
        ranges = []
        for _ in range(rng.randint(2, 6)):
            length = min(size, int(2 ** rng.uniform(0, 20)))  # up to 1 MiB per part
            start = rng.randrange(0, size - length + 1)
            if (start, start + length - 1) not in ranges:
                ranges.append((start, start + length - 1))
        if len(ranges) >= 2:
            out.append(ranges)
    return out


def parse_multipart(body, boundary):
    """[(content-range value, bytes)] or raises ValueError at the first thing out of place."""
    parts = []
    pos = 0
    delimiter = b"--" + boundary.encode()
    while True:
        if not body.startswith(delimiter, pos):
            raise ValueError(f"no boundary at offset {pos}")
        pos += len(delimiter)
        if body.startswith(b"--\r\n", pos):
            pos += 4
            if pos != len(body):
                raise ValueError(f"{len(body) - pos} bytes after the closing boundary")
            return parts
        if not body.startswith(b"\r\n", pos):
            raise ValueError(f"no line end after the boundary at offset {pos}")
        pos += 2
        end = body.find(b"\r\n\r\n", pos)
        if end < 0:
            raise ValueError("part head not terminated")
        head = body[pos:end].decode("latin-1").split("\r\n")
        pos = end + 4
        fields = {}
        for line in head:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", fields.get("content-range", ""))
        if not m:
            raise ValueError(f"part without a valid Content-Range: {head}")
        start, stop = int(m.group(1)), int(m.group(2))
        data = body[pos:pos + stop - start + 1]
        if len(data) != stop - start + 1:
            raise ValueError("body ends inside a part")
        pos += len(data)
        if not body.startswith(b"\r\n", pos):
            raise ValueError(f"no line end after the part {start}-{stop}")
        pos += 2
        parts.append((fields["content-range"], data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--http", required=True, help="the protocol version curl must report")
    parser.add_argument("--ranges", type=int, default=40)
    parser.add_argument("--multi", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hash", action="store_true")
    parser.add_argument("--label", default="")
    parser.add_argument("curl", nargs="*")
    args = parser.parse_args()

    size = os.path.getsize(args.source)
    rng = random.Random(args.seed)
    failures = []

    def fail(fetch, what):
        failures.append(what)
        print(f"FAIL {args.label}: {what}\n  request: {fetch.describe()}"
              f"\n  status line: {fetch.status_line!r} curl exit {fetch.exit} {fetch.error}",
              file=sys.stderr)

    def common(fetch, status):
        if fetch.exit != 0:
            fail(fetch, f"curl exited with {fetch.exit}")
            return False
        if fetch.status != status:
            fail(fetch, f"status {fetch.status}, expected {status}")
            return False
        if fetch.version != args.http:
            fail(fetch, f"HTTP/{fetch.version}, expected HTTP/{args.http}")
            return False
        length = fetch.headers.get("content-length")
        if length is not None and int(length) != fetch.length:
            fail(fetch, f"Content-Length {length} but {fetch.length} body bytes")
            return False
        return True

    # The whole file.
    want = file_sha256(args.source)
    full = Fetch(args.curl, args.url)
    full_ok = common(full, 200)
    if full_ok and (full.length != size or full.sha256 != want):
        fail(full, f"body of {full.length} bytes with SHA-256 {full.sha256}, expected {size} "
                   f"bytes with {want}")
        full_ok = False
    speed = size / 1048576 / full.seconds if full.seconds > 0 else 0

    # Single ranges.
    ranges_ok = 0
    wanted_ranges = single_ranges(rng, size, args.ranges)
    for range_text, start, end in wanted_ranges:
        fetch = Fetch(args.curl, args.url, [f"Range: bytes={range_text}"])
        if not common(fetch, 206):
            continue
        content_range = fetch.headers.get("content-range", "")
        if content_range != f"bytes {start}-{end}/{size}":
            fail(fetch, f"Range {range_text}: Content-Range {content_range!r}, "
                        f"expected 'bytes {start}-{end}/{size}'")
            continue
        expected = file_sha256(args.source, start, end - start + 1)
        if fetch.length != end - start + 1 or fetch.sha256 != expected:
            fail(fetch, f"Range {range_text}: {fetch.length} bytes with SHA-256 {fetch.sha256}, "
                        f"expected {end - start + 1} bytes with {expected}")
            continue
        ranges_ok += 1

    # Several ranges in one request.
    multi_ok = 0
    multis = multi_ranges(rng, size, args.multi)
    for ranges in multis:
        range_text = ",".join(f"{a}-{b}" for a, b in ranges)
        fetch = Fetch(args.curl, args.url, [f"Range: bytes={range_text}"], keep_body=True)
        if not common(fetch, 206):
            continue
        m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)",
                         fetch.headers.get("content-type", ""))
        if not m:
            fail(fetch, f"Range {range_text}: Content-Type {fetch.headers.get('content-type')!r}")
            continue
        try:
            parts = parse_multipart(fetch.body, m.group(1))
        except ValueError as e:
            fail(fetch, f"Range {range_text}: multipart body: {e}")
            continue
        if len(parts) != len(ranges):
            fail(fetch, f"Range {range_text}: {len(parts)} parts, expected {len(ranges)}")
            continue
        bad = None
        for (content_range, data), (a, b) in zip(parts, ranges):
            if content_range != f"bytes {a}-{b}/{size}":
                bad = f"part Content-Range {content_range!r}, expected 'bytes {a}-{b}/{size}'"
            elif data != read_slice(args.source, a, b - a + 1):
                bad = f"part {a}-{b}: bytes differ from the file"
            if bad:
                break
        if bad:
            fail(fetch, f"Range {range_text}: {bad}")
            continue
        multi_ok += 1

    # The server's own digest.
    hash_state = "-"
    if args.hash:
        fetch = Fetch(args.curl, args.url + "?hash", keep_body=True)
        hash_state = "ok"
        if not common(fetch, 200) or fetch.body.decode(errors="replace") != want:
            if fetch.status == 200:
                fail(fetch, f"?hash answered {fetch.body[:80]!r}, expected {want}")
            hash_state = "FAIL"

    print(f"{args.label} full={'ok' if full_ok else 'FAIL'} ranges={ranges_ok}/{len(wanted_ranges)} "
          f"multi={multi_ok}/{len(multis)} hash={hash_state} MiB/s={speed:.0f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
