# Shared pieces of the benchmark scripts. Each script starts with
#
#   set -euo pipefail
#   cd "$(dirname "$0")/.."
#   source bench/lib.sh
#   bench_init NAME
#
# and then gets: pinned servers (CPU 0) and clients (CPU 1), free ports, servers started and
# stopped with bounded waits and killed on any exit (Ctrl+C included), readiness waits, wrk and
# h2load runners that print requests/second and the server's CPU microseconds per request,
# interleaved rounds with medians, ratios, and nginx/lighttpd configuration writers.
#
# The runners read the calling script's settings: $duration (seconds), $connections (wrk),
# $clients and $streams (h2load), $rounds.
#
# Raw outputs (server logs, wrk and h2load reports) go to $out = bench/out/NAME-<time>/;
# scratch files go to $work, a temporary folder removed on exit (KEEP_WORK=1 keeps it).
#
# Common environment: SKIP_BUILD=1 uses the existing build; BUILD_DIR=dir builds there with CMake
# instead of `make release`; TOVU_BIN=path runs that binary (another version, for comparisons);
# SERVER_CPU / CLIENT_CPU override the pinning (defaults 0 and 1).

# ---- set-up -----------------------------------------------------------------------------------

# bench_init NAME: output and scratch folders, CPU pinning, clean-up traps.
bench_init() {
  bench_name=$1
  if [[ $(nproc) -lt 2 ]]; then
    echo "warning: fewer than 2 CPUs; server and client will share one" >&2
    server_cpu=${SERVER_CPU:-0} client_cpu=${CLIENT_CPU:-0}
  else
    server_cpu=${SERVER_CPU:-0} client_cpu=${CLIENT_CPU:-1}
  fi
  out=$PWD/bench/out/$bench_name-$(date +%Y%m%d-%H%M%S)
  mkdir -p "$out"
  work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-bench-$bench_name.XXXXXX")
  chmod 755 "$work"  # servers that drop privileges still read what lies below
  shopt -s inherit_errexit
  pids=()
  declare -gA pid_of=()
  declare -gA rps_runs=() cpu_runs=()
  tick_us=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1e6 / hz }')
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops every process still running (servers, holders) and removes the scratch folder.
bench_cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do stop_pid "$pid" 50; done
  if [[ -n ${KEEP_WORK:-} ]]; then
    echo "scratch files kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}

# bench_deps PACKAGE...: installs what is missing (with the build's own packages).
bench_deps() { scripts/install-deps.sh "$@"; }

# bench_build: the release build of tovu, or the binary TOVU_BIN names; sets $tovu.
bench_build() {
  if [[ -n ${TOVU_BIN:-} ]]; then
    tovu=$(realpath "$TOVU_BIN")
  elif [[ -n ${BUILD_DIR:-} ]]; then
    if [[ -z ${SKIP_BUILD:-} ]]; then
      cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVU_TESTS=OFF >/dev/null
      cmake --build "$BUILD_DIR" --target tovu >/dev/null
    fi
    tovu=$(realpath "$BUILD_DIR")/tovu
  else
    [[ -n ${SKIP_BUILD:-} ]] || make release
    tovu=$PWD/build/release/tovu
  fi
  [[ -x $tovu ]] || { echo "no tovu binary at $tovu" >&2; exit 1; }
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
}

# seconds VALUE: "10", "10s" -> 10 (wrk takes either; h2load and curl want plain seconds).
seconds() {
  local v=${1%s}
  [[ $v =~ ^[0-9]+$ && $v -gt 0 ]] || { echo "not a duration in seconds: $1" >&2; exit 1; }
  echo "$v"
}

# positive VALUE NAME: checks a count from the environment.
positive() {
  [[ $1 =~ ^[0-9]+$ && $1 -gt 0 ]] || { echo "$2 must be a positive integer, not '$1'" >&2; exit 1; }
  echo "$1"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- servers ----------------------------------------------------------------------------------

# server_start NAME COMMAND...: runs COMMAND on the server CPU, its output in $out/NAME.{out,err};
# the pid goes into $server_pid and ${pid_of[NAME]}.
server_start() {
  local name=$1
  shift
  taskset -c "$server_cpu" "$@" >"$out/$name.out" 2>"$out/$name.err" &
  server_pid=$!
  pid_of[$name]=$server_pid
  pids+=("$server_pid")
}

# tovu_start NAME [OPTION...] ROOT: tovu on 127.0.0.1 and a fresh free port, left in $port.
tovu_start() {
  local name=$1
  shift
  port=$(free_port)
  server_start "$name" "$tovu" -b 127.0.0.1 -p "$port" "$@"
}

# stop_pid PID [TENTHS]: interrupt, wait at most TENTHS tenths of a second (default 100), kill.
stop_pid() {
  local pid=$1 tenths=${2:-100}
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq "$tenths"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# server_stop [NAME]: stops the named server, or the last one started.
server_stop() {
  local pid=${server_pid:-}
  [[ $# -gt 0 ]] && pid=${pid_of[$1]:-}
  [[ -n $pid ]] || return 0
  stop_pid "$pid"
  local kept=() p
  for p in "${pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}

# server_dump NAME: its output, after a failure.
server_dump() {
  echo "---- $1 output:" >&2
  cat "$out/$1.out" "$out/$1.err" >&2 2>/dev/null || true
}

# wait_ready NAME URL [BODY [CURL_OPTION...]]: waits up to 10 s for a 200 (with exactly BODY if
# given and not empty) from the server started as NAME; exits with its output if none comes.
wait_ready() {
  local name=$1 url=$2 body=${3:-} pid=${pid_of[$1]:-} got status
  shift $(($# < 3 ? $# : 3))
  for _ in $(seq 100); do
    if got=$(curl -s --max-time 1 -o "$work/ready.body" -w '%{http_code}' "$@" "$url") &&
      [[ $got == 200 ]] && { [[ -z $body ]] || [[ $(cat "$work/ready.body") == "$body" ]]; }; then
      return 0
    fi
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  status=${got:-none}
  echo "$name did not answer $url with 200${body:+ and $body} (last status $status)" >&2
  server_dump "$name"
  exit 1
}

# ---- measuring --------------------------------------------------------------------------------

# cpu_ticks PID: user + system CPU time of all its threads so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# rss_kib PID: resident memory.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# wrk_run LABEL PID URL [WRK_OPTION...]: "requests/second CPU-microseconds/request" of the server
# PID, from wrk -t1 -c$connections -d$duration; the report is kept as $out/LABEL.txt. CPU time per
# request does not depend on how much of CPU 0 the server was given, so it is the steadier figure
# on a shared machine.
wrk_run() {
  local label=$1 pid=$2 url=$3 before after report=$out/$1.txt
  shift 3
  before=$(cpu_ticks "$pid")
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${duration}s" "$@" "$url" >"$report"
  after=$(cpu_ticks "$pid")
  if grep -q 'Non-2xx\|Socket errors' "$report"; then
    echo "warning: $label had errors:" >&2
    grep 'Non-2xx\|Socket errors' "$report" >&2
  fi
  awk -v ticks=$((after - before)) -v tick_us="$tick_us" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, requests ? ticks * tick_us / requests : 0 }' "$report"
}

# h2load_run LABEL PID URL [H2LOAD_OPTION...]: the same with h2load -c$clients -m$streams over
# $duration seconds after a 1-second warm-up; the CPU time is sampled after the warm-up.
h2load_run() {
  local label=$1 pid=$2 url=$3 report=$out/$1.txt before after
  shift 3
  taskset -c "$client_cpu" h2load -c"$clients" -m"$streams" -D"$duration" --warm-up-time=1 "$@" \
    "$url" >"$report" 2>&1 &
  local client=$!
  sleep 1
  before=$(cpu_ticks "$pid")
  wait "$client" || true
  after=$(cpu_ticks "$pid")
  if ! grep -q ' 0 failed, 0 errored' "$report" || ! grep -q ' 0 3xx, 0 4xx, 0 5xx' "$report"; then
    echo "warning: $label had failures:" >&2
    grep -E '^requests:|^status codes:' "$report" >&2 || cat "$report" >&2
  fi
  grep -q '^Application protocol: h2c\|^Application protocol: h2' "$report" ||
    echo "warning: $label did not speak HTTP/2" >&2
  awk -v ticks=$((after - before)) -v tick_us="$tick_us" '
    /^finished in/ { rps = $4 }
    /^requests:/ { done = $8 }
    END { printf "%.0f %.2f\n", rps, done ? ticks * tick_us / done : 0 }' "$report"
}

# run_rounds MEASURE NAME...: $rounds rounds, each running `MEASURE NAME ROUND` for every NAME in
# turn, so slow phases of a shared machine spread over all contenders; every "rps cpu" line
# is recorded under its NAME (see median_rps, median_cpu, spread).
run_rounds() {
  local measure=$1 round name result
  shift
  for round in $(seq "$rounds"); do
    for name in "$@"; do
      result=$("$measure" "$name" "$round")
      record "$name" "$result"
      echo "  round $round/$rounds  $(printf '%-24s' "$name") $result" >&2
    done
  done
}

# record NAME "RPS CPU"
record() {
  local -a m
  read -r -a m <<<"$2"
  rps_runs[$1]+="${m[0]} "
  cpu_runs[$1]+="${m[1]:-0} "
}

# median VALUE...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print 0; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m }'
}

median_rps() { printf '%.0f' "$(median ${rps_runs[$1]})"; }
median_cpu() { printf '%.2f' "$(median ${cpu_runs[$1]})"; }

# spread NAME: (max - min) / median of its req/s, in percent: how noisy its rounds were.
spread() {
  printf '%s\n' ${rps_runs[$1]} | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (m > 0) printf "%.0f%%", (v[NR] - v[1]) / m * 100; else print "n/a" }'
}

# best VALUE...: the largest.
best() { printf '%s\n' "$@" | sort -g | tail -n1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The table of the four contenders of health.sh and h2.sh, from the runs recorded by run_rounds.
peer_line() { printf '  %-34s %12s %8s %12s\n' "$@"; }
peer_row() { peer_line "$1" "$(median_rps "$2")" "$(spread "$2")" "$(median_cpu "$2")"; }
peer_ratio_row() {
  peer_line "$1" "$(ratio "$(median_rps "$2")" "$(median_rps "$3")")" "" \
    "$(ratio "$(median_cpu "$2")" "$(median_cpu "$3")")"
}
peer_table() {
  peer_line "" "req/s" "spread" "CPU us/req"
  peer_row "tovu health, access log to file" tovu-log
  peer_row "nginx return 200, access log" nginx
  peer_row "tovu health, no access log" tovu-nolog
  peer_row "lighttpd static file, no log" lighttpd
  echo "Ratios of medians (CPU below 1.00: tovu spends less per request)"
  peer_ratio_row "tovu / nginx" tovu-log nginx
  peer_ratio_row "tovu (no log) / lighttpd" tovu-nolog lighttpd
}

# wait_for_ready_line FILE PID: waits up to 60 s for a helper process to write "ready" to FILE; false
# when it does not (or exits first).
wait_for_ready_line() {
  local file=$1 pid=$2
  for _ in $(seq 600); do
    grep -q ready "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q ready "$file" 2>/dev/null
}

# ---- peer configurations ----------------------------------------------------------------------

# nginx_conf DIR KEY=VALUE...: writes DIR/nginx.conf: one process in the foreground (no master,
# so its CPU time is the server's), one server block. Keys:
#   listen=ADDRESS:PORT[ FLAGS]   repeatable, e.g. listen="127.0.0.1:8080 http2"
#   root=PATH                     document root (none by default)
#   access_log=PATH               default off
#   http=TEXT, server=TEXT        extra directives for the http and server blocks
nginx_conf() {
  local dir=$1 root="" access_log=off http="" server="" kv listens=()
  shift
  for kv in "$@"; do
    case $kv in
      listen=*) listens+=("    listen ${kv#listen=};") ;;
      root=*) root=${kv#root=} ;;
      access_log=*) access_log=${kv#access_log=} ;;
      http=*) http=${kv#http=} ;;
      server=*) server=${kv#server=} ;;
      *) echo "nginx_conf: unknown key in '$kv'" >&2; exit 1 ;;
    esac
  done
  mkdir -p "$dir/tmp"
  {
    cat <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log $access_log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 100000000;
$http
  server {
EOF
    printf '%s\n' "${listens[@]}"
    [[ -z $root ]] || echo "    root $root;"
    cat <<EOF
$server
  }
}
EOF
  } >"$dir/nginx.conf"
}

# nginx_start NAME DIR: runs the configuration nginx_conf wrote into DIR.
nginx_start() { server_start "$1" "$nginx" -p "$2" -c "$2/nginx.conf" -e "$2/error.log"; }

# lighttpd_conf DIR KEY=VALUE...: writes DIR/lighttpd.conf. Keys:
#   root=PATH, port=PORT (required); mime=TEXT (the mimetype.assign list, default everything
#   application/octet-stream); h2=1 (HTTP/2, prior knowledge included); extra=TEXT (more lines).
lighttpd_conf() {
  local dir=$1 root="" port="" mime='"" => "application/octet-stream"' h2="" extra="" kv
  shift
  for kv in "$@"; do
    case $kv in
      root=*) root=${kv#root=} ;;
      port=*) port=${kv#port=} ;;
      mime=*) mime=${kv#mime=} ;;
      h2=*) h2=${kv#h2=} ;;
      extra=*) extra=${kv#extra=} ;;
      *) echo "lighttpd_conf: unknown key in '$kv'" >&2; exit 1 ;;
    esac
  done
  [[ -n $root && -n $port ]] || { echo "lighttpd_conf needs root= and port=" >&2; exit 1; }
  mkdir -p "$dir"
  {
    cat <<EOF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
server.max-fds = 8192
mimetype.assign = ( $mime )
EOF
    [[ -z $h2 ]] ||
      echo 'server.feature-flags = ( "server.h2proto" => "enable", "server.h2c" => "enable" )'
    [[ -z $extra ]] || echo "$extra"
  } >"$dir/lighttpd.conf"
}

lighttpd_start() { server_start "$1" "$lighttpd" -D -f "$2/lighttpd.conf"; }
