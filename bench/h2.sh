#!/usr/bin/env bash
# HTTP/2 throughput of a tiny answer over cleartext (prior knowledge): tovu's health endpoint
# against nginx (`return 200`) and lighttpd (a static file), each with a 15-byte body, all with
# h2load -c16 -m10. Servers run on CPU 0 and h2load on CPU 1, all on loopback.
#
#   bench/h2.sh                  # DURATION=10 (seconds) CLIENTS=16 STREAMS=10 by default
#   DURATION=3 bench/h2.sh       # a quick look
#
# Raw h2load output lands in bench/out/h2-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10}
clients=${CLIENTS:-16}
streams=${STREAMS:-10}
body='{"status":"OK"}'  # 15 bytes, the same as tovu's health answer

scripts/install-deps.sh nginx-light lighttpd nghttp2-client
make release
tovu=$PWD/build/release/tovu
nginx=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

if [[ $(nproc) -lt 2 ]]; then
  echo "warning: fewer than 2 CPUs; server and h2load will share one" >&2
  server_cpu=0 client_cpu=0
else
  server_cpu=0 client_cpu=1
fi

work=$(mktemp -d)
out=bench/out/h2-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start NAME COMMAND...: runs the server on the server CPU; its pid goes into $server_pid.
start() {
  local name=$1
  shift
  taskset -c "$server_cpu" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  pids+=("$server_pid")
}

stop() {
  kill -INT "$server_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# wait_ready NAME URL: waits up to 10 s for the expected body over HTTP/2 with prior knowledge.
wait_ready() {
  local name=$1 url=$2 got
  for _ in $(seq 100); do
    if got=$(curl -s --http2-prior-knowledge --max-time 1 "$url") && [[ $got == "$body" ]]; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not answer $url with $body over h2c; its output:" >&2
  cat "$work/$name.out" "$work/$name.err" >&2
  exit 1
}

# run_h2load NAME URL: prints requests/second and keeps h2load's report.
run_h2load() {
  local name=$1 url=$2
  taskset -c "$client_cpu" h2load -c"$clients" -m"$streams" -D"$duration" --warm-up-time=1 "$url" \
    >"$out/$name.txt" 2>&1
  if ! grep -q ' 0 failed, 0 errored' "$out/$name.txt" || ! grep -q ' 0 3xx, 0 4xx, 0 5xx' "$out/$name.txt"; then
    echo "warning: $name had failures:" >&2
    grep -E '^requests:|^status codes:' "$out/$name.txt" >&2
  fi
  if ! grep -q '^Application protocol: h2c' "$out/$name.txt"; then
    echo "warning: $name did not speak h2c" >&2
  fi
  awk '/^finished in/ { print $4 }' "$out/$name.txt"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

mkdir -p "$work/root" "$work/nginx/tmp" "$work/lighttpd/www"
printf '%s' "$body" >"$work/lighttpd/www/health"

# ---- tovu, access log to a file ----
port=$(free_port)
start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-file "$work/tovu-access.log" "$work/root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"
tovu_log=$(run_h2load tovu-log "http://127.0.0.1:$port/__tovu__/health")
stop

# ---- tovu, no access log ----
port=$(free_port)
start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-format "" "$work/root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"
tovu_nolog=$(run_h2load tovu-nolog "http://127.0.0.1:$port/__tovu__/health")
stop

# ---- nginx: return 200, access log to a file, HTTP/2 on a cleartext port ----
port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  http2_max_requests 1000000;
  server {
    listen 127.0.0.1:$port http2;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
start nginx "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
wait_ready nginx "http://127.0.0.1:$port/health"
nginx_rps=$(run_h2load nginx "http://127.0.0.1:$port/health")
stop

# ---- lighttpd: a static file, no access log, HTTP/2 on a cleartext port ----
port=$(free_port)
cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.document-root = "$work/lighttpd/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd/error.log"
server.max-keep-alive-requests = 65535
server.max-fds = 8192
server.feature-flags = ( "server.h2proto" => "enable", "server.h2c" => "enable" )
mimetype.assign = ( "" => "application/json" )
EOF
start lighttpd "$lighttpd" -D -f "$work/lighttpd/lighttpd.conf"
wait_ready lighttpd "http://127.0.0.1:$port/health"
lighttpd_rps=$(run_h2load lighttpd "http://127.0.0.1:$port/health")
stop

echo
echo "Requests/second, h2load -c$clients -m$streams -D$duration, h2c, 15-byte answers on loopback"
printf '  %-34s %12s\n' "tovu health, access log to file" "$tovu_log"
printf '  %-34s %12s\n' "nginx return 200, access log" "$nginx_rps"
printf '  %-34s %12s\n' "tovu health, no access log" "$tovu_nolog"
printf '  %-34s %12s\n' "lighttpd static file, no log" "$lighttpd_rps"
echo "Ratios"
printf '  %-34s %12s\n' "tovu / nginx" "$(ratio "$tovu_log" "$nginx_rps")"
printf '  %-34s %12s\n' "tovu (no log) / lighttpd" "$(ratio "$tovu_nolog" "$lighttpd_rps")"
echo "h2load reports: $out"
