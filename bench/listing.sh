#!/usr/bin/env bash
# Listing and search throughput against peers, run by hand:
#   - a 1,000-file folder as the HTML page, ?json and ?noscript, against nginx's autoindex
#     (wrk -t1 -c16, server on CPU 0, client on CPU 1);
#   - search of a 100,000-entry tree against `find -iname` over the same tree (hyperfine; both
#     walks on CPU 0, the HTTP client on CPU 1).
# Environment: DURATION (wrk seconds, default 10), RUNS (hyperfine runs, default 20),
# TOVU_PORT / NGINX_PORT (defaults 18081 / 18082), BUILD_DIR (default build-bench).
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION=${DURATION:-10}
RUNS=${RUNS:-20}
TOVU_PORT=${TOVU_PORT:-18081}
NGINX_PORT=${NGINX_PORT:-18082}
BUILD_DIR=${BUILD_DIR:-build-bench}

scripts/install-deps.sh nginx-light wrk hyperfine python3

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVU_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tovu >/dev/null
TOVU_BIN=$(realpath "$BUILD_DIR")/tovu

WORK=$(mktemp -d /tmp/tovu-bench-listing.XXXXXX)
chmod 755 "$WORK"  # nginx workers read the tree as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "Building the fixtures in $WORK ..."
mkdir -p "$WORK/root/files1000" "$WORK/tmp"
(cd "$WORK/root/files1000" && seq -f "document-%g.txt" 1 1000 | xargs touch)
# 100 x 10 folders of 99 files: 100,000 entries with the folders; every hundredth file matches.
python3 - "$WORK/root/tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for d in range(100):
    for s in range(10):
        folder = os.path.join(root, f"d{d:02d}", f"s{s}")
        os.makedirs(folder)
        for _ in range(99):
            name = f"Report-{n}.PDF" if n % 100 == 0 else f"file-{n}.txt"
            open(os.path.join(folder, name), "w").close()
            n += 1
PY
chmod -R a+rX "$WORK/root"

cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/root;
    autoindex on;
  }
}
CONF

taskset -c 0 nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!)
taskset -c 0 "$TOVU_BIN" "$WORK/root" -b 127.0.0.1 -p "$TOVU_PORT" --allow-search --log-format "" >"$WORK/tovu.out" 2>&1 &
tovu_pid=$!
pids+=($tovu_pid)

wait_for() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:$NGINX_PORT/"
wait_for "http://127.0.0.1:$TOVU_PORT/"

# Requests per second of one URL.
rps() {
  taskset -c 1 wrk -t1 -c16 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo
echo "Listing a 1,000-file folder (wrk -t1 -c16 -d${DURATION}s, req/s):"
nginx_rps=$(rps "http://127.0.0.1:$NGINX_PORT/files1000/")
page_rps=$(rps "http://127.0.0.1:$TOVU_PORT/files1000/")
json_rps=$(rps "http://127.0.0.1:$TOVU_PORT/files1000/?json")
noscript_rps=$(rps "http://127.0.0.1:$TOVU_PORT/files1000/?noscript")
printf '  %-28s %10s\n' "nginx autoindex" "$nginx_rps" "tovu page" "$page_rps" "tovu ?json" "$json_rps" \
  "tovu ?noscript" "$noscript_rps"
awk -v a="$page_rps" -v b="$nginx_rps" 'BEGIN { printf "  page / nginx: %.2fx\n", a / b }'

echo
echo "Searching a 100,000-entry tree for \"report\" (990 matches):"
matches=$(curl -s "http://127.0.0.1:$TOVU_PORT/tree/?q=report&simple" | wc -l)
expected=$(find "$WORK/root/tree" -iname '*report*' | wc -l)
echo "  tovu found $matches, find found $expected"
taskset -c 1 hyperfine -N -w 3 -r "$RUNS" \
  -n "tovu ?q=report&simple" "curl -s -o /dev/null http://127.0.0.1:$TOVU_PORT/tree/?q=report&simple" \
  -n "tovu ?q=report (page)" "curl -s -o /dev/null http://127.0.0.1:$TOVU_PORT/tree/?q=report" \
  -n "find -iname" "taskset -c 0 find $WORK/root/tree -iname *report*"

# Wall times above include waiting for a busy CPU; processor time spent per search is steadier.
echo
echo "Processor time per search (user + system, mean of $RUNS):"
ticks() { awk '{print $14 + $15}' "/proc/$tovu_pid/stat"; }
before=$(ticks)
for _ in $(seq 1 "$RUNS"); do
  taskset -c 1 curl -s -o /dev/null "http://127.0.0.1:$TOVU_PORT/tree/?q=report&simple"
done
after=$(ticks)
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$RUNS" \
  'BEGIN { printf "  %-28s %7.1f ms\n", "tovu ?q=report&simple", t * 1000 / hz / n }'
python3 - "$WORK/root/tree" "$RUNS" <<'PY'
import resource, subprocess, sys
tree, runs = sys.argv[1], int(sys.argv[2])
for _ in range(runs):
    subprocess.run(["taskset", "-c", "0", "find", tree, "-iname", "*report*"], stdout=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"  {'find -iname':<28} {(u.ru_utime + u.ru_stime) * 1000 / runs:7.1f} ms")
PY
