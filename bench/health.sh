#!/usr/bin/env bash
# Throughput of a tiny answer: tovu's health endpoint against nginx (`return 200`) and lighttpd
# (a static file), each with a 15-byte body, plus tovu's memory when idle and with 1,000 idle
# keep-alive connections. Servers run on CPU 0 and wrk on CPU 1, all on loopback.
#
#   bench/health.sh                 # DURATION=10s CONNECTIONS=64 by default
#   DURATION=3s bench/health.sh     # a quick look
#
# Raw wrk output lands in bench/out/health-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
idle_connections=${IDLE_CONNECTIONS:-1000}
body='{"status":"OK"}'  # 15 bytes, the same as tovu's health answer

scripts/install-deps.sh nginx-light lighttpd wrk
make release
tovu=$PWD/build/release/tovu
nginx=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

if [[ $(nproc) -lt 2 ]]; then
  echo "warning: fewer than 2 CPUs; server and wrk will share one" >&2
  server_cpu=0 client_cpu=0
else
  server_cpu=0 client_cpu=1
fi

# 1,000 idle connections need more descriptors than the usual soft limit of 1024.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
out=bench/out/health-$(date +%Y%m%d-%H%M%S)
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
  # Bounded: a server that ignores the interrupt for 10 seconds is killed.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# wait_ready NAME URL: waits up to 10 s for a 200 with the expected body.
wait_ready() {
  local name=$1 url=$2 got
  for _ in $(seq 100); do
    if got=$(curl -s --max-time 1 "$url") && [[ $got == "$body" ]]; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not answer $url with $body; its output:" >&2
  cat "$work/$name.out" "$work/$name.err" >&2
  exit 1
}

# run_wrk NAME URL: prints requests/second and keeps wrk's report.
run_wrk() {
  local name=$1 url=$2
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"$duration" "$url" >"$out/$name.txt"
  if grep -q 'Non-2xx\|Socket errors' "$out/$name.txt"; then
    echo "warning: $name had errors:" >&2
    grep 'Non-2xx\|Socket errors' "$out/$name.txt" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' "$out/$name.txt"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

mkdir -p "$work/root" "$work/nginx/tmp" "$work/lighttpd/www"
printf '%s' "$body" >"$work/lighttpd/www/health"

# ---- tovu, access log to a file ----
port=$(free_port)
start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-file "$work/tovu-access.log" "$work/root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"
tovu_log=$(run_wrk tovu-log "http://127.0.0.1:$port/__tovu__/health")
stop

# ---- tovu, no access log ----
port=$(free_port)
start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-format "" "$work/root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"
tovu_nolog=$(run_wrk tovu-nolog "http://127.0.0.1:$port/__tovu__/health")
stop

# ---- nginx: return 200, access log to a file ----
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
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
start nginx "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
wait_ready nginx "http://127.0.0.1:$port/health"
nginx_rps=$(run_wrk nginx "http://127.0.0.1:$port/health")
stop

# ---- lighttpd: a static file, no access log ----
port=$(free_port)
cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.document-root = "$work/lighttpd/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd/error.log"
server.max-keep-alive-requests = 65535
server.max-fds = 8192
mimetype.assign = ( "" => "application/json" )
EOF
start lighttpd "$lighttpd" -D -f "$work/lighttpd/lighttpd.conf"
wait_ready lighttpd "http://127.0.0.1:$port/health"
lighttpd_rps=$(run_wrk lighttpd "http://127.0.0.1:$port/health")
stop

# ---- tovu memory: idle, then with idle keep-alive connections ----
port=$(free_port)
start tovu "$tovu" -b 127.0.0.1 -p "$port" --log-file "$work/tovu-rss.log" "$work/root"
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"
sleep 1
rss_idle=$(rss_kib "$server_pid")
mkfifo "$work/hold.in"
python3 bench/hold_connections.py "$port" "$idle_connections" /__tovu__/health 120 \
  <"$work/hold.in" >"$work/hold.out" 2>"$work/hold.err" &
hold_pid=$!
pids+=("$hold_pid")
exec 3>"$work/hold.in"  # keeps the holder's stdin open until we close it
for _ in $(seq 600); do
  grep -q ready "$work/hold.out" 2>/dev/null && break
  kill -0 "$hold_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q ready "$work/hold.out"; then
  echo "could not open $idle_connections connections:" >&2
  cat "$work/hold.err" >&2
  exit 1
fi
sleep 1
rss_busy=$(rss_kib "$server_pid")
exec 3>&-
wait "$hold_pid" 2>/dev/null || true
stop

echo
echo "Requests/second, wrk -t1 -c$connections -d$duration, 15-byte answers on loopback"
printf '  %-34s %12s\n' "tovu health, access log to file" "$tovu_log"
printf '  %-34s %12s\n' "nginx return 200, access log" "$nginx_rps"
printf '  %-34s %12s\n' "tovu health, no access log" "$tovu_nolog"
printf '  %-34s %12s\n' "lighttpd static file, no log" "$lighttpd_rps"
echo "Ratios"
printf '  %-34s %12s\n' "tovu / nginx" "$(ratio "$tovu_log" "$nginx_rps")"
printf '  %-34s %12s\n' "tovu (no log) / lighttpd" "$(ratio "$tovu_nolog" "$lighttpd_rps")"
echo "tovu resident memory"
printf '  %-34s %9s KiB\n' "idle" "$rss_idle"
printf '  %-34s %9s KiB\n' "with $idle_connections idle connections" "$rss_busy"
echo "wrk reports: $out"
