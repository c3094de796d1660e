#!/usr/bin/env bash
# HTTP/2 throughput of a tiny answer over cleartext (prior knowledge): tovu's health endpoint
# against nginx (`return 200`) and lighttpd (a static file), each with a 15-byte body, all with
# h2load -c16 -m10. Servers run on CPU 0 and h2load on CPU 1, all on loopback. All four
# contenders run at once and take turns, ROUNDS times; the tables show medians.
#
#   bench/h2.sh                  # DURATION=5 (seconds) ROUNDS=3 CLIENTS=16 STREAMS=10 by default
#   DURATION=3 ROUNDS=1 bench/h2.sh       # a quick look
#
# Raw h2load output lands in bench/out/h2-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init h2

duration=$(seconds "${DURATION:-5}")
rounds=$(positive "${ROUNDS:-3}" ROUNDS)
clients=${CLIENTS:-16}
streams=${STREAMS:-10}
body='{"status":"OK"}'  # 15 bytes, the same as tovu's health answer

bench_deps nginx-light lighttpd nghttp2-client
bench_build

mkdir -p "$work/root" "$work/lighttpd/www"
printf '%s' "$body" >"$work/lighttpd/www/health"
declare -A url_of
h2=--http2-prior-knowledge

# tovu, access log to a file
tovu_start tovu-log --log-file "$work/tovu-access.log" "$work/root"
url_of[tovu-log]=http://127.0.0.1:$port/__tovu__/health
wait_ready tovu-log "${url_of[tovu-log]}" "$body" $h2

# tovu, no access log
tovu_start tovu-nolog --log-format "" "$work/root"
url_of[tovu-nolog]=http://127.0.0.1:$port/__tovu__/health
wait_ready tovu-nolog "${url_of[tovu-nolog]}" "$body" $h2

# nginx: return 200, access log to a file, HTTP/2 on a cleartext port
port=$(free_port)
nginx_conf "$work/nginx" listen="127.0.0.1:$port http2" access_log="$work/nginx/access.log" \
  http="  http2_max_requests 1000000;" \
  server="    location / {
      default_type application/json;
      return 200 '$body';
    }"
nginx_start nginx "$work/nginx"
url_of[nginx]=http://127.0.0.1:$port/health
wait_ready nginx "${url_of[nginx]}" "$body" $h2

# lighttpd: a static file, no access log, HTTP/2 on a cleartext port
port=$(free_port)
lighttpd_conf "$work/lighttpd" root="$work/lighttpd/www" port="$port" h2=1 \
  mime='"" => "application/json"'
lighttpd_start lighttpd "$work/lighttpd"
url_of[lighttpd]=http://127.0.0.1:$port/health
wait_ready lighttpd "${url_of[lighttpd]}" "$body" $h2

measure() { h2load_run "$1-$2" "${pid_of[$1]}" "${url_of[$1]}"; }
run_rounds measure tovu-log nginx tovu-nolog lighttpd

{
  echo
  echo "Requests/second, h2load -c$clients -m$streams -D$duration, h2c, 15-byte answers on loopback,"
  echo "median of $rounds interleaved rounds (spread: max - min over the median)"
  peer_table
  echo "h2load reports: $out"
} | tee "$out/summary.txt"
