#!/usr/bin/env bash
# Heap allocations per request on the paths that should make none once warm: a 1 KiB download, a
# small range of it, and a listing of a 1,000-file folder (which copies its kept entries), over
# HTTP/1.1, and the 1 KiB download over h2c with ten streams at a time. A small preloaded library
# (bench/alloc_count.c) counts every malloc, calloc, realloc and aligned allocation in the release
# binary; COUNT requests of each kind are sent on one connection after a warm-up, and the table
# shows the allocations they added, per request. Then the 1 KiB download from many clients at
# once (wrk with each of CONNECTIONS, h2load -c16 -m10, each for SECONDS_EACH): what a busy server
# allocates per request, the new connections' own allocations spread over their requests.
#
#   bench/allocations.sh               # COUNT=2000 CONNECTIONS="16 256 1024" SECONDS_EACH=2
#
# Outputs land in bench/out/allocations-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init allocations

count=$(positive "${COUNT:-2000}" COUNT)
crowds=${CONNECTIONS:-16 256 1024}
seconds=$(seconds "${SECONDS_EACH:-2}")
bench_deps gcc curl nghttp2-client wrk
# wrk needs a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
bench_build

gcc -O2 -shared -fPIC -o "$work/alloc_count.so" bench/alloc_count.c

www=$work/www
mkdir -p "$www/many"
head -c 1024 /dev/urandom >"$www/small.bin"
for i in $(seq 1 1000); do : >"$www/many/file-$i.txt"; done
# Files changed in the last seconds are not kept; date these back and let their change times age.
touch -d '1 hour ago' "$www/small.bin"
sleep 2.5

port=$(free_port)
LD_PRELOAD=$work/alloc_count.so server_start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-format '' "$www"
pid=${pid_of[tovu]}
wait_ready tovu "http://127.0.0.1:$port/small.bin"

# allocations_so_far: what the counter says now.
allocations_so_far() {
  local before
  before=$(grep -c '^allocations ' "$out/tovu.err" || true)
  kill -USR2 "$pid"
  for _ in $(seq 50); do
    [[ $(grep -c '^allocations ' "$out/tovu.err" || true) -gt $before ]] && break
    sleep 0.1
  done
  grep '^allocations ' "$out/tovu.err" | tail -n1 | cut -d' ' -f2
}

# per_request LABEL URL [CURL_OPTION...]: COUNT requests on one connection, after two to warm up.
per_request() {
  local label=$1 url=$2 urls=() before after
  shift 2
  curl -sf "$@" "$url" "$url" >/dev/null
  for _ in $(seq "$count"); do urls+=("$url"); done
  before=$(allocations_so_far)
  curl -sf "$@" "${urls[@]}" >/dev/null
  after=$(allocations_so_far)
  printf '  %-32s %10s %14s\n' "$label" "$((after - before))" \
    "$(awk -v a="$((after - before))" -v n="$count" 'BEGIN { printf "%.2f", a / n }')"
}

# per_request_h2 LABEL URL: COUNT requests on one h2c connection, ten streams at a time, after a
# connection of warm-up. The new connection's own allocations count too, spread over COUNT.
per_request_h2() {
  local label=$1 url=$2 before after
  h2load -n 100 -c1 -m10 "$url" >/dev/null
  before=$(allocations_so_far)
  h2load -n "$count" -c1 -m10 "$url" >"$out/h2load.txt" 2>&1
  after=$(allocations_so_far)
  grep -q "$count succeeded" "$out/h2load.txt" || echo "warning: $label had failures" >&2
  printf '  %-32s %10s %14s\n' "$label" "$((after - before))" \
    "$(awk -v a="$((after - before))" -v n="$count" 'BEGIN { printf "%.2f", a / n }')"
}

# per_request_crowd LABEL REQUESTS_FROM COMMAND...: runs COMMAND (a load generator whose report
# REQUESTS_FROM, an awk program, reads the count of requests from).
per_request_crowd() {
  local label=$1 program=$2 before after requests
  shift 2
  before=$(allocations_so_far)
  "$@" >"$out/crowd.txt" 2>&1
  after=$(allocations_so_far)
  requests=$(awk "$program" "$out/crowd.txt")
  [[ ${requests:-0} -gt 0 ]] || { echo "warning: $label made no requests" >&2; cat "$out/crowd.txt" >&2; return 0; }
  printf '  %-32s %10s %14s\n' "$label" "$((after - before))" \
    "$(awk -v a="$((after - before))" -v n="$requests" 'BEGIN { printf "%.2f", a / n }')"
}

echo "Heap allocations added by $count keep-alive requests on one connection (after a warm-up):"
printf '  %-32s %10s %14s\n' request allocations "per request"
per_request "1 KiB file" "http://127.0.0.1:$port/small.bin"
per_request "bytes=1-4 of it" "http://127.0.0.1:$port/small.bin" -H 'Range: bytes=1-4'
per_request "1,000-file listing (?json)" "http://127.0.0.1:$port/many/?json"
per_request_h2 "1 KiB file, h2c -m10" "http://127.0.0.1:$port/small.bin"
echo "The 1 KiB file from many clients at once, ${seconds}s each:"
for crowd in $crowds; do
  per_request_crowd "wrk -c$crowd" '/requests in/ { print $1 }' \
    wrk -t1 -c"$crowd" -d"${seconds}s" "http://127.0.0.1:$port/small.bin"
done
per_request_crowd "h2load -c16 -m10" '/^requests:/ { print $8 }' \
  h2load -c16 -m10 -D"$seconds" "http://127.0.0.1:$port/small.bin"
echo "raw outputs: $out"
