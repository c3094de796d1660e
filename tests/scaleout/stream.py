#!/usr/bin/env python3
"""A stream of requests through the balancer while one replica stops, and what it left on disk.

Threads keep going until told to stop: downloads of a large file (each checked byte for byte),
small GETs (some on kept-alive connections, some on a new connection each), and PUTs of new files
of assorted sizes. The script that runs the replicas drives the phases through two files:

  stream.py writes "ready" to READY once every kind of request has been served WARM times;
  the caller stops a replica, then writes "stopped" to CONTROL;
  stream.py goes on until every kind has been served WARM times more, then stops and checks.

Checks, each printed as "ok: ..." or "FAIL: ...": no request failed that the balancer could send
again (GETs, and PUTs no larger than --replay-limit, which it holds whole); every upload that was
answered 2xx is on disk byte for byte; every other name in the upload folder is an upload whose
whole body got there (its answer lost on the way), never a part of one. Larger uploads that failed
are counted, not failed: the balancer cannot replay them, their clients send them again. Exits 1
when a check failed.
"""

import argparse
import hashlib
import http.client
import os
import sys
import threading
import time

CHUNK = 1 << 20


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.served = {}
        self.failed = {}
        self.failures = []  # the first few, for the report

    def ok(self, kind):
        with self.lock:
            self.served[kind] = self.served.get(kind, 0) + 1

    def fail(self, kind, what):
        with self.lock:
            self.failed[kind] = self.failed.get(kind, 0) + 1
            if len(self.failures) < 20:
                self.failures.append(f"{kind}: {what}")

    def count(self, kind):
        """Requests of |kind| (and of its larger variant) done so far."""
        with self.lock:
            return sum(self.served.get(k, 0) + self.failed.get(k, 0) for k in (kind, "large " + kind))


class Client:
    """One HTTP/1.1 connection to the balancer, opened again after a close or an error; with
    |fresh|, a new connection for every request."""

    def __init__(self, host, port, fresh=False):
        self.host, self.port, self.fresh = host, port, fresh
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        headers = dict(headers or {})
        if self.fresh:
            headers["Connection"] = "close"
        try:
            self.conn.request(method, path, body=body, headers=headers)
            return self.conn.getresponse()
        except Exception:
            self.close()
            raise

    def done(self, response):
        if self.fresh or response.will_close:
            self.close()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def download(client, tally, path, size, digest, stop):
    while not stop.is_set():
        try:
            r = client.request("GET", path)
            h = hashlib.sha256()
            got = 0
            while chunk := r.read(CHUNK):
                h.update(chunk)
                got += len(chunk)
            client.done(r)
            if r.status != 200 or got != size or h.hexdigest() != digest:
                tally.fail("download", f"GET {path}: status {r.status}, {got} of {size} bytes")
            else:
                tally.ok("download")
        except Exception as e:
            tally.fail("download", f"GET {path}: {e!r}")


def small_gets(client, tally, names, stop):
    i = 0
    while not stop.is_set():
        name = names[i % len(names)]
        i += 1
        path = "/pub/small/" + name
        try:
            r = client.request("GET", path)
            body = r.read()
            client.done(r)
            if r.status != 200 or body != small_content(name):
                tally.fail("small GET", f"GET {path}: status {r.status}, {len(body)} bytes")
            else:
                tally.ok("small GET")
        except Exception as e:
            tally.fail("small GET", f"GET {path}: {e!r}")


def small_content(name):
    return f"small file {name}\n".encode()


def uploads(client, tally, worker, sizes, replay_limit, record, stop):
    i = 0
    while not stop.is_set():
        size = sizes[i % len(sizes)]
        kind = "upload" if size <= replay_limit else "large upload"
        name = f"{worker}-{i}.bin"
        i += 1
        data = os.urandom(size)
        path = "/pub/up/" + name
        status = None
        try:
            r = client.request("PUT", path, body=data, headers={"Content-Type": "application/octet-stream"})
            r.read()
            client.done(r)
            status = r.status
            if 200 <= r.status < 300:
                tally.ok(kind)
            else:
                tally.fail(kind, f"PUT {path} ({size} bytes): status {r.status}")
        except Exception as e:
            tally.fail(kind, f"PUT {path} ({size} bytes): {e!r}")
        record.append((name, size, hashlib.sha256(data).hexdigest(), status))


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            h.update(chunk)
    return h.hexdigest()


def wait_for(predicate, deadline, what):
    while not predicate():
        if time.monotonic() > deadline:
            print(f"FAIL: gave up waiting for {what}")
            sys.exit(1)
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--root", required=True, help="the shared folder the replicas serve")
    p.add_argument("--ready", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--warm", type=int, default=20, help="requests of each kind before and after the stop")
    p.add_argument("--downloaders", type=int, default=1)
    p.add_argument("--getters", type=int, default=2)
    p.add_argument("--uploaders", type=int, default=2)
    p.add_argument("--upload-sizes", default="1,1000,8000,70000,700000")
    p.add_argument("--replay-limit", type=int, default=8192,
                   help="bytes of the largest upload the balancer holds whole, so it can send it again")
    p.add_argument("--time-limit", type=float, default=600, help="seconds before giving up")
    p.add_argument("--record", help="file to list every upload in: name, size, SHA-256, status (- for none)")
    a = p.parse_args()

    host = "127.0.0.1"
    large = os.path.join(a.root, "pub", "large.bin")
    large_size, large_digest = os.path.getsize(large), file_digest(large)
    names = sorted(os.listdir(os.path.join(a.root, "pub", "small")))
    sizes = [int(s) for s in a.upload_sizes.split(",")]
    deadline = time.monotonic() + a.time_limit

    tally = Tally()
    stop = threading.Event()
    records = []
    threads = []
    for i in range(a.downloaders):
        threads.append(threading.Thread(target=download, args=(Client(host, a.port), tally, "/pub/large.bin",
                                                                  large_size, large_digest, stop)))
    for i in range(a.getters):
        # Half on kept-alive connections, half on a new one each time: the balancer then both reuses
        # its connections to the replicas and opens new ones while one of them stops.
        threads.append(threading.Thread(target=small_gets, args=(Client(host, a.port, fresh=i % 2 == 1), tally,
                                                                    names, stop)))
    for i in range(a.uploaders):
        record = []
        records.append(record)
        threads.append(threading.Thread(target=uploads, args=(Client(host, a.port, fresh=i % 2 == 1), tally, i,
                                                                 sizes, a.replay_limit, record, stop)))
    for t in threads:
        t.start()

    kinds = (["download"] if a.downloaders else []) + (["small GET"] if a.getters else []) + \
            (["upload"] if a.uploaders else [])
    try:
        wait_for(lambda: all(tally.count(k) >= a.warm for k in kinds), deadline, "the first requests")
        with open(a.ready, "w") as f:
            f.write("ready\n")

        def stopped():
            try:
                with open(a.control) as f:
                    return "stopped" in f.read()
            except FileNotFoundError:
                return False
        wait_for(stopped, deadline, "the replica to stop")
        after = {k: tally.count(k) + a.warm for k in kinds}
        wait_for(lambda: all(tally.count(k) >= after[k] for k in kinds), deadline, "requests after the stop")
    finally:
        stop.set()
        for t in threads:
            t.join()

    failures = 0

    def check(good, text):
        nonlocal failures
        print(("ok: " if good else "FAIL: ") + text)
        failures += 0 if good else 1

    served = ", ".join(f"{n} {k}s" for k, n in sorted(tally.served.items()))
    print(f"stream: {served} served")
    failed = sum(tally.failed.values())
    print(f"failed requests: {failed}" + "".join(f", {n} {k}s" for k, n in sorted(tally.failed.items())))
    for line in tally.failures:
        print("  " + line)
    replayable = failed - tally.failed.get("large upload", 0)
    check(replayable == 0, f"no request failed that the balancer could send again ({replayable})")

    up = os.path.join(a.root, "pub", "up")
    on_disk = set(os.listdir(up)) if os.path.isdir(up) else set()
    lost, wrong, unanswered = [], [], 0
    known = {}
    for record in records:
        for name, size, digest, status in record:
            known[name] = (size, digest)
            path = os.path.join(up, name)
            answered = status is not None and 200 <= status < 300
            if name not in on_disk:
                if answered:
                    lost.append(name)
                continue
            if os.path.getsize(path) != size or file_digest(path) != digest:
                wrong.append(name)
            elif not answered:
                unanswered += 1
    stray = sorted(n for n in on_disk if n not in known)
    uploaded = sum(1 for r in records for x in r if x[3] is not None and 200 <= x[3] < 300)
    check(not lost, f"every upload answered 2xx is on disk ({uploaded}): " + (", ".join(lost[:10]) or "none lost"))
    check(not wrong, "every uploaded file holds exactly what was sent: " + (", ".join(wrong[:10]) or "all do"))
    check(not stray, "nothing else in the upload folder (no work file, no part of an upload): " +
          (", ".join(stray[:10]) or "nothing"))
    if unanswered:
        print(f"note: {unanswered} uploads got there whole though their answer was lost")
    if a.record:
        with open(a.record, "w") as f:
            for record in records:
                for name, size, digest, status in record:
                    f.write(f"{name} {size} {digest} {status if status is not None else '-'}\n")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
