#!/usr/bin/env bash
# System calls per request on the small-download paths, a count that does not depend on how busy
# the machine is: COUNT requests of each kind go to a warm server while strace counts the calls of
# all its threads (strace -c -f, attached after the warm-up, detached after the requests).
#   - a 1 KiB file and a 4-byte range of it, HTTP/1.1 keep-alive on one connection (curl);
#   - the 1 KiB file over h2c, one connection with ten streams at a time, and sixteen connections
#     with ten streams each (h2load).
# The tables list the calls per request by name, and the total.
#
#   bench/syscalls.sh            # COUNT=5000
#
# strace output lands in bench/out/syscalls-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init syscalls

count=$(positive "${COUNT:-5000}" COUNT)
bench_deps curl strace nghttp2-client
bench_build

www=$work/www
mkdir -p "$www"
head -c 1024 /dev/urandom >"$www/small.bin"
# Files changed in the last seconds are not kept; date it back and let its change time age.
touch -d '1 hour ago' "$www/small.bin"
sleep 2.5

tovu_start tovu --log-format '' "$www"
pid=${pid_of[tovu]}
url=http://127.0.0.1:$port/small.bin
wait_ready tovu "$url"

# counted LABEL COMMAND...: runs COMMAND (the requests) with strace attached to the server.
counted() {
  local label=$1 tracer
  shift
  strace -c -f -p "$pid" -o "$out/$label.txt" 2>"$out/$label.err" &
  tracer=$!
  # Attached once strace has announced every thread.
  for _ in $(seq 50); do
    [[ $(grep -c 'attached' "$out/$label.err" 2>/dev/null || true) -ge 1 ]] && break
    sleep 0.1
  done
  sleep 0.5
  "$@" >/dev/null
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "$label: system calls per request (of $count)"
  awk -v n="$count" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { printf "  %-20s %8.3f\n", $NF, $4 / n }
    $NF == "total" { printf "  %-20s %8.3f\n", "total", $4 / n }' "$out/$label.txt"
}

h1_urls() {
  local urls=()
  for _ in $(seq "$count"); do urls+=("$url"); done
  curl -sf "$@" "${urls[@]}"
}

# Warm the kept facts and the connections' paths first.
curl -sf "$url" "$url" >/dev/null
h2load -n 200 -c1 -m10 "$url" >/dev/null

{
  counted h1-file h1_urls
  counted h1-range h1_urls -H 'Range: bytes=1-4'
  counted h2c-c1-m10 h2load -n "$count" -c1 -m10 "$url"
  counted h2c-c16-m10 h2load -n "$count" -c16 -m10 "$url"
  echo "strace reports: $out"
} | tee "$out/summary.txt"
