#!/usr/bin/env bash
# Downloads against nginx (sendfile on) and lighttpd serving the same files: small-file requests
# per second, single-range requests per second, and one large single-stream download over
# HTTP/1.1 and over HTTP/2 cleartext with prior knowledge (nginx answers HTTP/2 on a second port
# with `listen ... http2`; lighttpd and tovu on the same port). The three servers run at once on
# CPU 0 and take turns, ROUNDS times; the client runs on CPU 1.
# Run by hand: bench/downloads.sh
# The small-file rounds also record wrk's 99th-percentile latency.
# Environment: DURATION (wrk seconds, default 5), CONNECTIONS (default 64), BIG_MIB (default 1024),
# ROUNDS (interleaved rounds: medians of the rates, best of the large downloads; default 5),
# ACCESS_LOG=1 (every server logs each request to a file), LARGE=0 (skip the large downloads),
# TOVU_ARGS (more options for tovu: TOVU_ARGS=--metrics measures the counters' cost),
# SKIP_BUILD=1 to use an existing build.
#   CONNECTIONS=1024 LARGE=0 bench/downloads.sh     # many keep-alive clients
#   ACCESS_LOG=1 bench/downloads.sh                  # the cost of the access log
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init downloads

duration=$(seconds "${DURATION:-5}")
connections=${CONNECTIONS:-64}
big_mib=$(positive "${BIG_MIB:-1024}" BIG_MIB)
rounds=$(positive "${ROUNDS:-5}" ROUNDS)
servers=(tovu nginx lighttpd)
access_log=${ACCESS_LOG:-0}
large=${LARGE:-1}
# wrk needs a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

bench_deps nginx-light lighttpd wrk
bench_build
"$nginx" -V 2>&1 | grep -q -- --with-http_v2_module ||
  { echo "this nginx has no HTTP/2 module" >&2; exit 1; }

# The files stay between runs (a 1 GiB random file takes a while to make).
www=$PWD/bench/out/downloads/www
mkdir -p "$www"
# Text, so every request also goes through the content-type and charset checks.
[[ -f $www/small.txt ]] || head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$www/small.txt"
[[ -f $www/medium.bin ]] || head -c 65536 /dev/urandom >"$www/medium.bin"
big_bytes=$((big_mib * 1024 * 1024))
if [[ ! -f $www/big.bin || $(stat -c %s "$www/big.bin") -ne $big_bytes ]]; then
  head -c "$big_bytes" /dev/urandom >"$www/big.bin"
fi
cat "$www"/* >/dev/null  # warm the page cache
chmod -R a+rX "$www"

cat >"$work/range.lua" <<'EOF'
wrk.headers["Range"] = "bytes=1000-2000"
EOF

declare -A h1_port h2_port
# TOVU_ARGS: more options for tovu, e.g. TOVU_ARGS=--metrics for the cost of the counters.
read -r -a tovu_args <<<"${TOVU_ARGS:-}"
if [[ $access_log == 1 ]]; then
  tovu_start tovu "${tovu_args[@]}" --log-file "$work/tovu-access.log" "$www"
else
  tovu_start tovu "${tovu_args[@]}" --log-format '' "$www"
fi
h1_port[tovu]=$port h2_port[tovu]=$port

h1_port[nginx]=$(free_port) h2_port[nginx]=$(free_port)
nginx_log=off lighttpd_log=""
if [[ $access_log == 1 ]]; then
  nginx_log=$work/nginx-access.log
  lighttpd_log="server.modules += ( \"mod_accesslog\" )
accesslog.filename = \"$work/lighttpd-access.log\""
fi
nginx_conf "$work/nginx" root="$www" access_log="$nginx_log" listen="127.0.0.1:${h1_port[nginx]}" \
  listen="127.0.0.1:${h2_port[nginx]} http2" http="  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  types { text/plain txt; application/octet-stream bin; }"
nginx_start nginx "$work/nginx"

h1_port[lighttpd]=$(free_port) h2_port[lighttpd]=${h1_port[lighttpd]}
lighttpd_conf "$work/lighttpd" root="$www" port="${h1_port[lighttpd]}" h2=1 extra="$lighttpd_log" \
  mime='".txt" => "text/plain", ".bin" => "application/octet-stream"'
lighttpd_start lighttpd "$work/lighttpd"

for server in "${servers[@]}"; do
  wait_ready "$server" "http://127.0.0.1:${h1_port[$server]}/small.txt"
  wait_ready "$server" "http://127.0.0.1:${h2_port[$server]}/small.txt" "" --http2-prior-knowledge
  # The range check must really be answered with 206 and 1001 bytes, and HTTP/2 must be spoken.
  check=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Range: bytes=1000-2000' \
    "http://127.0.0.1:${h1_port[$server]}/medium.bin")
  [[ $check == "206 1001" ]] || { echo "$server: range answer was '$check'" >&2; exit 1; }
  check=$(curl -s -o /dev/null -w '%{http_version}' --http2-prior-knowledge \
    "http://127.0.0.1:${h2_port[$server]}/small.txt")
  [[ $check == 2 ]] || { echo "$server: answered HTTP/$check with prior knowledge" >&2; exit 1; }
done

# ---- requests per second, interleaved ----
small() { wrk_run "small-$1-$2" "${pid_of[$1]}" "http://127.0.0.1:${h1_port[$1]}/small.txt" --latency; }
range() {
  wrk_run "range-$1-$2" "${pid_of[$1]}" "http://127.0.0.1:${h1_port[$1]}/medium.bin" \
    -s "$work/range.lua"
}
# run_rounds records under the server's name; keep the two tests apart.
small_case() { small "${1#small-}" "$2"; }
range_case() { range "${1#range-}" "$2"; }
run_rounds small_case small-tovu small-nginx small-lighttpd
run_rounds range_case range-tovu range-nginx range-lighttpd
# wrk's "99%  1.23ms" line of each small-file round, in milliseconds.
for server in "${servers[@]}"; do
  for round in $(seq "$rounds"); do
    rps_runs[p99-$server]+="$(awk '$1 == "99%" { v = $2; f = 1000
        if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1
        sub(/[a-z]+$/, "", v); printf "%.3f", v * f }' "$out/small-$server-$round.txt") "
  done
done

# ---- large downloads: best speed, median CPU time per GiB ----
# download NAME PROTOCOL CURL_OPTION...: "MiB/s CPU-ms/GiB", after checking the size and protocol.
download() {
  local name=$1 want=$2 before after result
  shift 2
  before=$(cpu_ticks "${pid_of[$name]}")
  result=$(taskset -c "$client_cpu" curl -s -o /dev/null \
    -w '%{speed_download} %{size_download} %{http_version} %{http_code}' "$@")
  after=$(cpu_ticks "${pid_of[$name]}")
  local -a r
  read -r -a r <<<"$result"
  if [[ ${r[1]} != "$big_bytes" || ${r[2]} != "$want" || ${r[3]} != 200 ]]; then
    echo "$name: download over HTTP/$want gave '$result'" >&2
    exit 1
  fi
  awk -v speed="${r[0]}" -v ticks=$((after - before)) -v tick_us="$tick_us" -v mib="$big_mib" \
    'BEGIN { printf "%.0f %.0f\n", speed / 1048576, ticks * tick_us / 1000 / (mib / 1024) }'
}
big_h1() { download "${1#h1-}" 1.1 --http1.1 "http://127.0.0.1:${h1_port[${1#h1-}]}/big.bin"; }
big_h2() {
  download "${1#h2-}" 2 --http2-prior-knowledge "http://127.0.0.1:${h2_port[${1#h2-}]}/big.bin"
}
big_case() { if [[ $1 == h1-* ]]; then big_h1 "$1"; else big_h2 "$1"; fi; }
[[ $large == 0 ]] || run_rounds big_case h1-tovu h1-nginx h1-lighttpd h2-tovu h2-nginx h2-lighttpd

for server in "${servers[@]}"; do server_stop "$server"; done

best_speed() { best ${rps_runs[$1]}; }
declare -A v
for server in "${servers[@]}"; do
  v[small-$server]=$(median_rps "small-$server") v[small-cpu-$server]=$(median_cpu "small-$server")
  v[p99-$server]=$(printf '%.2f' "$(median ${rps_runs[p99-$server]})")
  v[range-$server]=$(median_rps "range-$server") v[range-cpu-$server]=$(median_cpu "range-$server")
  [[ $large == 0 ]] && continue
  v[h1-$server]=$(best_speed "h1-$server") v[h1-cpu-$server]=$(printf '%.0f' "$(median_cpu "h1-$server")")
  v[h2-$server]=$(best_speed "h2-$server") v[h2-cpu-$server]=$(printf '%.0f' "$(median_cpu "h2-$server")")
done

row() {  # LABEL KEY
  printf '%-30s %10s %10s %10s %10s %11s\n' "$1" "${v[$2-tovu]}" "${v[$2-nginx]}" \
    "${v[$2-lighttpd]}" "$(ratio "${v[$2-tovu]}" "${v[$2-nginx]}")" \
    "$(ratio "${v[$2-tovu]}" "${v[$2-lighttpd]}")"
}
{
  echo
  echo "wrk -t1 -c$connections -d${duration}s: median of $rounds interleaved rounds;" \
    "downloads: best of $rounds (curl, one stream); access log $([[ $access_log == 1 ]] && echo "on, to a file" || echo off)"
  printf '%-30s %10s %10s %10s %10s %11s\n' test tovu nginx lighttpd vs-nginx vs-lighttpd
  row "1 KiB file (req/s)" small
  row "bytes=1000-2000 (req/s)" range
  if [[ $large != 0 ]]; then
    row "$big_mib MiB download (MiB/s)" h1
    row "$big_mib MiB h2c download (MiB/s)" h2
  fi
  # Cost ratios: below 1.00 means tovu spends less CPU than the peer.
  row "1 KiB CPU (us/req)" small-cpu
  row "range CPU (us/req)" range-cpu
  row "1 KiB p99 latency (ms)" p99
  if [[ $large != 0 ]]; then
    row "download CPU (ms/GiB)" h1-cpu
    row "h2c download CPU (ms/GiB)" h2-cpu
  fi
  echo "h2c: prior knowledge; nginx on a second port with \`listen ... http2\`; CPU figures are medians"
  echo "raw outputs: $out"
} | tee "$out/summary.txt"
