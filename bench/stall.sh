#!/usr/bin/env bash
# A client that stops reading a large download keeps the server's memory flat. For each case a
# fresh tovu (release build) serves a SIZE_MIB file; after a warm-up request its resident memory
# is measured, then COUNT clients each start the download, read the head and 64 KiB of the body,
# and stop reading with the connection left open (4 KiB receive buffers). After STALL_SECONDS the
# memory is measured again, and a health request must still be answered. Cases: HTTP/1.1; HTTP/2
# cleartext with open flow-control windows (only TCP holds the server back) and with the
# 65,535-byte default window left to run out; 1 and 20 clients; the same over HTTPS.
#
#   bench/stall.sh                          # SIZE_MIB=1024 STALL_SECONDS=5 LIMIT_KIB=4096
#   SIZE_MIB=64 STALL_SECONDS=2 bench/stall.sh
#
# Prints the growth per case in KiB and exits non-zero if the growth for one stalled client, or the
# growth while the downloads were stuck, reaches LIMIT_KIB, or the server stops answering. With
# many clients the per-client figure is what counts: each connection has its own fixed buffers. Outputs land in bench/out/stall-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init stall

size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
stall_seconds=$(seconds "${STALL_SECONDS:-5}")
limit_kib=$(positive "${LIMIT_KIB:-4096}" LIMIT_KIB)

bench_deps openssl python3
bench_build
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$work/www" "$work/tls"
# Sparse: what is measured is the server's memory, not the disk.
truncate -s $((size_mib * 1024 * 1024)) "$work/www/big.bin"
printf 'hello\n' >"$work/www/small.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>"$out/openssl.err"

status=0
results=()
line() { printf '  %-34s %8s %8s %8s %8s %10s %9s  %s\n' "$@"; }

# stall LABEL tls|plain COUNT STALL_CLIENT_OPTION...
stall() {
  local label=$1 scheme=$2 count=$3 name
  shift 3
  name=tovu-${label//[^a-z0-9]/-}
  local tls_opts=() curl_opts=() base
  if [[ $scheme == tls ]]; then
    tls_opts=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
    curl_opts=(--cacert "$work/tls/cert.pem")
  fi
  tovu_start "$name" --log-format "" "${tls_opts[@]}" "$work/www"
  [[ $scheme == tls ]] && base=https://127.0.0.1:$port || base=http://127.0.0.1:$port
  wait_ready "$name" "$base/__tovu__/health" "" "${curl_opts[@]}"
  # Warm-up: a small download over each protocol, so first-use allocations are not counted.
  curl -s -o /dev/null "${curl_opts[@]}" --http1.1 "$base/small.txt"
  if [[ $scheme == tls ]]; then
    curl -s -o /dev/null "${curl_opts[@]}" --http2 "$base/small.txt"
  else
    curl -s -o /dev/null --http2-prior-knowledge "$base/small.txt"
  fi
  sleep 0.5
  local before during after served=yes
  before=$(rss_kib "$server_pid")

  rm -f "$work/stall.in"
  mkfifo "$work/stall.in"
  python3 bench/stall_client.py "$port" /big.bin --count "$count" "$@" \
    <"$work/stall.in" >"$out/$name-client.out" 2>"$out/$name-client.err" &
  local client=$!
  pids+=("$client")
  exec 3>"$work/stall.in"  # the client holds its connections until this closes
  if ! wait_for_ready_line "$out/$name-client.out" "$client"; then
    echo "$label: the stalled clients did not start:" >&2
    cat "$out/$name-client.err" >&2
    exec 3>&-
    server_stop
    status=1
    results+=("$(line "$label" "$before" - - - - - "CLIENT FAILED")")
    return
  fi
  during=$(rss_kib "$server_pid")
  sleep "$stall_seconds"
  after=$(rss_kib "$server_pid")
  # Others are still served while the downloads are stuck.
  curl -s --max-time 5 -o /dev/null "${curl_opts[@]}" "$base/__tovu__/health" || served=no
  exec 3>&-
  wait "$client" 2>/dev/null || true
  server_stop
  local growth=$((after - before)) verdict=ok
  if ((growth / count >= limit_kib || after - during >= limit_kib)); then verdict="GREW"; status=1; fi
  if [[ $served == no ]]; then verdict+=", health request unanswered"; status=1; fi
  results+=("$(line "$label" "$before" "$during" "$after" "$growth" $((growth / count)) \
    $((after - during)) "$verdict")")
  echo "${results[-1]}" >&2
}

stall "HTTP/1.1, 1 client" plain 1 --proto h1
stall "HTTP/1.1, 20 clients" plain 20 --proto h1
stall "h2c, 1 client" plain 1 --proto h2
stall "h2c, 20 clients" plain 20 --proto h2
stall "h2c, window run out, 1 client" plain 1 --proto h2 --window default
stall "h2c, window run out, 20 clients" plain 20 --proto h2 --window default
stall "HTTPS h1, 1 client" tls 1 --proto h1 --tls
stall "HTTPS h1, 20 clients" tls 20 --proto h1 --tls
stall "HTTPS h2, 1 client" tls 1 --proto h2 --tls
stall "HTTPS h2, 20 clients" tls 20 --proto h2 --tls

{
  echo
  echo "tovu resident memory (KiB) with stalled $size_mib MiB downloads, ${stall_seconds}s after" \
    "they stopped reading; limit $limit_kib KiB"
  line case before stalled after growth per-client in-stall ""
  printf '%s\n' "${results[@]}"
  echo "growth: after - before; per-client: growth / clients; in-stall: after - stalled, the change"
  echo "while the downloads were stuck (near 0 when the server buffers a bounded amount per stream)"
  if [[ $status -eq 0 ]]; then echo "memory stayed flat"; else echo "FAILED: see above and $out"; fi
} | tee "$out/summary.txt"
exit "$status"
