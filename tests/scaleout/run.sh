#!/usr/bin/env bash
# Replicas behind a load balancer. HAProxy, started here with its own configuration in a temporary
# folder (never as the system's service), balances round robin over two tovu processes that serve
# one shared folder, share the Digest nonce secret through --nonce-secret-file and are health-checked
# on /__tovu__/health. Through the balancer:
#
#   - Digest logins: nonces made by one replica are good on the other (curl --digest, and a client
#     that keeps one nonce for many requests as browsers do), and so are download tokens;
#   - uploads (a Digest PUT, and a PUT continued by a PATCH "append" that the other replica takes)
#     and downloads (whole and a range) are byte for byte what was sent;
#   - a stream of downloads, small GETs and uploads runs while one replica is stopped with SIGTERM:
#     no request fails that the balancer could send again (it retries what the stopping replica
#     refuses or closes without an answer, and holds uploads up to 8 KiB whole to do so; failed
#     larger ones are counted), every upload that was answered 2xx is on disk byte for byte, no
#     part of an upload and no work file is left where anyone can see it, and the replica exits 0
#     (tests/scaleout/stream.py).
#
# Run by make test with small sizes (seconds, correctness only):
#
#   TOVU_BINARY=path/to/tovu tests/scaleout/run.sh
#
# With BENCH=1 (bench/scaleout.sh) it first measures requests per second of a small-file GET
# through the balancer with two replicas and with one (h2load, ROUNDS interleaved rounds of
# DURATION seconds, CLIENTS connections), then runs the stop with larger numbers and prints the
# failed requests. Sizes: LARGE_MIB (the downloaded file), WARM (requests of each kind before and
# after the stop), DOWNLOADERS, GETTERS, UPLOADERS, UPLOAD_SIZES (bytes, comma-separated).
# REPLICA_CPUS="0 1" pins the replicas (one CPU each) and BALANCER_CPUS="2-3" the balancer and
# h2load; KEEP_WORK=1 keeps the scratch folder.
#
# Exits 77 (a skip) when a tool is missing; scripts/install-deps.sh installs them.
set -euo pipefail

: "${TOVU_BINARY:?TOVU_BINARY must name the tovu binary to test}"
BENCH=${BENCH:-}
LARGE_MIB=${LARGE_MIB:-8}
WARM=${WARM:-20}
DOWNLOADERS=${DOWNLOADERS:-1}
GETTERS=${GETTERS:-2}
UPLOADERS=${UPLOADERS:-2}
UPLOAD_SIZES=${UPLOAD_SIZES:-1,1000,8000,70000,700000}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CLIENTS=${CLIENTS:-32}
REPLICA_CPUS=${REPLICA_CPUS:-}
BALANCER_CPUS=${BALANCER_CPUS:-}
HAPROXY=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}

tools=(curl python3 cmp)
[[ -z $BENCH ]] || tools+=(h2load)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if [[ ! -x $HAPROXY ]]; then
  echo "SKIPPED: haproxy is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
TESTS=$(cd "$(dirname "$0")" && pwd)
balancer_pin=()
[[ -z $BALANCER_CPUS ]] || balancer_pin=(taskset -c "$BALANCER_CPUS")

# shellcheck source=tests/lib.sh
source "$TESTS/../lib.sh"
scratch_dir scaleout
declare -A PID=() PORT=()
check() { if "${@:2}"; then pass "$1"; else fail "$1"; fi; }
dump() { echo "---- $1:"; tail -n 30 "$WORK/$1" || true; }

# ---------------------------------------------------------------------------------------------
# The shared folder: a large file and small ones that anyone may read, and where anyone may write
# (pub/), and files that need a login (private/). The nonce secret file is what the replicas share.
SHARED=$WORK/shared
mkdir -p "$SHARED/pub/small" "$SHARED/private"
head -c $((LARGE_MIB << 20)) /dev/urandom >"$SHARED/pub/large.bin"
for i in $(seq 0 49); do printf 'small file %s\n' "$i.txt" >"$SHARED/pub/small/$i.txt"; done
DIGEST_FILES=24
for i in $(seq "$DIGEST_FILES"); do printf 'private %s\n' "$i" >"$SHARED/private/$i.txt"; done
head -c 32 /dev/urandom >"$WORK/nonce-secret"
USER_RULE='alice:wonderland@/:rw'
ANON_RULE='@/pub:rw'

# start_replica NAME [CPU]: a tovu process on the shared folder, on a free loopback port.
start_replica() {
  local name=$1 cpu=${2:-} pin=()
  [[ -z $cpu ]] || pin=(taskset -c "$cpu")
  launch_replica() {
    "${pin[@]}" "$TOVU_BINARY" -b 127.0.0.1 -p "$SERVER_PORT" -A -a "$USER_RULE" -a "$ANON_RULE" \
      --nonce-secret-file "$WORK/nonce-secret" --log-file "$WORK/$name.log" \
      --log-format '$remote_user "$request" $status' "$SHARED" >"$WORK/$name.out" 2>&1 &
  }
  if start_on_free_port launch_replica; then
    PORT[$name]=$SERVER_PORT
    PID[$name]=$SERVER_PID
    return 0
  fi
  dump "$name.out"
  echo "FAIL: replica $name did not start"
  exit 1
}

# haproxy_cmd COMMAND: one command on the balancer's admin socket.
haproxy_cmd() {
  python3 - "$WORK/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
sys.stdout.write(out.decode())
PY
}

# lb_stat NAME FIELD: a field of `show stat` for the server NAME (or BACKEND).
lb_stat() {
  haproxy_cmd "show stat" | awk -F, -v sv="$1" -v f="$2" '
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; sub(/^# /, "", h); col[h] = i } }
    $1 == "replicas" && $2 == sv { print $col[f] }'
}

# wait_status NAME STATUS...: waits up to 30 s for the balancer to see the replica in one of them.
wait_status() {
  local name=$1 got=""
  shift
  for _ in $(seq 300); do
    got=$(lb_stat "$name" status 2>/dev/null || true)
    for want in "$@"; do [[ $got == "$want" ]] && return 0; done
    sleep 0.1
  done
  echo "balancer still sees $name as '${got:-nothing}', not $*"
  return 1
}

# The balancer. Connection failures are retried on the other replica (option redispatch 1: every
# retry picks another server) and so are requests a replica closed without an answer, which is
# what a replica that stops between two requests on a kept-alive connection may do; HAProxy replays
# only requests it holds whole (up to its 16 KiB buffer, so it waits for a body that fits before it
# sends the request on), and only those whose methods may be repeated: a PATCH that appends, a
# MOVE or a POST is never sent twice.
start_balancer() {
  local attempt
  for attempt in 1 2 3 4 5; do
    PORT[balancer]=$(free_port)
    cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn 4096
  stats socket $WORK/haproxy.sock mode 600 level admin
  log stdout format raw local0

defaults
  mode http
  log global
  option httplog
  option dontlog-normal
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 10s
  retries 3
  option redispatch 1
  retry-on conn-failure empty-response 503

frontend entry
  bind 127.0.0.1:${PORT[balancer]}
  default_backend replicas

backend replicas
  balance roundrobin
  option http-buffer-request
  http-request disable-l7-retry unless METH_GET || METH_PUT || METH_DELETE || METH_OPTIONS || { method PROPFIND }
  option httpchk
  http-check send meth GET uri /__tovu__/health
  http-check expect status 200
  default-server check inter 200ms fall 2 rise 1
  server r1 127.0.0.1:${PORT[r1]}
  server r2 127.0.0.1:${PORT[r2]}
EOF
    "$HAPROXY" -c -q -f "$WORK/haproxy.cfg" >"$WORK/haproxy.out" 2>&1 || { dump haproxy.out; exit 1; }
    "${balancer_pin[@]}" "$HAPROXY" -db -f "$WORK/haproxy.cfg" >>"$WORK/haproxy.out" 2>&1 &
    PID[balancer]=$!
    stop_at_exit "${PID[balancer]}"
    for _ in $(seq 100); do
      [[ -S $WORK/haproxy.sock ]] && break
      kill -0 "${PID[balancer]}" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "${PID[balancer]}" 2>/dev/null && wait_status r1 UP && wait_status r2 UP; then
      URL="http://127.0.0.1:${PORT[balancer]}"
      return 0
    fi
    stop_pid "${PID[balancer]}" KILL
    forget_pid "${PID[balancer]}"
    rm -f "$WORK/haproxy.sock"
  done
  dump haproxy.out
  echo "FAIL: the balancer did not start"
  exit 1
}

read -r -a cpus <<<"$REPLICA_CPUS"
start_replica r1 "${cpus[0]:-}"
start_replica r2 "${cpus[1]:-}"
start_balancer
echo "balancer $URL -> replicas on ports ${PORT[r1]} and ${PORT[r2]}"

# ---------------------------------------------------------------------------------------------
echo "== Digest logins"
# curl answers each URL's challenge and keeps no nonce from one URL to the next, so round robin
# gives every challenge to one replica and every answer to it to the other: each file is fetched
# only if the other replica accepts the nonce, with no second challenge.
args=()
for i in $(seq "$DIGEST_FILES"); do args+=(-o "$WORK/got-$i.txt" "$URL/private/$i.txt"); done
curl -sS -v --digest -u alice:wonderland "${args[@]}" 2>"$WORK/digest.trace" || true
ok=0
for i in $(seq "$DIGEST_FILES"); do cmp -s "$SHARED/private/$i.txt" "$WORK/got-$i.txt" && ok=$((ok + 1)); done
check "curl --digest fetched $ok of $DIGEST_FILES files right" test "$ok" -eq "$DIGEST_FILES"
challenges=$(grep -c '^< HTTP/1.1 401' "$WORK/digest.trace" || true)
check "one challenge for each of them ($challenges)" test "$challenges" -eq "$DIGEST_FILES"
# Files challenged by one replica and served to alice by the other.
crossed=$(awk '
  FNR == 1 { replica++ }
  $NF == 401 && $3 ~ /^\/private\// { challenged[$3] = replica }
  $1 == "alice" && $NF == 200 && $3 ~ /^\/private\// { served[$3] = replica }
  END { for (p in served) if (p in challenged && challenged[p] != served[p]) n++; print n + 0 }' \
  "$WORK/r1.log" "$WORK/r2.log")
check "$crossed answers were accepted by the replica that did not make their nonce" test "$crossed" -gt 0

# What a browser does: after one challenge, every request carries the same nonce (nc counting up),
# whichever replica it reaches.
python3 - "${PORT[balancer]}" "$DIGEST_FILES" >"$WORK/reuse.out" 2>&1 <<'PY' || true
import hashlib, http.client, os, re, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
conn.request("GET", "/private/1.txt")
r = conn.getresponse()
r.read()
challenge = r.getheader("www-authenticate", "")
nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
challenges, wrong = 1, 0
ha1 = md5("alice:TOVU:wonderland")
for nc in range(1, count + 1):
    uri = f"/private/{nc}.txt"
    cnonce = os.urandom(8).hex()
    response = md5(f"{ha1}:{nonce}:{nc:08x}:{cnonce}:auth:{md5('GET:' + uri)}")
    conn.request("GET", uri, headers={"Authorization": f'Digest username="alice", realm="TOVU", nonce="{nonce}", '
                 f'uri="{uri}", qop=auth, nc={nc:08x}, cnonce="{cnonce}", response="{response}"'})
    r = conn.getresponse()
    body = r.read()
    challenges += r.status == 401
    wrong += r.status != 200 or body != f"private {nc}\n".encode()
print(challenges, wrong)
PY
read -r challenges wrong <"$WORK/reuse.out" || true
check "one nonce for $DIGEST_FILES requests: ${challenges:-?} challenge(s), ${wrong:-?} wrong answers" \
  test "${challenges:-0}" -eq 1 -a "${wrong:-1}" -eq 0
served_by() { grep -c "^alice \"GET /private/" "$WORK/$1.log" || true; }
check "both replicas served alice ($(served_by r1) and $(served_by r2) requests)" \
  test "$(served_by r1)" -gt 0 -a "$(served_by r2)" -gt 0

# A download token made by one replica is good on the other: it is signed with a key made from the
# user's rule, not from anything of one process.
token=$(curl -sS -u alice:wonderland "$URL/private/2.txt?tokengen" || true)
ok=0
for _ in 1 2 3 4; do
  [[ $(curl -sS "$URL/private/2.txt?token=$token" || true) == "private 2" ]] && ok=$((ok + 1))
done
check "a download token works through the balancer ($ok of 4)" test "$ok" -eq 4

echo "== uploads and downloads"
head -c 300000 /dev/urandom >"$WORK/digest-up.bin"
status=$(curl -sS -o /dev/null -w '%{http_code}' --digest -u alice:wonderland -T "$WORK/digest-up.bin" \
  "$URL/private/up/digest-up.bin" || true)
check "a Digest PUT is stored byte for byte (status $status)" \
  cmp -s "$WORK/digest-up.bin" "$SHARED/private/up/digest-up.bin"

# A PUT of the first part, and the rest appended with PATCH: round robin gives the two requests to
# different replicas, so the second works on what the first wrote to the shared folder.
head -c 3000000 /dev/urandom >"$WORK/resumed.bin"
head -c 1000000 "$WORK/resumed.bin" >"$WORK/resumed.head"
tail -c +1000001 "$WORK/resumed.bin" >"$WORK/resumed.tail"
put=$(curl -sS -o /dev/null -w '%{http_code}' -T "$WORK/resumed.head" "$URL/pub/resumed.bin" || true)
patch=$(curl -sS -o /dev/null -w '%{http_code}' -X PATCH -H 'X-Update-Range: append' \
  -T "$WORK/resumed.tail" "$URL/pub/resumed.bin" || true)
check "PUT then PATCH append give the whole file (statuses $put, $patch)" \
  cmp -s "$WORK/resumed.bin" "$SHARED/pub/resumed.bin"
check "the PUT and the PATCH went to different replicas" \
  test "$(grep -l '"PUT /pub/resumed.bin' "$WORK/r1.log" "$WORK/r2.log")" != \
  "$(grep -l '"PATCH /pub/resumed.bin' "$WORK/r1.log" "$WORK/r2.log")"

for i in 1 2; do
  curl -sS -o "$WORK/large-$i.bin" "$URL/pub/large.bin" || true
  check "download $i of the large file is byte for byte" cmp -s "$SHARED/pub/large.bin" "$WORK/large-$i.bin"
done
curl -sS -o "$WORK/range.bin" -r 1000000-1999999 "$URL/pub/large.bin" || true
check "a range of it is byte for byte" cmp -s <(tail -c +1000001 "$SHARED/pub/large.bin" | head -c 1000000) "$WORK/range.bin"
curl -sS -o "$WORK/back.bin" --digest -u alice:wonderland "$URL/private/up/digest-up.bin" || true
check "the uploaded file comes back byte for byte" cmp -s "$WORK/digest-up.bin" "$WORK/back.bin"

# ---------------------------------------------------------------------------------------------
if [[ -n $BENCH ]]; then
  echo "== requests per second through the balancer: two replicas against one"
  echo "   h2load -c$CLIENTS over HTTP/1.1, $ROUNDS rounds of ${DURATION}s, GET of a small file"
  declare -A runs=()
  for round in $(seq "$ROUNDS"); do
    for setup in two one; do
      if [[ $setup == one ]]; then haproxy_cmd "disable server replicas/r2" >/dev/null; fi
      report=$WORK/h2load-$setup-$round.txt
      "${balancer_pin[@]}" h2load --h1 -c"$CLIENTS" -D"$DURATION" --warm-up-time=1 "$URL/pub/small/1.txt" >"$report" 2>&1 || true
      haproxy_cmd "enable server replicas/r2" >/dev/null
      wait_status r2 UP
      rps=$(awk '/^finished in/ { print $4 }' "$report")
      if ! grep -q ' 0 failed, 0 errored' "$report" || ! grep -q ' 0 3xx, 0 4xx, 0 5xx' "$report"; then
        echo "   warning: round $round ($setup) had failures:"; grep -E '^requests:|^status codes:' "$report"
      fi
      runs[$setup]+="${rps:-0} "
      printf '   round %s/%s  %s replica(s): %.0f req/s\n' "$round" "$ROUNDS" "$setup" "${rps:-0}"
    done
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  two=$(median ${runs[two]}) one=$(median ${runs[one]})
  printf '   median: two replicas %.0f req/s, one replica %.0f req/s, ratio %s\n' "$two" "$one" \
    "$(awk -v a="$two" -v b="$one" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
fi

# ---------------------------------------------------------------------------------------------
echo "== one replica stops (SIGTERM) during a stream of requests"
retries_before=$(lb_stat BACKEND wretr) redispatches_before=$(lb_stat BACKEND wredis)
r2_before=$(grep -c '"GET /pub/\|"PUT /pub/up/' "$WORK/r2.log" || true)
python3 "$TESTS/stream.py" --port "${PORT[balancer]}" --root "$SHARED" --ready "$WORK/ready" \
  --control "$WORK/control" --warm "$WARM" --downloaders "$DOWNLOADERS" --getters "$GETTERS" \
  --uploaders "$UPLOADERS" --upload-sizes "$UPLOAD_SIZES" --time-limit 300 >"$WORK/stream.out" 2>&1 &
PID[stream]=$!
stop_at_exit "${PID[stream]}"
# Its warm-up may take as long as its own time limit (large files, many rounds).
for _ in $(seq 3000); do
  [[ -s $WORK/ready ]] && break
  kill -0 "${PID[stream]}" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $WORK/ready ]]; then
  dump stream.out
  echo "FAIL: the stream of requests did not get going"
  exit 1
fi
kill -TERM "${PID[r2]}"
r2_status=timeout
for _ in $(seq 600); do
  if ! kill -0 "${PID[r2]}" 2>/dev/null; then
    r2_status=0
    wait "${PID[r2]}" || r2_status=$?
    forget_pid "${PID[r2]}"
    unset 'PID[r2]'
    break
  fi
  sleep 0.1
done
echo stopped >"$WORK/control"
stream_status=0
wait "${PID[stream]}" || stream_status=$?
forget_pid "${PID[stream]}"
unset 'PID[stream]'
cat "$WORK/stream.out"
[[ $stream_status -eq 0 ]] || failures=$((failures + 1))
check "the stopped replica exited with status 0 (got $r2_status)" test "$r2_status" = 0
r2_after=$(grep -c '"GET /pub/\|"PUT /pub/up/' "$WORK/r2.log" || true)
check "it was serving the stream when it stopped ($((r2_after - r2_before)) requests)" \
  test "$r2_after" -gt "$r2_before"
work_files=$(find "$SHARED" -name '.tovu-part-*' | wc -l)
check "no work file is left in the shared folder ($work_files)" test "$work_files" -eq 0
wait_status r2 DOWN MAINT || true
echo "balancer: $(($(lb_stat BACKEND wretr) - retries_before)) retries," \
  "$(($(lb_stat BACKEND wredis) - redispatches_before)) redispatched to the other replica"

if ((failures > 0)); then
  dump r2.out
  dump haproxy.out
fi
finish_checks
