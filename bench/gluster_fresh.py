#!/usr/bin/env python3
"""Freshness rounds against two replicas that serve two mounts of one network file system.

Each round, straight to the replicas (no balancer between):

  replace  PUT a new version of one file through replica A, then through replica B at once: a GET,
           a Range GET, a HEAD and a ?hash;
  delete   PUT a new file through A, GET it through B (so B's mount holds it), DELETE it through A,
           then GET it through B again.

Every version has its own size, so a HEAD's length tells which one it describes. A 200 or 206 must
be one whole version, byte for byte (its range); what B's mount still caches may be an earlier one,
and is counted as such. Anything else (parts of two versions, a body that is no version at all) is
a failure, and so is a 500 or a request that got no answer. Prints a table of what each request
got, then one line "totals ..." for the calling script; exits 1 on a failure.
"""

import argparse
import hashlib
import http.client
import random
import sys
from collections import Counter, defaultdict

RANGE = (1000, 2999)  # inclusive; every version is larger


class Replica:
    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body), or (None, {}, error text) when no answer came."""
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                if r.will_close:
                    self.close()
                return r.status, {k.lower(): v for k, v in r.getheaders()}, data
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine) as e:
                # A kept-alive connection the server closed between two requests: once more on a
                # new one; a second failure is the server's.
                self.close()
                if attempt == 2:
                    return None, {}, repr(e)
            except OSError as e:
                self.close()
                return None, {}, repr(e)
        return None, {}, "unreachable"

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--a", type=int, required=True, help="port of replica A (the writer)")
    p.add_argument("--b", type=int, required=True, help="port of replica B (the reader)")
    p.add_argument("--rounds", type=int, default=200)
    p.add_argument("--folder", default="/pub/fresh")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()

    rng = random.Random(a.seed)
    A, B = Replica(a.a), Replica(a.b)
    counts = defaultdict(Counter)  # what -> outcome -> count
    statuses = Counter()
    failures = []

    def fail(text):
        if len(failures) < 20:
            failures.append(text)
        counts["failures"]["total"] += 1

    versions = []  # every version of the replaced file so far: bytes
    by_digest = {}  # sha256 hex -> version index
    by_size = {}
    replaced = a.folder + "/replace.bin"

    def which(body, cut=None):
        """Index of the version |body| is (or whose range |cut| it is), or None."""
        if cut is None:
            return by_digest.get(hashlib.sha256(body).hexdigest())
        for i in range(len(versions) - 1, -1, -1):
            if versions[i][cut[0]:cut[1] + 1] == body:
                return i
        return None

    def age(i, current):
        if i is None:
            return "mixed or unknown"
        if i == current:
            return "new"
        return "previous" if i == current - 1 else "older"

    def note(what, status, outcome=None, error=None):
        statuses[status if status is not None else "no answer"] += 1
        key = str(status) if status is not None else "no answer"
        if outcome:
            key += " " + outcome
        counts[what][key] += 1
        if status is None:
            fail(f"{what}: no answer ({error})")
        elif status >= 500 and status != 503:
            fail(f"{what}: status {status}")
        elif outcome == "mixed or unknown":
            fail(f"{what}: a body that is no whole version")

    for k in range(a.rounds):
        # replace
        size = 4096 + (k * 7919) % 126976  # distinct for every round
        data = rng.randbytes(size)
        status, _, body = A.request("PUT", replaced, body=data)
        note("PUT on A", status, error=body)
        if status is not None and 200 <= status < 300:
            versions.append(data)
            by_digest[hashlib.sha256(data).hexdigest()] = len(versions) - 1
            by_size[size] = len(versions) - 1
        current = len(versions) - 1

        status, _, body = B.request("GET", replaced)
        note("GET on B", status, age(which(body), current) if status == 200 else None, body)
        status, _, body = B.request("GET", replaced, headers={"Range": f"bytes={RANGE[0]}-{RANGE[1]}"})
        outcome = None
        if status == 206:
            outcome = age(which(body, RANGE), current)
        elif status == 200:
            outcome = age(which(body), current)
        note("Range GET on B", status, outcome, body)
        status, headers, body = B.request("HEAD", replaced)
        outcome = None
        if status == 200:
            length = headers.get("content-length")
            outcome = age(by_size.get(int(length)) if length and length.isdigit() else None, current)
        note("HEAD on B", status, outcome, body)
        status, _, body = B.request("GET", replaced + "?hash")
        outcome = None
        if status == 200:
            outcome = age(by_digest.get(body.strip().decode("ascii", "replace")), current)
        note("?hash on B", status, outcome, body)

        # delete
        gone = f"{a.folder}/gone-{k}.bin"
        data = rng.randbytes(2048 + k)
        status, _, body = A.request("PUT", gone, body=data)
        note("PUT on A", status, error=body)
        status, _, body = B.request("GET", gone)
        note("GET on B before DELETE", status, None if status != 200 else "whole" if body == data else
             "mixed or unknown", body)
        status, _, body = A.request("DELETE", gone)
        note("DELETE on A", status, error=body)
        status, _, body = B.request("GET", gone)
        note("GET on B after DELETE", status, None if status != 200 else "old, whole" if body == data else
             "mixed or unknown", body)

    order = ["PUT on A", "GET on B", "Range GET on B", "HEAD on B", "?hash on B", "GET on B before DELETE",
             "DELETE on A", "GET on B after DELETE"]
    for what in order:
        print(f"  {what:24} " + ", ".join(f"{n} {k}" for k, n in sorted(counts[what].items())))
    for line in failures:
        print("  FAIL: " + line)
    mixed = sum(n for c in counts.values() for k, n in c.items() if k.endswith("mixed or unknown"))
    no_answer = statuses.get("no answer", 0)
    fives = sum(n for s, n in statuses.items() if isinstance(s, int) and s >= 500 and s != 503)
    print(f"totals requests={sum(statuses.values())} 500={statuses.get(500, 0)} other5xx={fives - statuses.get(500, 0)}"
          f" 503={statuses.get(503, 0)} 404={statuses.get(404, 0)} mixed={mixed} no_answer={no_answer}"
          f" failures={counts['failures']['total']}")
    sys.exit(1 if counts["failures"]["total"] else 0)


if __name__ == "__main__":
    main()
