#!/usr/bin/env bash
# Throughput of a tiny answer: tovu's health endpoint against nginx (`return 200`) and lighttpd
# (a static file), each with a 15-byte body, plus tovu's memory when idle and with 1,000 idle
# keep-alive connections. Servers run on CPU 0 and wrk on CPU 1, all on loopback. All four
# contenders run at once and take turns, ROUNDS times; the tables show medians.
#
#   bench/health.sh                         # DURATION=4s ROUNDS=5 CONNECTIONS=64 by default
#   DURATION=2s ROUNDS=1 bench/health.sh    # a quick look
#
# Raw wrk output lands in bench/out/health-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init health

duration=$(seconds "${DURATION:-4s}")
rounds=$(positive "${ROUNDS:-5}" ROUNDS)
connections=${CONNECTIONS:-64}
idle_connections=${IDLE_CONNECTIONS:-1000}
body='{"status":"OK"}'  # 15 bytes, the same as tovu's health answer

bench_deps nginx-light lighttpd wrk
bench_build

# 1,000 idle connections need more descriptors than the usual soft limit of 1024.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$work/root" "$work/lighttpd/www"
printf '%s' "$body" >"$work/lighttpd/www/health"
declare -A url_of

# tovu, access log to a file
tovu_start tovu-log --log-file "$work/tovu-access.log" "$work/root"
url_of[tovu-log]=http://127.0.0.1:$port/__tovu__/health
wait_ready tovu-log "${url_of[tovu-log]}" "$body"

# tovu, no access log
tovu_start tovu-nolog --log-format "" "$work/root"
url_of[tovu-nolog]=http://127.0.0.1:$port/__tovu__/health
wait_ready tovu-nolog "${url_of[tovu-nolog]}" "$body"

# nginx: return 200, access log to a file
port=$(free_port)
nginx_conf "$work/nginx" listen="127.0.0.1:$port" access_log="$work/nginx/access.log" \
  server="    location / {
      default_type application/json;
      return 200 '$body';
    }"
nginx_start nginx "$work/nginx"
url_of[nginx]=http://127.0.0.1:$port/health
wait_ready nginx "${url_of[nginx]}" "$body"

# lighttpd: a static file, no access log
port=$(free_port)
lighttpd_conf "$work/lighttpd" root="$work/lighttpd/www" port="$port" mime='"" => "application/json"'
lighttpd_start lighttpd "$work/lighttpd"
url_of[lighttpd]=http://127.0.0.1:$port/health
wait_ready lighttpd "${url_of[lighttpd]}" "$body"

measure() { wrk_run "$1-$2" "${pid_of[$1]}" "${url_of[$1]}"; }
run_rounds measure tovu-log nginx tovu-nolog lighttpd
for name in tovu-log tovu-nolog nginx lighttpd; do server_stop "$name"; done

# ---- tovu memory: idle, then with idle keep-alive connections ----
tovu_start tovu-rss --log-file "$work/tovu-rss.log" "$work/root"
wait_ready tovu-rss "http://127.0.0.1:$port/__tovu__/health"
sleep 1
rss_idle=$(rss_kib "$server_pid")
mkfifo "$work/hold.in"
python3 bench/hold_connections.py "$port" "$idle_connections" /__tovu__/health 120 \
  <"$work/hold.in" >"$work/hold.out" 2>"$work/hold.err" &
hold_pid=$!
pids+=("$hold_pid")
exec 3>"$work/hold.in"  # keeps the holder's stdin open until we close it
if ! wait_for_ready_line "$work/hold.out" "$hold_pid"; then
  echo "could not open $idle_connections connections:" >&2
  cat "$work/hold.err" >&2
  exit 1
fi
sleep 1
rss_busy=$(rss_kib "$server_pid")
exec 3>&-
wait "$hold_pid" 2>/dev/null || true
server_stop

{
  echo
  echo "Requests/second, wrk -t1 -c$connections -d${duration}s, 15-byte answers on loopback,"
  echo "median of $rounds interleaved rounds (spread: max - min over the median)"
  peer_table
  echo "tovu resident memory"
  printf '  %-34s %9s KiB\n' "idle" "$rss_idle"
  printf '  %-34s %9s KiB\n' "with $idle_connections idle connections" "$rss_busy"
  echo "wrk reports: $out"
} | tee "$out/summary.txt"
