#!/usr/bin/env bash
# Downloads against nginx (sendfile on) and lighttpd serving the same files: small-file requests
# per second, single-range requests per second, and one large single-stream download over
# HTTP/1.1 and over HTTP/2 cleartext with prior knowledge (nginx answers HTTP/2 on a second port
# with `listen ... http2`; lighttpd and tovu on the same port). Then the same over HTTPS, HTTP/1.1
# and HTTP/2 chosen by ALPN: the 1 KiB file (wrk, and h2load -c$H2_CLIENTS -m$H2_STREAMS) and the
# large download, every server with the same certificate and the same TLS 1.3 cipher
# (TLS_AES_256_GCM_SHA384, which each client's default prefers; checked before measuring). The
# servers run at once on CPU 0 and take turns, ROUNDS times; the client runs on CPU 1.
# Run by hand: bench/downloads.sh
# The small-file rounds also record wrk's 99th-percentile latency.
# Environment: DURATION (wrk seconds, default 5), CONNECTIONS (default 64), BIG_MIB (default 1024),
# ROUNDS (interleaved rounds: medians of the rates, best of the large downloads; default 5),
# ACCESS_LOG=1 (every server logs each request to a file), LARGE=0 (skip the large downloads),
# TOVU_ARGS (more options for tovu: TOVU_ARGS=--metrics measures the counters' cost), TLS=0 (skip
# the HTTPS rows), H2_CLIENTS and H2_STREAMS (h2load over TLS; default 16 and 10),
# SKIP_BUILD=1 to use an existing build.
#   CONNECTIONS=1024 LARGE=0 TLS=0 bench/downloads.sh     # many keep-alive clients, with p99
#   CONNECTIONS=256 LARGE=0 TLS=0 bench/downloads.sh
#   ACCESS_LOG=1 bench/downloads.sh                        # the cost of the access log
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
tls=${TLS:-1}
clients=${H2_CLIENTS:-16}
streams=${H2_STREAMS:-10}
cipher=TLS_AES_256_GCM_SHA384
# wrk needs a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

bench_deps nginx-light lighttpd wrk
[[ $tls == 0 ]] || bench_deps lighttpd-mod-openssl nghttp2-client openssl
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

declare -A h1_port h2_port tls_port tls_pid
if [[ $tls != 0 ]]; then
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=localhost -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
  chmod a+r "$work/tls/key.pem"
fi
# TOVU_ARGS: more options for tovu, e.g. TOVU_ARGS=--metrics for the cost of the counters.
read -r -a tovu_args <<<"${TOVU_ARGS:-}"
if [[ $access_log == 1 ]]; then
  tovu_start tovu "${tovu_args[@]}" --log-file "$work/tovu-access.log" "$www"
else
  tovu_start tovu "${tovu_args[@]}" --log-format '' "$www"
fi
h1_port[tovu]=$port h2_port[tovu]=$port
if [[ $tls != 0 ]]; then
  # A listener speaks TLS or not; the HTTPS rows have a tovu of their own.
  tls_options=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
  if [[ $access_log == 1 ]]; then
    tovu_start tovu-tls "${tovu_args[@]}" "${tls_options[@]}" --log-file "$work/tovu-tls-access.log" "$www"
  else
    tovu_start tovu-tls "${tovu_args[@]}" "${tls_options[@]}" --log-format '' "$www"
  fi
  tls_port[tovu]=$port tls_pid[tovu]=${pid_of[tovu-tls]}
fi

h1_port[nginx]=$(free_port) h2_port[nginx]=$(free_port)
nginx_log=off lighttpd_log=""
if [[ $access_log == 1 ]]; then
  nginx_log=$work/nginx-access.log
  lighttpd_log="server.modules += ( \"mod_accesslog\" )
accesslog.filename = \"$work/lighttpd-access.log\""
fi
nginx_tls=() nginx_tls_http=""
if [[ $tls != 0 ]]; then
  tls_port[nginx]=$(free_port)
  nginx_tls=(listen="127.0.0.1:${tls_port[nginx]} ssl http2")
  nginx_tls_http="
  ssl_certificate $work/tls/cert.pem;
  ssl_certificate_key $work/tls/key.pem;
  ssl_protocols TLSv1.3;
  ssl_conf_command Ciphersuites $cipher;"
fi
nginx_conf "$work/nginx" root="$www" access_log="$nginx_log" listen="127.0.0.1:${h1_port[nginx]}" \
  listen="127.0.0.1:${h2_port[nginx]} http2" "${nginx_tls[@]}" http="  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  types { text/plain txt; application/octet-stream bin; }$nginx_tls_http"
nginx_start nginx "$work/nginx"
tls_pid[nginx]=${pid_of[nginx]}

h1_port[lighttpd]=$(free_port) h2_port[lighttpd]=${h1_port[lighttpd]}
lighttpd_tls=""
if [[ $tls != 0 ]]; then
  tls_port[lighttpd]=$(free_port)
  lighttpd_tls="server.modules += ( \"mod_openssl\" )
\$SERVER[\"socket\"] == \"127.0.0.1:${tls_port[lighttpd]}\" {
  ssl.engine = \"enable\"
  ssl.pemfile = \"$work/tls/cert.pem\"
  ssl.privkey = \"$work/tls/key.pem\"
  ssl.openssl.ssl-conf-cmd = ( \"MinProtocol\" => \"TLSv1.3\", \"Ciphersuites\" => \"$cipher\" )
}"
fi
lighttpd_conf "$work/lighttpd" root="$www" port="${h1_port[lighttpd]}" h2=1 extra="$lighttpd_log
$lighttpd_tls" \
  mime='".txt" => "text/plain", ".bin" => "application/octet-stream"'
lighttpd_start lighttpd "$work/lighttpd"
tls_pid[lighttpd]=${pid_of[lighttpd]}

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
  [[ $tls != 0 ]] || continue
  url=https://127.0.0.1:${tls_port[$server]}/small.txt
  wait_ready "$server" "$url" "" -k
  # Both protocols by ALPN, and the one cipher everywhere.
  for want in 1.1 2; do
    option=--http1.1
    [[ $want == 2 ]] && option=--http2
    check=$(curl -sk -v "$option" -o /dev/null -w '%{http_version}\n' "$url" 2>&1)
    grep -qx "$want" <<<"$check" || { echo "$server: HTTPS did not give HTTP/$want" >&2; exit 1; }
    grep -q "TLSv1.3 / $cipher" <<<"$check" ||
      { echo "$server: HTTPS did not use $cipher:" >&2; grep 'SSL connection' <<<"$check" >&2; exit 1; }
  done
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
if [[ $tls != 0 ]]; then
  tls_small_case() {
    wrk_run "tls-small-${1#tls-small-}-$2" "${tls_pid[${1#tls-small-}]}" \
      "https://127.0.0.1:${tls_port[${1#tls-small-}]}/small.txt" --latency
  }
  tls_h2_case() {
    h2load_run "tls-h2-${1#tls-h2-}-$2" "${tls_pid[${1#tls-h2-}]}" \
      "https://127.0.0.1:${tls_port[${1#tls-h2-}]}/small.txt"
  }
  run_rounds tls_small_case tls-small-tovu tls-small-nginx tls-small-lighttpd
  run_rounds tls_h2_case tls-h2-tovu tls-h2-nginx tls-h2-lighttpd
fi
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
  local name=$1 want=$2 pid=${pid_of[$1]} before after result
  shift 2
  [[ $* == *https://* ]] && pid=${tls_pid[$name]}
  before=$(cpu_ticks "$pid")
  result=$(taskset -c "$client_cpu" curl -sk -o /dev/null \
    -w '%{speed_download} %{size_download} %{http_version} %{http_code}' "$@")
  after=$(cpu_ticks "$pid")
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
big_tls() {  # tls1-NAME or tls2-NAME
  local name=${1#tls?-} want=1.1 option=--http1.1
  [[ $1 == tls2-* ]] && want=2 option=--http2
  download "$name" "$want" "$option" "https://127.0.0.1:${tls_port[$name]}/big.bin"
}
big_case() {
  case $1 in
    h1-*) big_h1 "$1" ;;
    h2-*) big_h2 "$1" ;;
    tls*) big_tls "$1" ;;
  esac
}
if [[ $large != 0 ]]; then
  run_rounds big_case h1-tovu h1-nginx h1-lighttpd h2-tovu h2-nginx h2-lighttpd
  [[ $tls == 0 ]] || run_rounds big_case tls1-tovu tls1-nginx tls1-lighttpd tls2-tovu tls2-nginx tls2-lighttpd
fi

for server in "${servers[@]}"; do server_stop "$server"; done
[[ $tls == 0 ]] || server_stop tovu-tls

best_speed() { best ${rps_runs[$1]}; }
declare -A v
for server in "${servers[@]}"; do
  v[small-$server]=$(median_rps "small-$server") v[small-cpu-$server]=$(median_cpu "small-$server")
  v[p99-$server]=$(printf '%.2f' "$(median ${rps_runs[p99-$server]})")
  v[range-$server]=$(median_rps "range-$server") v[range-cpu-$server]=$(median_cpu "range-$server")
  if [[ $tls != 0 ]]; then
    v[tls-small-$server]=$(median_rps "tls-small-$server") v[tls-small-cpu-$server]=$(median_cpu "tls-small-$server")
    v[tls-h2-$server]=$(median_rps "tls-h2-$server") v[tls-h2-cpu-$server]=$(median_cpu "tls-h2-$server")
  fi
  [[ $large == 0 ]] && continue
  v[h1-$server]=$(best_speed "h1-$server") v[h1-cpu-$server]=$(printf '%.0f' "$(median_cpu "h1-$server")")
  v[h2-$server]=$(best_speed "h2-$server") v[h2-cpu-$server]=$(printf '%.0f' "$(median_cpu "h2-$server")")
  [[ $tls == 0 ]] && continue
  v[tls1-$server]=$(best_speed "tls1-$server") v[tls1-cpu-$server]=$(printf '%.0f' "$(median_cpu "tls1-$server")")
  v[tls2-$server]=$(best_speed "tls2-$server") v[tls2-cpu-$server]=$(printf '%.0f' "$(median_cpu "tls2-$server")")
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
  if [[ $tls != 0 ]]; then
    row "HTTPS 1 KiB (req/s)" tls-small
    row "HTTPS h2 1 KiB (req/s)" tls-h2
    if [[ $large != 0 ]]; then
      row "HTTPS $big_mib MiB (MiB/s)" tls1
      row "HTTPS h2 $big_mib MiB (MiB/s)" tls2
    fi
  fi
  # Cost ratios: below 1.00 means tovu spends less CPU than the peer.
  row "1 KiB CPU (us/req)" small-cpu
  row "range CPU (us/req)" range-cpu
  row "1 KiB p99 latency (ms)" p99
  if [[ $large != 0 ]]; then
    row "download CPU (ms/GiB)" h1-cpu
    row "h2c download CPU (ms/GiB)" h2-cpu
  fi
  if [[ $tls != 0 ]]; then
    row "HTTPS 1 KiB CPU (us/req)" tls-small-cpu
    row "HTTPS h2 1 KiB CPU (us/req)" tls-h2-cpu
    if [[ $large != 0 ]]; then
      row "HTTPS download CPU (ms/GiB)" tls1-cpu
      row "HTTPS h2 download CPU (ms/GiB)" tls2-cpu
    fi
  fi
  echo "h2c: prior knowledge; nginx on a second port with \`listen ... http2\`; CPU figures are medians"
  [[ $tls == 0 ]] || echo "HTTPS: TLS 1.3 with $cipher; HTTP/2 by ALPN, h2load -c$clients -m$streams"
  echo "raw outputs: $out"
} | tee "$out/summary.txt"
