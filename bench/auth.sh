#!/usr/bin/env bash
# What credentials cost: the same request anonymously, with Basic, with Digest, and with Basic
# against a "$6$" password hash, each against one server process, in alternating rounds. The
# server runs on CPU 0 and wrk on CPU 1, on loopback, without an access log.
#
#   bench/auth.sh                        # DURATION=5s ROUNDS=3 CONNECTIONS=64
#   REQUESTS="GET /hello.txt" bench/auth.sh
#
# Two requests by default, separated by ",": OPTIONS / touches no file, so the credential check is
# as large a share of the request as it can be; GET /hello.txt is a 6-byte download. (wrk sends
# only methods it knows, so CHECKAUTH is out.) Raw wrk output lands in bench/out/auth-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
IFS=, read -r -a requests <<<"${REQUESTS:-OPTIONS /,GET /hello.txt}"

scripts/install-deps.sh wrk
make release
tovu=$PWD/build/release/tovu

if [[ $(nproc) -lt 2 ]]; then
  echo "warning: fewer than 2 CPUs; server and wrk will share one" >&2
  server_cpu=0 client_cpu=0
else
  server_cpu=0 client_cpu=1
fi

work=$(mktemp -d)
out=bench/out/auth-$(date +%Y%m%d-%H%M%S)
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

# start NAME ARGS...: runs tovu on the server CPU; its pid goes into $server_pid.
start() {
  local name=$1
  shift
  port=$(free_port)
  taskset -c "$server_cpu" "$tovu" -b 127.0.0.1 -p "$port" --log-format "" "$@" "$work/root" \
    >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/__tovu__/health" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start; its output:" >&2
  cat "$work/$name.out" "$work/$name.err" >&2
  exit 1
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

# script NAME [AUTHORIZATION]: a wrk script sending $method $path with that header.
script() {
  local file=$work/$1-$method.lua
  {
    printf 'wrk.method = "%s"\n' "$method"
    printf 'wrk.path = "%s"\n' "$path"
    if [[ $# -gt 1 ]]; then printf 'wrk.headers["Authorization"] = %s\n' "$(lua_string "$2")"; fi
  } >"$file"
  echo "$file"
}

lua_string() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

# check NAME AUTHORIZATION: the request must be let in with these credentials.
check() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" -H "Authorization: $2" \
    "http://127.0.0.1:$port$path")
  if [[ $status == 401 || $status == 403 ]]; then
    echo "$1 credentials were refused ($status)" >&2
    exit 1
  fi
  echo "$1: $method $path answers $status" >&2
}

# The server's CPU time so far (user + system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
tick_us=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1e6 / hz }')

# run NAME SCRIPT: "requests/second server-CPU-microseconds/request", wrk's report kept. The CPU
# time per request does not depend on what else the machine is running.
run() {
  local name=$1 file=$2 report before after
  report=$out/$name-$method-$round.txt
  before=$(cpu_ticks)
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"$duration" -s "$file" \
    "http://127.0.0.1:$port" >"$report"
  after=$(cpu_ticks)
  awk -v ticks=$((after - before)) -v tick_us="$tick_us" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %.2f\n", rps, requests ? ticks * tick_us / requests : 0 }' "$report"
}

# Means of the rounds' two columns.
mean() { awk '{ r += $1; c += $2; n++ } END { if (n) printf "%.0f %.2f", r / n, c / n; else print "0 0" }'; }
# Time per request relative to the anonymous one: from the rates, and from the CPU times.
cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'; }
cpu_cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b / a - 1) * 100 }'; }

mkdir -p "$work/root"
printf 'hello\n' >"$work/root/hello.txt"

basic() { printf 'Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w0)"; }

digest_for() {
  python3 - "$1" "$method" "$path" <<'PY'
import hashlib, sys
nonce, method, uri = sys.argv[1:]
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
ha1, ha2 = md5("alice:TOVU:wonderland"), md5(f"{method}:{uri}")
response = md5(f"{ha1}:{nonce}:00000001:0a4f113b:auth:{ha2}")
print(f'Digest username="alice", realm="TOVU", nonce="{nonce}", uri="{uri}", '
      f'qop=auth, nc=00000001, cnonce="0a4f113b", response="{response}"')
PY
}

report=()
header() { report+=("" "$1" "$(printf '  %-26s %9s %9s %12s %10s' "" "req/s" "cost" "CPU us/req" "CPU cost")"); }
# row NAME "RPS CPU" ["RPS CPU" of the anonymous baseline]
row() {
  local -a m=($2) base=(${3:-})
  if [[ -n ${3:-} ]]; then
    report+=("$(printf '  %-26s %9s %9s %12s %10s' "$1" "${m[0]}" "$(cost "${base[0]}" "${m[0]}")" \
      "${m[1]}" "$(cpu_cost "${base[1]}" "${m[1]}")")")
  else
    report+=("$(printf '  %-26s %9s %9s %12s' "$1" "${m[0]}" "" "${m[1]}")")
  fi
}

hash=$(openssl passwd -6 wonderland)
for request in "${requests[@]}"; do
  method=${request%% *}
  path=${request#* }
  header "$method $path"

  # ---- plain passwords: anonymous, Basic and Digest against one process, rounds alternating ----
  start plain --auth "@/:rw" --auth "alice:wonderland@/:rw"
  nonce=$(curl -s -D - -o /dev/null -X LOGOUT "http://127.0.0.1:$port/" |
    sed -n 's/^www-authenticate: Digest .*nonce="\([0-9a-f]*\)".*/\1/ip' | tr -d '\r')
  digest=$(digest_for "$nonce")
  check Basic "$(basic alice wonderland)"
  check Digest "$digest"
  anonymous_script=$(script anonymous)
  basic_script=$(script basic "$(basic alice wonderland)")
  digest_script=$(script digest "$digest")
  anonymous=() basic_rps=() digest_rps=()
  for round in $(seq "$rounds"); do
    anonymous+=("$(run anonymous "$anonymous_script")")
    basic_rps+=("$(run basic "$basic_script")")
    digest_rps+=("$(run digest "$digest_script")")
  done
  stop
  a=$(printf '%s\n' "${anonymous[@]}" | mean)
  b=$(printf '%s\n' "${basic_rps[@]}" | mean)
  d=$(printf '%s\n' "${digest_rps[@]}" | mean)
  row anonymous "$a"
  row Basic "$b" "$a"
  row Digest "$d" "$a"

  # ---- a "$6$" password hash (5000 rounds, the default), in a process of its own ----
  start hashed --auth "@/:rw" --auth "bob:$hash@/:rw"
  check 'Basic ($6$)' "$(basic bob wonderland)"
  hashed_script=$(script hashed "$(basic bob wonderland)")
  anonymous_hashed=() hashed_rps=()
  for round in $(seq "$rounds"); do
    anonymous_hashed+=("$(run anonymous-hashed "$anonymous_script")")
    hashed_rps+=("$(run hashed "$hashed_script")")
  done
  stop
  ah=$(printf '%s\n' "${anonymous_hashed[@]}" | mean)
  h=$(printf '%s\n' "${hashed_rps[@]}" | mean)
  row "anonymous (\$6\$ process)" "$ah"
  row "Basic, \$6\$ hash" "$h" "$ah"
done

echo
echo "Requests/second, wrk -t1 -c$connections -d$duration, mean of $rounds alternating rounds"
printf '%s\n' "${report[@]}"
echo
echo "cost: time per request relative to anonymous in the same process, from the rates; CPU cost:"
echo "the same from the server's CPU time per request (user + system), which other load on the"
echo "machine does not skew"
echo "wrk reports: $out"
