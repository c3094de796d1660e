#!/usr/bin/env bash
# The built-in page in headless Chromium (Playwright's library from the browser tests' lock file,
# Debian's browser) against the release build; server on CPU 0, browser and curl on CPU 1:
#   - a folder of ENTRIES files: from navigation until the last row is drawn and the main thread
#     is free to answer a click, the same after a click on the Name sort link and after a search
#     matching every entry (the server sorts and searches, the page only renders; target under
#     1 s each), and a click on the last row's delete button until its question;
#   - one SIZE_MIB upload of random bytes through the page's uploader (the request as timed by
#     the browser) against `curl -T` of the same file to the same server (target: the page at
#     least 0.8 of curl's speed), and against one bare XMLHttpRequest of the same File from the
#     page with none of its code (the most this browser's upload path gives); every stored file
#     is compared with the source;
#   - FILES small files dropped onto the page at once as one folder, through the browser's own
#     drag and drop: the time until every upload shows its tick, and the longest gap between the
#     ticks of a 10 ms timer in the page meanwhile (how long the page stopped answering); every
#     file is checked on arrival.
# The cases take turns over ROUNDS rounds and the table shows medians.
#
#   bench/page.sh                                        # ENTRIES=10000 SIZE_MIB=1024 FILES=1000 ROUNDS=5
#   ENTRIES=300 SIZE_MIB=16 FILES=20 ROUNDS=1 bench/page.sh   # a quick check that it runs
#
# Environment: ENTRIES, SIZE_MIB, FILES, ROUNDS, SKIP_BUILD=1, BUILD_DIR. tovu runs with -A and no
# access log. The upload source stays in bench/out/page/ between runs; raw outputs go to
# bench/out/page-<time>/. Exits non-zero when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init page

entries=$(positive "${ENTRIES:-10000}" ENTRIES)
size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
files=$(positive "${FILES:-1000}" FILES)
rounds=$(positive "${ROUNDS:-5}" ROUNDS)

bench_deps curl python3 nodejs npm chromium
bench_build
if [[ ! -d tests/browser/node_modules || tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund && touch node_modules)
fi

# ---- what is listed, uploaded and dropped -------------------------------------------------------

root=$work/root
mkdir -p "$root/up"
python3 - "$root/big" "$entries" "$work/drop/batch" "$files" <<'PY'
import os, random, sys
big, entries, drop, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
os.makedirs(big)
for i in range(entries):
    with open(os.path.join(big, f"entry-{i:05d}.txt"), "w") as f:
        f.write(f"{i}\n" * (i % 50))
# Small files of different sizes, some empty, with bytes no layer can compress or skip.
rng = random.Random(1)
os.makedirs(drop)
for i in range(files):
    with open(os.path.join(drop, f"file-{i:04d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.choice([0, 1, 100, 1000, 4096, 20000])))
PY

source_dir=$PWD/bench/out/page
mkdir -p "$source_dir"
big=$source_dir/source-$size_mib.bin
if [[ ! -f $big || $(stat -c %s "$big") -ne $((size_mib * 1024 * 1024)) ]]; then
  echo "Writing $size_mib MiB of random bytes to $big ..." >&2
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$big"
fi
cat "$big" >/dev/null  # into the page cache, so the disk does not pace either client

# ---- run --------------------------------------------------------------------------------------

tovu_start tovu -A --log-format '' "$root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"

echo "$entries entries, $size_mib MiB upload, $files dropped files, $rounds rounds:" >&2
taskset -c "$client_cpu" node bench/page_client.js "http://127.0.0.1:$port" "$root" "$entries" \
  "$big" "$work/drop/batch" "$rounds" "$out"
