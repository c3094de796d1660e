# Replicas behind HAProxy: the pieces that tests/scaleout/run.sh and bench/gluster.sh share.
# Source it after setting
#
#   TOVU_BINARY   the binary the replicas run
#   WORK          a scratch folder (the balancer's configuration, logs, the nonce secret)
#   SHARED        the folder every replica serves, unless ROOT[NAME] names another for one of them
#                 (two mounts of one network file system)
#   USER_RULE, ANON_RULE   the --auth rules of the replicas
#
# and optionally HAPROXY, balancer_pin (a command prefix, e.g. taskset) and the stream's sizes
# (WARM, DOWNLOADERS, GETTERS, UPLOADERS, UPLOAD_SIZES). It keeps the processes it starts in PID and
# their ports in PORT, by name (r1 and r2 for the replicas, balancer, stream); scaleout_stop_all
# kills whatever is still running.

SCALEOUT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HAPROXY=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
declare -p balancer_pin >/dev/null 2>&1 || balancer_pin=()
declare -gA PID=() PORT=() ROOT=()

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { if "${@:2}"; then pass "$1"; else fail "$1"; fi; }
dump() { echo "---- $1:"; tail -n 30 "$WORK/$1" || true; }

scaleout_stop_all() {
  local name
  for name in "${!PID[@]}"; do kill -KILL "${PID[$name]}" 2>/dev/null || true; done
  for name in "${!PID[@]}"; do wait "${PID[$name]}" 2>/dev/null || true; done
  PID=()
}

port_is_free() { ! (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    port_is_free "$p" && { echo "$p"; return; }
  done
}

# start_replica NAME [CPU]: a tovu process on ${ROOT[NAME]} (or the shared folder), on a free
# loopback port.
start_replica() {
  local name=$1 cpu=${2:-} pin=() attempt root=${ROOT[$1]:-$SHARED}
  [[ -z $cpu ]] || pin=(taskset -c "$cpu")
  [[ -s $WORK/nonce-secret ]] || head -c 32 /dev/urandom >"$WORK/nonce-secret"
  for attempt in 1 2 3 4 5; do
    PORT[$name]=$(pick_port)
    "${pin[@]}" "$TOVU_BINARY" -b 127.0.0.1 -p "${PORT[$name]}" -A -a "$USER_RULE" -a "$ANON_RULE" \
      --nonce-secret-file "$WORK/nonce-secret" --log-file "$WORK/$name.log" \
      --log-format '$remote_user "$request" $status' "$root" >"$WORK/$name.out" 2>&1 &
    PID[$name]=$!
    for _ in $(seq 300); do
      if curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:${PORT[$name]}/__tovu__/health" 2>/dev/null; then
        return 0
      fi
      kill -0 "${PID[$name]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "${PID[$name]}" 2>/dev/null || true
    wait "${PID[$name]}" 2>/dev/null || true
  done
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

# The balancer, in front of the replicas r1 and r2; sets URL. Connection failures are retried on
# the other replica (option redispatch 1: every retry picks another server) and so are requests a
# replica closed without an answer, which is what a replica that stops between two requests on a
# kept-alive connection may do; HAProxy replays only requests it holds whole (up to its 16 KiB
# buffer, so it waits for a body that fits before it sends the request on), and only those whose
# methods may be repeated: a PATCH that appends, a MOVE or a POST is never sent twice.
start_balancer() {
  local attempt
  for attempt in 1 2 3 4 5; do
    PORT[balancer]=$(pick_port)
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
    for _ in $(seq 100); do
      [[ -S $WORK/haproxy.sock ]] && break
      kill -0 "${PID[balancer]}" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "${PID[balancer]}" 2>/dev/null && wait_status r1 UP && wait_status r2 UP; then
      URL="http://127.0.0.1:${PORT[balancer]}"
      return 0
    fi
    kill -KILL "${PID[balancer]}" 2>/dev/null || true
    wait "${PID[balancer]}" 2>/dev/null || true
    rm -f "$WORK/haproxy.sock"
  done
  dump haproxy.out
  echo "FAIL: the balancer did not start"
  exit 1
}

# stop_during_stream ROOT [STREAM_OPTION...]: runs stream.py through the balancer on the files of
# ROOT (pub/large.bin, pub/small/, uploads into pub/up/), stops r2 with SIGTERM once the stream is
# going, and checks what the stream and the stopped replica left: its checks and the balancer's
# retries are printed, failures counted.
stop_during_stream() {
  local root=$1 retries_before redispatches_before r2_before r2_after r2_status stream_status work_files
  shift
  retries_before=$(lb_stat BACKEND wretr) redispatches_before=$(lb_stat BACKEND wredis)
  r2_before=$(grep -c '"GET /pub/\|"PUT /pub/up/' "$WORK/r2.log" || true)
  rm -f "$WORK/ready" "$WORK/control"
  python3 "$SCALEOUT_DIR/stream.py" --port "${PORT[balancer]}" --root "$root" --ready "$WORK/ready" \
    --control "$WORK/control" --warm "${WARM:-20}" --downloaders "${DOWNLOADERS:-1}" --getters "${GETTERS:-2}" \
    --uploaders "${UPLOADERS:-2}" --upload-sizes "${UPLOAD_SIZES:-1,1000,8000,70000,700000}" \
    --time-limit 300 "$@" >"$WORK/stream.out" 2>&1 &
  PID[stream]=$!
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
      unset 'PID[r2]'
      break
    fi
    sleep 0.1
  done
  echo stopped >"$WORK/control"
  stream_status=0
  wait "${PID[stream]}" || stream_status=$?
  unset 'PID[stream]'
  cat "$WORK/stream.out"
  [[ $stream_status -eq 0 ]] || failures=$((failures + 1))
  check "the stopped replica exited with status 0 (got $r2_status)" test "$r2_status" = 0
  r2_after=$(grep -c '"GET /pub/\|"PUT /pub/up/' "$WORK/r2.log" || true)
  check "it was serving the stream when it stopped ($((r2_after - r2_before)) requests)" \
    test "$r2_after" -gt "$r2_before"
  work_files=$(find "$root" -name '.tovu-part-*' | wc -l)
  check "no work file is left in the shared folder ($work_files)" test "$work_files" -eq 0
  wait_status r2 DOWN MAINT || true
  echo "balancer: $(($(lb_stat BACKEND wretr) - retries_before)) retries," \
    "$(($(lb_stat BACKEND wredis) - redispatches_before)) redispatched to the other replica"
}
