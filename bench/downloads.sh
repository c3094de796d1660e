#!/usr/bin/env bash
# Downloads against nginx (sendfile on) and lighttpd serving the same files: small-file requests
# per second, one large single-stream download, and single-range requests per second.
# The server runs on CPU 0 and the client on CPU 1. Run by hand: bench/downloads.sh
# Environment: DURATION (wrk seconds, default 10), CONNECTIONS (default 64), BIG_MIB (default 1024),
# ROUNDS (large-download repetitions, best kept; default 5), SKIP_BUILD=1 to use an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-5}
SERVER_CPU=0
CLIENT_CPU=1

scripts/install-deps.sh nginx-light lighttpd wrk
[[ -n "${SKIP_BUILD:-}" ]] || make release
TOVU=$PWD/build/release/tovu

OUT=$PWD/bench/out/downloads
WWW=$OUT/www
mkdir -p "$WWW" "$OUT/nginx" "$OUT/lighttpd"
# Text, so every request also goes through the content-type and charset checks.
[[ -f $WWW/small.txt ]] || head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$WWW/small.txt"
[[ -f $WWW/medium.bin ]] || head -c 65536 /dev/urandom >"$WWW/medium.bin"
if [[ ! -f $WWW/big.bin || $(stat -c %s "$WWW/big.bin") -ne $((BIG_MIB * 1024 * 1024)) ]]; then
  head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$WWW/big.bin"
fi
cat "$WWW"/* >/dev/null  # warm the page cache

cat >"$OUT/range.lua" <<'EOF'
wrk.headers["Range"] = "bytes=1000-2000"
EOF

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

wait_ready() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/small.txt" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

start_tovu() {
  taskset -c $SERVER_CPU "$TOVU" -b 127.0.0.1 -p "$1" --log-format '' "$WWW" >"$OUT/tovu.log" 2>&1 &
  server_pid=$!
}

start_nginx() {
  cat >"$OUT/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $OUT/nginx/nginx.pid;
error_log $OUT/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path $OUT/nginx/body;
  proxy_temp_path $OUT/nginx/proxy;
  fastcgi_temp_path $OUT/nginx/fastcgi;
  uwsgi_temp_path $OUT/nginx/uwsgi;
  scgi_temp_path $OUT/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$1;
    root $WWW;
  }
}
EOF
  taskset -c $SERVER_CPU nginx -c "$OUT/nginx/nginx.conf" -p "$OUT/nginx" >"$OUT/nginx/stdout.log" 2>&1 &
  server_pid=$!
}

start_lighttpd() {
  cat >"$OUT/lighttpd/lighttpd.conf" <<EOF
server.document-root = "$WWW"
server.bind = "127.0.0.1"
server.port = $1
server.errorlog = "$OUT/lighttpd/error.log"
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 60
server.max-fds = 4096
mimetype.assign = (".txt" => "text/plain", ".bin" => "application/octet-stream")
EOF
  taskset -c $SERVER_CPU lighttpd -D -f "$OUT/lighttpd/lighttpd.conf" >"$OUT/lighttpd/stdout.log" 2>&1 &
  server_pid=$!
}

# CPU time (user + system, all threads) the server has used, in clock ticks.
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
TICK=$(getconf CLK_TCK)

# Prints "<req/s> <server CPU microseconds per request>". On a shared machine the second figure is
# the steadier one: requests per second also measure how much of CPU 0 the server was given.
wrk_rps() {  # port path [extra wrk args]
  local port=$1 path=$2 before out
  shift 2
  before=$(server_ticks)
  out=$(taskset -c $CLIENT_CPU wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "$@" "http://127.0.0.1:$port$path")
  awk -v ticks=$(($(server_ticks) - before)) -v hz="$TICK" '
    /Requests\/sec/ {rps = $2} /requests in/ {n = $1}
    END {printf "%s %.1f\n", rps, ticks / hz * 1e6 / n}' <<<"$out"
}

best_download() {  # port: best of ROUNDS single-stream downloads, in MiB/s
  local port=$1 best=0 speed
  for _ in $(seq "$ROUNDS"); do
    speed=$(taskset -c $CLIENT_CPU curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$port/big.bin")
    best=$(awk -v a="$best" -v b="$speed" 'BEGIN {print (b > a ? b : a)}')
  done
  awk -v b="$best" 'BEGIN {printf "%.0f", b / 1048576}'
}

declare -A small range big small_cpu range_cpu
for server in tovu nginx lighttpd; do
  port=$(free_port)
  "start_$server" "$port"
  wait_ready "$port"
  # The range check must really be answered with 206 and 1001 bytes.
  check=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Range: bytes=1000-2000' \
    "http://127.0.0.1:$port/medium.bin")
  [[ $check == "206 1001" ]] || { echo "$server: range answer was '$check'" >&2; exit 1; }
  read -r small[$server] small_cpu[$server] < <(wrk_rps "$port" /small.txt)
  read -r range[$server] range_cpu[$server] < <(wrk_rps "$port" /medium.bin -s "$OUT/range.lua")
  big[$server]=$(best_download "$port")
  stop_server
  echo "$server: 1 KiB ${small[$server]} req/s (${small_cpu[$server]} us CPU/req)," \
    "range ${range[$server]} req/s (${range_cpu[$server]} us CPU/req), ${BIG_MIB} MiB ${big[$server]} MiB/s"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
printf '%-28s %12s %12s %12s %10s %10s\n' test tovu nginx lighttpd vs-nginx vs-lighttpd
printf '%-28s %12s %12s %12s %10s %10s\n' "1 KiB file (req/s)" "${small[tovu]}" "${small[nginx]}" \
  "${small[lighttpd]}" "$(ratio "${small[tovu]}" "${small[nginx]}")" "$(ratio "${small[tovu]}" "${small[lighttpd]}")"
printf '%-28s %12s %12s %12s %10s %10s\n' "bytes=1000-2000 (req/s)" "${range[tovu]}" "${range[nginx]}" \
  "${range[lighttpd]}" "$(ratio "${range[tovu]}" "${range[nginx]}")" "$(ratio "${range[tovu]}" "${range[lighttpd]}")"
printf '%-28s %12s %12s %12s %10s %10s\n' "${BIG_MIB} MiB download (MiB/s)" "${big[tovu]}" "${big[nginx]}" \
  "${big[lighttpd]}" "$(ratio "${big[tovu]}" "${big[nginx]}")" "$(ratio "${big[tovu]}" "${big[lighttpd]}")"
# Cost ratios: below 1.00 means tovu spends less CPU per request than the peer.
printf '%-28s %12s %12s %12s %10s %10s\n' "1 KiB CPU (us/req)" "${small_cpu[tovu]}" "${small_cpu[nginx]}" \
  "${small_cpu[lighttpd]}" "$(ratio "${small_cpu[tovu]}" "${small_cpu[nginx]}")" \
  "$(ratio "${small_cpu[tovu]}" "${small_cpu[lighttpd]}")"
printf '%-28s %12s %12s %12s %10s %10s\n' "range CPU (us/req)" "${range_cpu[tovu]}" "${range_cpu[nginx]}" \
  "${range_cpu[lighttpd]}" "$(ratio "${range_cpu[tovu]}" "${range_cpu[nginx]}")" \
  "$(ratio "${range_cpu[tovu]}" "${range_cpu[lighttpd]}")"
