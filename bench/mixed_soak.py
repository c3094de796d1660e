#!/usr/bin/env python3
"""Mixed traffic for bench/mixed_soak.sh: many clients at once, each checking every answer.

  mixed_soak.py tree DIR [--large-mib N]
      writes the read-only tree DIR/ro: a few hundred files of assorted sizes (empty to N MiB)
      in nested folders, names with spaces and non-ASCII letters, and a folder of 1,000 files.
  mixed_soak.py run --root DIR --plain-port P --tls-port Q --connections N --duration S
                    [--abort-percent A] [--max-upload-kib K] [--seed S] [--failures FILE]
      runs N clients for S seconds, spread evenly over HTTP/1.1, h2c, HTTPS with HTTP/1.1 and
      HTTPS with HTTP/2 (ALPN). P serves DIR over plain TCP and Q over TLS, both with every
      operation allowed.

Each client loops over randomly chosen requests: downloads (whole, single range, multi-range),
listings (page, no-script page, ?json), search (?q= with ?json), ?hash, folder archives (?zip),
PUT of new files and over its own files, PATCH "append", MKCOL, PROPFIND with Depth 1, and COPY,
MOVE and DELETE of its own files (under rw/<client>/). Every answer is checked: downloads and
archives byte for byte against the files on disk, ranges and multipart bodies part by part,
listings and search against the tree, uploads by reading them back. A percent of the downloads
and uploads over 64 KiB are broken off in the middle on purpose: the connection is closed, or, on
HTTP/2, the stream is reset or the connection closed; those count as aborted, not failed.

HTTP/2 comes from python3-h2. The last line of output is a JSON summary; failures are written to
FILE (and the first few to standard error). Exits 1 if anything failed.
"""

import argparse
import collections
import hashlib
import http.client
import io
import json
import os
import random
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zipfile

TIMEOUT = 60.0

# ---- the read-only tree -------------------------------------------------------------------------


def make_tree(root, large_mib, seed=1):
    rng = random.Random(seed)
    ro = os.path.join(root, "ro")
    folders = ["", "docs", "docs/2024", "docs/2024/q1", "media", "media/raw", "src", "src/lib",
               "src/lib/deep", "with space", "ünïcode", "empty"]
    for folder in folders:
        os.makedirs(os.path.join(ro, folder), exist_ok=True)
    names = ["notes.txt", "report final.pdf", "café.txt", "a&b<c>.txt", "data.bin", "log.txt"]
    count = 0
    for folder in folders:
        if folder == "empty":
            continue
        for i in range(rng.randint(12, 30)):
            r = rng.random()
            if r < 0.05:
                size = 0
            elif r < 0.75:
                size = rng.randint(1, 64 << 10)
            elif r < 0.96:
                size = rng.randint(64 << 10, 2 << 20)
            else:
                size = rng.randint(2 << 20, max(2 << 20, large_mib << 20))
            name = f"f{count:04d}-{rng.choice(names)}"
            with open(os.path.join(ro, folder, name), "wb") as f:
                f.write(os.urandom(size))
            count += 1
    many = os.path.join(ro, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(1000):
        with open(os.path.join(many, f"item-{i:04d}.txt"), "wb") as f:
            f.write(os.urandom(rng.randint(0, 2048)))
    return count + 1000


class Tree:
    """What the read-only tree holds, read once at the start: files with their sizes and
    SHA-256, and each folder's children."""

    def __init__(self, root):
        self.root = root
        self.files = {}  # "ro/docs/x.txt" -> (size, sha256)
        self.children = {}  # "ro/docs" -> {"x.txt": is_dir}
        self.below = {}  # "ro/docs" -> every file below it, relative to it
        for path, dirs, files in os.walk(os.path.join(root, "ro")):
            rel = os.path.relpath(path, root)
            self.children[rel] = {d: True for d in dirs}
            self.children[rel].update({f: False for f in files})
            for f in files:
                full = os.path.join(path, f)
                h = hashlib.sha256()
                with open(full, "rb") as fh:
                    for block in iter(lambda: fh.read(1 << 20), b""):
                        h.update(block)
                self.files[f"{rel}/{f}"] = (os.path.getsize(full), h.hexdigest())
        for folder in self.children:
            self.below[folder] = {name[len(folder) + 1:] for name in self.files if name.startswith(folder + "/")}
        self.file_list = sorted(self.files)
        self.folder_list = sorted(self.children)
        # Archives of folders that are not too large, so a check holds the archive in memory.
        self.zippable = [d for d in self.folder_list
                         if sum(self.files[f"{d}/{n}"][0] for n in self.below[d]) < 8 << 20]

    def read(self, name, start, length):
        with open(os.path.join(self.root, name), "rb") as f:
            f.seek(start)
            return f.read(length)


def url(path, query=""):
    return "/" + urllib.parse.quote(path, safe="/") + (("?" + query) if query else "")


# ---- clients ------------------------------------------------------------------------------------


class Aborted(Exception):
    pass


class Reply:
    def __init__(self, status, headers):
        self.status = status
        self.headers = headers  # lower-case name -> value (repeated headers joined with ", ")
        self.body = b""
        self.length = 0
        self.sha = hashlib.sha256()

    def header(self, name, default=""):
        return self.headers.get(name, default)


def tls_context(alpn):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(alpn)
    return context


class H1Client:
    """HTTP/1.1 over keep-alive connections (http.client), plain or TLS."""

    def __init__(self, port, tls):
        self.port, self.tls, self.conn = port, tls, None
        self.authority = f"127.0.0.1:{port}"

    def drop(self):
        if self.conn:
            self.conn.close()
        self.conn = None

    def request(self, method, path, headers=(), body=None, keep=True, abort_up=None, abort_down=None):
        if not self.conn:
            if self.tls:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                                        context=tls_context(["http/1.1"]))
            else:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        conn = self.conn
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            if body:
                if abort_up is not None:
                    conn.send(body[:abort_up])
                    self.drop()
                    raise Aborted()
                conn.send(body)
            resp = conn.getresponse()
            reply = Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()})
            multi = collections.defaultdict(list)
            for k, v in resp.getheaders():
                multi[k.lower()].append(v)
            reply.headers = {k: ", ".join(v) for k, v in multi.items()}
            while True:
                chunk = resp.read(65536)
                if not chunk:
                    break
                reply.length += len(chunk)
                reply.sha.update(chunk)
                if keep:
                    reply.body += chunk
                if abort_down is not None and reply.length >= abort_down:
                    self.drop()
                    raise Aborted()
            if resp.will_close:
                self.drop()
            return reply
        except BaseException:
            self.drop()
            raise


class H2Client:
    """HTTP/2 with python3-h2, one request at a time on a kept connection: h2c with prior
    knowledge, or TLS with ALPN h2."""

    def __init__(self, port, tls):
        import h2.config
        import h2.connection
        import h2.events
        import h2.settings
        self.h2 = h2
        self.port, self.tls, self.sock, self.conn = port, tls, None, None
        self.authority = f"127.0.0.1:{port}"

    def drop(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock, self.conn = None, None

    def connect(self):
        h2 = self.h2
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        if self.tls:
            sock = tls_context(["h2"]).wrap_socket(sock, server_hostname="127.0.0.1")
            if sock.selected_alpn_protocol() != "h2":
                sock.close()
                raise ConnectionError(f"ALPN chose {sock.selected_alpn_protocol()!r}, not h2")
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 22,
                              h2.settings.SettingCodes.ENABLE_PUSH: 0})
        conn.increment_flow_control_window(1 << 28)
        sock.sendall(conn.data_to_send())
        self.sock, self.conn = sock, conn

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, sid, state):
        """Reads once from the socket and handles what came, for stream |sid|."""
        events = self.h2.events
        data = self.sock.recv(1 << 18)
        if not data:
            raise ConnectionError("connection closed by the server")
        for event in self.conn.receive_data(data):
            if isinstance(event, events.ResponseReceived) and event.stream_id == sid:
                multi = collections.defaultdict(list)
                for k, v in event.headers:
                    multi[k.lower()].append(v)
                state["reply"] = Reply(int(multi[":status"][0]), {k: ", ".join(v) for k, v in multi.items()})
            elif isinstance(event, events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if event.stream_id == sid and state.get("reply"):
                    reply = state["reply"]
                    reply.length += len(event.data)
                    reply.sha.update(event.data)
                    if state["keep"]:
                        reply.body += event.data
            elif isinstance(event, events.StreamEnded) and event.stream_id == sid:
                state["ended"] = True
            elif isinstance(event, events.StreamReset) and event.stream_id == sid:
                raise ConnectionError(f"stream reset by the server (code {event.error_code})")
            elif isinstance(event, events.ConnectionTerminated):
                raise ConnectionError(f"GOAWAY from the server (code {event.error_code})")
        self.flush()

    def abort(self, sid, rng):
        # Half the aborts reset the stream and keep the connection, half drop the connection.
        if rng.random() < 0.5:
            self.conn.reset_stream(sid, error_code=8)  # CANCEL
            self.flush()
        else:
            self.drop()
        raise Aborted()

    def request(self, method, path, headers=(), body=None, keep=True, abort_up=None, abort_down=None, rng=None):
        if not self.conn:
            self.connect()
        try:
            conn = self.conn
            sid = conn.get_next_available_stream_id()
            fields = [(":method", method), (":path", path), (":scheme", "https" if self.tls else "http"),
                      (":authority", self.authority)] + list(headers)
            if body is not None:
                fields.append(("content-length", str(len(body))))
            conn.send_headers(sid, fields, end_stream=not body)
            self.flush()
            state = {"keep": keep, "reply": None, "ended": False}
            pos = 0
            while body and pos < len(body):
                if abort_up is not None and pos >= abort_up:
                    self.abort(sid, rng)
                if state["ended"] or state["reply"] and state["reply"].status >= 300:
                    break  # answered before the body was taken
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, 1 << 16)
                if abort_up is not None:
                    room = min(room, abort_up - pos)
                if room <= 0:
                    self.pump(sid, state)
                    continue
                end = pos + room >= len(body)
                conn.send_data(sid, body[pos:pos + room], end_stream=end)
                pos += room
                self.flush()
            while not state["ended"]:
                self.pump(sid, state)
                reply = state["reply"]
                if reply and abort_down is not None and reply.length >= abort_down and not state["ended"]:
                    self.abort(sid, rng)
            return state["reply"]
        except Aborted:
            raise
        except BaseException:
            self.drop()
            raise


# ---- the checks ---------------------------------------------------------------------------------


class Failure(Exception):
    pass


def expect(cond, text):
    if not cond:
        raise Failure(text)


def check_status(reply, *wanted):
    expect(reply is not None, "no answer")
    expect(reply.status in wanted, f"status {reply.status}, wanted {'/'.join(map(str, wanted))}")


class Client:
    def __init__(self, index, proto, args, tree, stats):
        self.index, self.proto, self.tree, self.stats, self.args = index, proto, tree, stats, args
        self.rng = random.Random(args.seed * 100003 + index)
        port = args.tls_port if proto.startswith("tls") else args.plain_port
        tls = proto.startswith("tls")
        self.http = H2Client(port, tls) if proto.endswith("h2") else H1Client(port, tls)
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        self.home = f"rw/c{index:03d}"
        self.own = {}  # own file name under home -> (size, sha256 object)
        self.dirs = [""]
        self.serial = 0

    def send(self, method, path, headers=(), body=None, keep=True, abort_up=None, abort_down=None):
        kwargs = {"rng": self.rng} if isinstance(self.http, H2Client) else {}
        return self.http.request(method, path, headers, body, keep, abort_up, abort_down, **kwargs)

    def new_name(self, suffix=".bin"):
        self.serial += 1
        folder = self.rng.choice(self.dirs)
        return (folder + "/" if folder else "") + f"n{self.serial:05d}{suffix}"

    def abort_now(self):
        return self.rng.random() * 100 < self.args.abort_percent

    def read_back(self, name):
        size, sha = self.own[name]
        reply = self.send("GET", url(f"{self.home}/{name}"), keep=False)
        check_status(reply, 200)
        expect(reply.length == size and reply.sha.hexdigest() == sha.hexdigest(),
               f"read back of {name}: {reply.length} bytes, wanted {size}, digest differs")
        return reply.length

    # Each operation returns (bytes down, bytes up).

    def op_download(self):
        name = self.rng.choice(self.tree.file_list)
        size, sha = self.tree.files[name]
        abort = size > 65536 and self.abort_now()
        reply = self.send("GET", url(name), keep=False, abort_down=self.rng.randint(1, size - 1) if abort else None)
        check_status(reply, 200)
        expect(reply.length == size, f"{name}: {reply.length} bytes, wanted {size}")
        expect(reply.sha.hexdigest() == sha, f"{name}: the bytes differ")
        return reply.length, 0

    def op_range(self):
        name = self.rng.choice([n for n in self.tree.file_list if self.tree.files[n][0] > 1])
        size = self.tree.files[name][0]
        start = self.rng.randrange(size)
        end = min(size - 1, start + self.rng.randint(0, 1 << 20))
        reply = self.send("GET", url(name), [("Range", f"bytes={start}-{end}")])
        check_status(reply, 206)
        expect(reply.header("content-range") == f"bytes {start}-{end}/{size}",
               f"{name} bytes={start}-{end}: Content-Range {reply.header('content-range')!r}")
        expect(reply.body == self.tree.read(name, start, end - start + 1), f"{name} bytes={start}-{end}: bytes differ")
        return reply.length, 0

    def op_multirange(self):
        name = self.rng.choice([n for n in self.tree.file_list if self.tree.files[n][0] > 64])
        size = self.tree.files[name][0]
        points = sorted(self.rng.sample(range(size), 2 * self.rng.randint(2, 4)))
        ranges = []
        for a, b in zip(points[::2], points[1::2]):
            if not ranges or a > ranges[-1][1] + 1:
                ranges.append((a, min(b, a + (256 << 10))))
        if len(ranges) < 2:
            return self.op_range()
        wanted = ",".join(f"{a}-{b}" for a, b in ranges)
        reply = self.send("GET", url(name), [("Range", "bytes=" + wanted)])
        check_status(reply, 206)
        ctype = reply.header("content-type")
        m = re.match(r"multipart/byteranges; boundary=(\S+)$", ctype)
        expect(m, f"{name} bytes={wanted}: content type {ctype!r}")
        boundary = m.group(1).encode()
        body, pos = reply.body, 0
        for a, b in ranges:
            head = b"--" + boundary + b"\r\n"
            expect(body.startswith(head, pos), f"{name} bytes={wanted}: part at {pos} does not start with the boundary")
            end_of_head = body.index(b"\r\n\r\n", pos) + 4
            part_head = body[pos:end_of_head].decode("latin-1")
            expect(f"Content-Range: bytes {a}-{b}/{size}" in part_head,
                   f"{name} bytes={wanted}: part head {part_head!r}")
            data = body[end_of_head:end_of_head + b - a + 1]
            expect(data == self.tree.read(name, a, b - a + 1), f"{name} bytes={wanted}: part {a}-{b} differs")
            pos = end_of_head + b - a + 1
            expect(body[pos:pos + 2] == b"\r\n", f"{name} bytes={wanted}: no line end after part {a}-{b}")
            pos += 2
        expect(body[pos:] == b"--" + boundary + b"--\r\n", f"{name} bytes={wanted}: bad closing boundary")
        return reply.length, 0

    def op_list_json(self):
        folder = self.rng.choice(self.tree.folder_list)
        reply = self.send("GET", url(folder + "/", "json"))
        check_status(reply, 200)
        data = json.loads(reply.body)
        names = {p["name"]: p["path_type"] == "Dir" for p in data["paths"]}
        expect(names == self.tree.children[folder],
               f"{folder}?json: {len(names)} entries, wanted {len(self.tree.children[folder])}")
        return reply.length, 0

    def op_list_page(self):
        folder = self.rng.choice(self.tree.folder_list)
        noscript = self.rng.random() < 0.5
        reply = self.send("GET", url(folder + "/"), [("User-Agent", "curl/8.0" if noscript else "Mozilla/5.0")])
        check_status(reply, 200)
        expect(reply.header("content-type").startswith("text/html"), f"{folder}/: {reply.header('content-type')!r}")
        if noscript and self.tree.children[folder]:
            name = self.rng.choice(sorted(self.tree.children[folder]))
            escaped = name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            expect(escaped.encode() in reply.body, f"{folder}/ (no script): {name!r} is not listed")
        return reply.length, 0

    def op_search(self):
        name = self.rng.choice(self.tree.file_list)
        token = os.path.basename(name)[:5]  # "f0123" or "item-"
        folder = "ro"
        reply = self.send("GET", url(folder + "/", "q=" + urllib.parse.quote(token) + "&json"))
        check_status(reply, 200)
        found = {p["name"] for p in json.loads(reply.body)["paths"]}
        wanted = name[len(folder) + 1:]
        expect(wanted in found, f"search {token!r}: {wanted!r} not found among {len(found)}")
        expect(all(token.lower() in os.path.basename(f.rstrip("/")).lower() for f in found),
               f"search {token!r}: an answer does not contain it")
        return reply.length, 0

    def op_hash(self):
        name = self.rng.choice(self.tree.file_list)
        reply = self.send("GET", url(name, "hash"))
        check_status(reply, 200)
        expect(reply.body.decode("ascii", "replace") == self.tree.files[name][1], f"{name}?hash: {reply.body[:70]!r}")
        return reply.length, 0

    def op_zip(self):
        folder = self.rng.choice(self.tree.zippable)
        reply = self.send("GET", url(folder + "/", "zip"))
        check_status(reply, 200)
        with zipfile.ZipFile(io.BytesIO(reply.body)) as z:
            files = {i.filename: i for i in z.infolist() if not i.filename.endswith("/")}
            expect(set(files) == self.tree.below[folder],
                   f"{folder}?zip: {len(files)} files, wanted {len(self.tree.below[folder])}")
            for member in files:
                data = z.read(member)
                expect(hashlib.sha256(data).hexdigest() == self.tree.files[f"{folder}/{member}"][1],
                       f"{folder}?zip: {member} differs")
        return reply.length, 0

    def random_body(self):
        r = self.rng.random()
        limit = self.args.max_upload_kib << 10
        size = 0 if r < 0.05 else self.rng.randint(1, min(limit, 64 << 10)) if r < 0.7 else self.rng.randint(1, limit)
        return self.rng.randbytes(size)

    def op_put_new(self):
        name = self.new_name()
        body = self.random_body()
        if len(body) > 65536 and self.abort_now():
            self.send("PUT", url(f"{self.home}/{name}"), body=body, abort_up=self.rng.randint(1, len(body) - 1))
        reply = self.send("PUT", url(f"{self.home}/{name}"), body=body)
        check_status(reply, 201)
        self.own[name] = (len(body), hashlib.sha256(body))
        return self.read_back(name), len(body)

    def own_file(self):
        return self.rng.choice(sorted(self.own)) if self.own else None

    def op_put_over(self):
        name = self.own_file()
        if not name:
            return self.op_put_new()
        body = self.random_body()
        reply = self.send("PUT", url(f"{self.home}/{name}"), body=body)
        check_status(reply, 201)
        self.own[name] = (len(body), hashlib.sha256(body))
        return self.read_back(name), len(body)

    def op_append(self):
        name = self.own_file()
        if not name:
            return self.op_put_new()
        body = self.random_body() or b"x"
        reply = self.send("PATCH", url(f"{self.home}/{name}"), [("X-Update-Range", "append")], body=body)
        check_status(reply, 204)
        size, sha = self.own[name]
        sha = sha.copy()
        sha.update(body)
        self.own[name] = (size + len(body), sha)
        return self.read_back(name), len(body)

    def op_mkcol(self):
        self.serial += 1
        folder = f"{self.rng.choice(self.dirs)}/d{self.serial:05d}".lstrip("/")
        reply = self.send("MKCOL", url(f"{self.home}/{folder}") + "/")
        check_status(reply, 201)
        self.dirs.append(folder)
        return 0, 0

    def op_propfind(self):
        if not self.own:
            return self.op_put_new()
        folder = self.rng.choice(self.dirs)
        path = f"{self.home}/{folder}".rstrip("/") + "/"
        reply = self.send("PROPFIND", url(path), [("Depth", "1")])
        check_status(reply, 207)
        hrefs = {urllib.parse.unquote(h) for h in re.findall(r"<D:href>([^<]*)</D:href>", reply.body.decode())}
        for name in self.own:
            if os.path.dirname(name) == folder:
                expect(f"/{self.home}/{name}" in hrefs, f"PROPFIND {path}: {name} missing")
        return reply.length, 0

    def op_copy(self):
        name = self.own_file()
        if not name:
            return self.op_put_new()
        target = self.new_name()
        reply = self.send("COPY", url(f"{self.home}/{name}"),
                          [("Destination", self.base + url(f"{self.home}/{target}"))])
        check_status(reply, 201, 204)
        size, sha = self.own[name]
        self.own[target] = (size, sha.copy())
        return self.read_back(target), 0

    def op_move(self):
        name = self.own_file()
        if not name:
            return self.op_put_new()
        target = self.new_name()
        reply = self.send("MOVE", url(f"{self.home}/{name}"),
                          [("Destination", self.base + url(f"{self.home}/{target}"))])
        check_status(reply, 201, 204)
        self.own[target] = self.own.pop(name)
        gone = self.send("GET", url(f"{self.home}/{name}"), keep=False)
        check_status(gone, 404)
        return self.read_back(target), 0

    def op_delete(self):
        name = self.own_file()
        if not name:
            return self.op_put_new()
        reply = self.send("DELETE", url(f"{self.home}/{name}"))
        check_status(reply, 200, 204)
        del self.own[name]
        gone = self.send("GET", url(f"{self.home}/{name}"), keep=False)
        check_status(gone, 404)
        return 0, 0

    OPS = {"download": 20, "range": 10, "multirange": 6, "list_json": 5, "list_page": 4, "search": 3,
           "hash": 4, "zip": 2, "put_new": 10, "put_over": 5, "append": 5, "mkcol": 2, "propfind": 4,
           "copy": 3, "move": 3, "delete": 4}

    def run(self, deadline):
        kinds = list(self.OPS)
        weights = [self.OPS[k] for k in kinds]
        while time.monotonic() < deadline:
            kind = self.rng.choices(kinds, weights)[0]
            if kind in ("put_over", "append", "copy", "move", "delete", "propfind") and not self.own:
                kind = "put_new"  # nothing of its own yet
            elif kind in ("put_new", "copy") and len(self.own) > 40:
                kind = "delete"  # keep each client's folder small
            try:
                down, up = getattr(self, "op_" + kind)()
                self.stats.add(self.proto, kind, down=down, up=up)
            except Aborted:
                self.stats.add(self.proto, kind, aborted=True)
            except Failure as e:
                self.stats.add(self.proto, kind, failure=str(e))
            except (OSError, ConnectionError, http.client.HTTPException, ValueError, KeyError) as e:
                self.stats.add(self.proto, kind, failure=f"{type(e).__name__}: {e}")
            except Exception as e:  # a fault of the HTTP/2 library's checks counts as a failure too
                self.stats.add(self.proto, kind, failure=f"{type(e).__name__}: {e}")
        self.http.drop()


class Stats:
    def __init__(self, failures_path):
        self.lock = threading.Lock()
        self.by_kind = collections.defaultdict(lambda: collections.Counter())
        self.failures = []
        self.failures_file = open(failures_path, "w") if failures_path else None

    def add(self, proto, kind, down=0, up=0, aborted=False, failure=None):
        with self.lock:
            c = self.by_kind[kind]
            c["requests"] += 1
            c["down"] += down
            c["up"] += up
            self.by_kind["proto " + proto]["requests"] += 1
            if aborted:
                c["aborted"] += 1
                self.by_kind["proto " + proto]["aborted"] += 1
            if failure:
                c["failed"] += 1
                self.by_kind["proto " + proto]["failed"] += 1
                line = f"{proto} {kind}: {failure}"
                self.failures.append(line)
                if self.failures_file:
                    print(line, file=self.failures_file, flush=True)
                if len(self.failures) <= 10:
                    print("FAILURE " + line, file=sys.stderr, flush=True)


def run_main(args):
    tree = Tree(args.root)
    stats = Stats(args.failures)
    protos = ["h1", "h2c", "tls-h1", "tls-h2"]
    clients = [Client(i, protos[i % 4], args, tree, stats) for i in range(args.connections)]
    deadline = time.monotonic() + args.duration
    threads = [threading.Thread(target=c.run, args=(deadline,), daemon=True) for c in clients]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, deadline - time.monotonic() + TIMEOUT * 2))
    stuck = sum(1 for t in threads if t.is_alive())
    elapsed = time.monotonic() - started
    line = "  {:<16} {:>9} {:>7} {:>8} {:>10} {:>10}"
    print(line.format("kind", "requests", "failed", "aborted", "MiB down", "MiB up"))
    total = collections.Counter()
    for kind in Client.OPS:
        c = stats.by_kind.get(kind, collections.Counter())
        total.update(c)
        print(line.format(kind, c["requests"], c["failed"], c["aborted"], f"{c['down'] / 2**20:.1f}",
                          f"{c['up'] / 2**20:.1f}"))
    print(line.format("all", total["requests"], total["failed"], total["aborted"], f"{total['down'] / 2**20:.1f}",
                      f"{total['up'] / 2**20:.1f}"))
    for proto in protos:
        c = stats.by_kind.get("proto " + proto, collections.Counter())
        print(line.format("  over " + proto, c["requests"], c["failed"], c["aborted"], "", ""))
    print(f"  {total['requests'] / elapsed:.0f} requests/s over {elapsed:.0f}s"
          + (f"; {stuck} clients still stuck in a request at the end" if stuck else ""))
    print(json.dumps({"requests": total["requests"], "failed": total["failed"] + stuck,
                      "aborted": total["aborted"], "down": total["down"], "up": total["up"]}))
    return 1 if total["failed"] or stuck else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["tree", "run"])
    p.add_argument("dir", nargs="?")
    p.add_argument("--large-mib", type=int, default=24)
    p.add_argument("--root")
    p.add_argument("--plain-port", type=int)
    p.add_argument("--tls-port", type=int)
    p.add_argument("--connections", type=int, default=256)
    p.add_argument("--duration", type=float, default=600)
    p.add_argument("--abort-percent", type=float, default=5)
    p.add_argument("--max-upload-kib", type=int, default=2048)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--failures")
    args = p.parse_args()
    if args.mode == "tree":
        print(make_tree(args.dir, args.large_mib))
        return 0
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 4 * args.connections + 256):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * args.connections + 256), hard))
    threading.stack_size(512 << 10)
    return run_main(args)


if __name__ == "__main__":
    sys.exit(main())
