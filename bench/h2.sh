#!/usr/bin/env bash
# HTTP/2 throughput over cleartext (prior knowledge), h2load -c16 -m10, in two rows:
#   - the same static 1 KiB file from every server: tovu (with and without an access log), nginx
#     (access log to a file) and lighttpd (no log);
#   - a tiny answer: tovu's health endpoint, nginx's `return 200` and a static file on lighttpd,
#     each with a 15-byte body.
# Servers run on CPU 0 and h2load on CPU 1, all on loopback. All contenders run at once and take
# turns, ROUNDS times; the tables show medians.
#
#   bench/h2.sh                  # DURATION=5 (seconds) ROUNDS=3 CLIENTS=16 STREAMS=10 by default
#   DURATION=3 ROUNDS=1 bench/h2.sh       # a quick look
#   ROWS=file bench/h2.sh                 # only the 1 KiB file (or ROWS=health)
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
rows=${ROWS:-file health}
body='{"status":"OK"}'  # 15 bytes, the same as tovu's health answer

bench_deps nginx-light lighttpd nghttp2-client
bench_build

# One folder served by all: the 1 KiB file, and the 15-byte answer lighttpd serves as a file.
www=$work/www
mkdir -p "$www"
head -c 1024 /dev/urandom >"$www/small.bin"
printf '%s' "$body" >"$www/health"
# tovu keeps no file changed in the last seconds; date it back and let its change time age.
touch -d '1 hour ago' "$www/small.bin" "$www/health"
sleep 2.5
declare -A url_of
h2=--http2-prior-knowledge

for name in tovu-log tovu-nolog; do
  if [[ $name == tovu-log ]]; then
    tovu_start "$name" --log-file "$work/tovu-access.log" "$www"
  else
    tovu_start "$name" --log-format "" "$www"
  fi
  url_of[file:$name]=http://127.0.0.1:$port/small.bin
  url_of[health:$name]=http://127.0.0.1:$port/__tovu__/health
  wait_ready "$name" "${url_of[health:$name]}" "$body" $h2
done

# nginx: files from the same folder, return 200 for the tiny answer, access log to a file.
port=$(free_port)
nginx_conf "$work/nginx" listen="127.0.0.1:$port http2" root="$www" access_log="$work/nginx/access.log" \
  http="  http2_max_requests 1000000;" \
  server="    location = /health {
      default_type application/json;
      return 200 '$body';
    }"
nginx_start nginx "$work/nginx"
url_of[file:nginx]=http://127.0.0.1:$port/small.bin
url_of[health:nginx]=http://127.0.0.1:$port/health
wait_ready nginx "${url_of[health:nginx]}" "$body" $h2

# lighttpd: static files, no access log.
port=$(free_port)
lighttpd_conf "$work/lighttpd" root="$www" port="$port" h2=1 \
  mime='".bin" => "application/octet-stream", "" => "application/json"'
lighttpd_start lighttpd "$work/lighttpd"
url_of[file:lighttpd]=http://127.0.0.1:$port/small.bin
url_of[health:lighttpd]=http://127.0.0.1:$port/health
wait_ready lighttpd "${url_of[health:lighttpd]}" "$body" $h2

for name in tovu-log tovu-nolog nginx lighttpd; do
  curl -sf $h2 -o "$work/got.bin" "${url_of[file:$name]}" && cmp -s "$work/got.bin" "$www/small.bin" ||
    { echo "$name did not serve the 1 KiB file whole" >&2; exit 1; }
done

# measure KIND:SERVER ROUND
measure() { h2load_run "${1%%:*}-${1#*:}-$2" "${pid_of[${1#*:}]}" "${url_of[$1]}"; }
contenders=()
for row in $rows; do
  case $row in
    file | health) contenders+=("$row:tovu-log" "$row:nginx" "$row:tovu-nolog" "$row:lighttpd") ;;
    *) echo "ROWS takes file and health, not '$row'" >&2; exit 1 ;;
  esac
done
run_rounds measure "${contenders[@]}"

# row_table KIND TITLE
row_table() {
  echo
  echo "$2"
  peer_line "" "req/s" "spread" "CPU us/req"
  peer_row "tovu, access log to file" "$1:tovu-log"
  peer_row "nginx, access log to file" "$1:nginx"
  peer_row "tovu, no access log" "$1:tovu-nolog"
  peer_row "lighttpd, no log" "$1:lighttpd"
  echo "Ratios of medians (CPU below 1.00: tovu spends less per request)"
  peer_ratio_row "tovu / nginx" "$1:tovu-log" "$1:nginx"
  peer_ratio_row "tovu (no log) / lighttpd" "$1:tovu-nolog" "$1:lighttpd"
}

{
  echo
  echo "Requests/second, h2load -c$clients -m$streams -D$duration, h2c on loopback,"
  echo "median of $rounds interleaved rounds (spread: max - min over the median)"
  for row in $rows; do
    case $row in
      file) row_table file "The same static 1 KiB file from every server:" ;;
      health) row_table health "A 15-byte answer (tovu's health, nginx return 200, a lighttpd file):" ;;
    esac
  done
  echo "h2load reports: $out"
} | tee "$out/summary.txt"
