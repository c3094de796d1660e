#!/usr/bin/env bash
# Hostile clients, one kind at a time, against a running tovu, while a prober asks for
# /__tovu__/health on a fresh connection every 100 ms. A plain and an HTTPS tovu (a throwaway
# self-signed certificate) serve a scratch folder with a large sparse file; each attack runs for
# ATTACK_SECONDS, then its sockets are closed and, after SETTLE_SECONDS, the server's memory and
# descriptors are compared with what they were before it. The attacks (bench/attack.py has them):
#
#   a  HTTP/2 downloads behind a window of 0 that is never opened: ZERO_WINDOW_CONNECTIONS (50)
#      connections of ZERO_WINDOW_STREAMS (100) streams each, over h2c and over TLS
#   b  PUT bodies of BODY_KIB (1024) on BODY_CONNECTIONS (300) h2c connections with a window of 0,
#      pushed as far as the server's windows allow while its refusal cannot go out
#   c  slowloris: SLOWLORIS_SOCKETS (1100) HTTP/1.1 heads, one line every SLOWLORIS_INTERVAL (5) s
#   d  HEAD_CONNECTIONS (300) HTTP/1.1 heads that grow to HEAD_KIB (1024) and never end
#   e  HPACK bomb: a dynamic-table entry the size of the table, named HPACK_REFS (4000) times in
#      every following request
#   f  PING flood from a client that never reads (receive buffer PING_RCVBUF, 1024)
#   g  rapid reset: HEADERS and RST_STREAM at once, over and over
#   h  a header block that never ends: CONTINUATION after CONTINUATION
#   i  IDLE_TLS_CONNECTIONS (1000) connections to the HTTPS port that never start or never finish
#      the handshake, and IDLE_TLS_FINISHED (50) that finish it and then stay silent
#   j  user-name timing: TIMING_REQUESTS (200) Basic requests with a wrong password for a user with
#      a "$6$" password, as many for a user with a plain password and for an unknown name (a tovu
#      of its own)
#   k  a Digest answer computed for GET /pub/a.txt sent again for GET /priv/p.txt (a tovu of its own)
#   l  no descriptor left: the server's open-file limit lowered (prlimit) under its lowest free
#      descriptor number; a listing and a download on an open connection must answer 503 with
#      Retry-After and the health answer must still come (a tovu of its own)
#   m  a folder of the served tree exchanged with a link to a folder outside it, over and over, while
#      four clients send PUT, PATCH, MKCOL, LOCK, COPY, MOVE and DELETE into it for ATTACK_SECONDS;
#      nothing outside may change (a tovu of its own, uploads and deletes allowed)
#   n  DELETE of a tree DEEP_LEVELS (10000) folders deep: it must answer 204 with the server's peak
#      memory up less than DEEP_RSS_MIB (64) and its descriptors less than DEEP_FDS (256) (a tovu of
#      its own)
#   o  stalled PROPFIND: PROPFIND Depth: 1 of a folder of PROPFIND_FILES (100000) empty files on
#      PROPFIND_STREAMS (100) HTTP/2 streams behind a window of 0 and from PROPFIND_READERLESS (20)
#      HTTP/1.1 clients that never read; also fails when memory grows past PROPFIND_GROWTH_MIB (128)
#
#   bench/attack.sh                                  # all of them, ATTACK_SECONDS=20
#   ATTACKS=c,i ATTACK_SECONDS=10 bench/attack.sh
#   TOVU_BIN=path/to/tovu TOVU_ARGS='--some-option x' bench/attack.sh
#
# TOVU_BIN runs that binary instead of building one; TOVU_ARGS adds options to every tovu started.
# One row per attack: probes sent and failed, the slowest and 99th-percentile probe (ms), memory
# (MiB) and descriptors at the start, at the peak and after the settle, and a line of what the
# server did. PASS needs every probe answered within PROBE_LIMIT_MS (100) and memory and
# descriptors back within RSS_TOLERANCE_MIB (8) and FD_TOLERANCE (8) of their start (o also needs
# the peak within PROPFIND_GROWTH_MIB of the start); j passes when the other medians are within
# 0.8 to 1.25 of the hashed user's, k when the replay is refused with 401, l when both answers are
# 503 and the health answer comes, m when nothing outside changed, n within its bounds. An attack
# stops early when the server passes RSS_CAP_MIB (2048). Exits non-zero if any attack fails.
# Outputs land in bench/out/attack-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init attack

attacks=${ATTACKS:-a,b,c,d,e,f,g,h,i,j,k,l,m,n,o}
ATTACK_SECONDS=$(seconds "${ATTACK_SECONDS:-20}")
SETTLE_SECONDS=$(seconds "${SETTLE_SECONDS:-3}")
export ATTACK_SECONDS SETTLE_SECONDS
size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
read -r -a tovu_args <<<"${TOVU_ARGS:-}"
for a in ${attacks//,/ }; do
  [[ $a =~ ^[a-o]$ ]] || { echo "ATTACKS takes letters a to o, not '$a'" >&2; exit 1; }
done

bench_deps openssl python3
bench_build
# A thousand sockets and more on the client side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$work/www/pub" "$work/www/priv" "$work/tls"
# Sparse: what is measured is the server, not the disk.
truncate -s $((size_mib << 20)) "$work/www/big.bin"
printf 'hello\n' >"$work/www/small.txt"
printf 'public\n' >"$work/www/pub/a.txt"
printf 'private\n' >"$work/www/priv/p.txt"
printf 'a\n' >"$work/www/a.txt"
if [[ ,$attacks, == *,o,* ]]; then
  python3 - "$work/www/many" "$(positive "${PROPFIND_FILES:-100000}" PROPFIND_FILES)" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
for i in range(count):
    os.close(os.open(f"{folder}/entry-{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
PY
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>"$out/openssl.err"
tls_opts=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")

declare -A started=()
serial=0
# target plain|tls: makes sure that tovu runs (again, after an attack killed it); sets $tport, $tpid.
target() {
  local kind=$1 name
  if [[ -z ${started[$kind]:-} ]] || ! kill -0 "${started[$kind]#*:}" 2>/dev/null; then
    serial=$((serial + 1))
    name=tovu-$kind-$serial
    if [[ $kind == tls ]]; then
      tovu_start "$name" --log-format "" "${tls_opts[@]}" "${tovu_args[@]}" "$work/www"
      wait_ready "$name" "https://127.0.0.1:$port/__tovu__/health" "" --cacert "$work/tls/cert.pem"
    else
      tovu_start "$name" --log-format "" "${tovu_args[@]}" "$work/www"
      wait_ready "$name" "http://127.0.0.1:$port/__tovu__/health"
    fi
    started[$kind]=$port:$server_pid
    sleep 1  # let start-up allocations settle before the first sample
  fi
  tport=${started[$kind]%:*} tpid=${started[$kind]#*:}
}

status=0
rows=()
# attack LABEL NAME plain|tls
attack() {
  local label=$1 name=$2 kind=$3 flags=() row
  target "$kind"
  [[ $kind == tls ]] && flags=(--tls)
  echo "attack $label ..." >&2
  if row=$(taskset -c "$client_cpu" python3 bench/attack.py run "$name" --port "$tport" --pid "$tpid" \
    "${flags[@]}" --label "$label" --json "$out/${label// /-}.json" 2>"$out/${label// /-}.err"); then :; else
    status=1
  fi
  [[ -n $row ]] || row="$label: the attack did not run; see $out/${label// /-}.err"
  rows+=("$row")
  echo "$row" >&2
}

# own_server NAME OPTION...: a tovu of its own for one check; sets $port and $server_pid.
own_server() {
  local name=$1
  shift
  tovu_start "$name" --log-format "" "${tovu_args[@]}" "$@" "$work/www"
  wait_ready "$name" "http://127.0.0.1:$port/__tovu__/health"
}

# check LABEL MODE OPTION...: one of the authentication checks against the last tovu started.
check() {
  local label=$1 row
  shift
  echo "check $label ..." >&2
  if row=$(taskset -c "$client_cpu" python3 bench/attack.py "$@" --port "$port" 2>"$out/$label.err"); then :; else
    status=1
  fi
  [[ -n $row ]] || row="$label: the check did not run; see $out/$label.err"
  rows+=("$row")
  echo "$row" >&2
  server_stop
}

for a in ${attacks//,/ }; do
  case $a in
    a)
      attack "a zero window h2c" zero-window plain
      attack "a zero window TLS" zero-window tls
      ;;
    b) attack "b stalled PUT bodies" stalled-bodies plain ;;
    c) attack "c slowloris" slowloris plain ;;
    d) attack "d big unfinished heads" big-heads plain ;;
    e) attack "e HPACK bomb" hpack-bomb plain ;;
    f) attack "f PING flood" ping-flood plain ;;
    g) attack "g rapid reset" rapid-reset plain ;;
    h) attack "h CONTINUATION flood" continuation plain ;;
    i) attack "i idle TLS" idle-tls tls ;;
    j)
      hash=$(openssl passwd -6 secret)
      own_server tovu-timing --auth "bob:$hash@/:rw" --auth "carol:plain@/:rw"
      check timing timing --user bob --plain-user carol
      ;;
    k)
      own_server tovu-digest --auth "alice:pw@/:rw"
      check digest digest --user alice --password pw
      ;;
    l)
      own_server tovu-descriptors
      check descriptors descriptors --pid "$server_pid"
      ;;
    m)
      own_server tovu-swap --allow-upload --allow-delete
      check swap swap --root "$work/www" --outside "$work/outside"
      ;;
    n)
      own_server tovu-deep --allow-upload --allow-delete
      check deep-delete deep-delete --pid "$server_pid" --root "$work/www"
      ;;
    o) attack "o stalled PROPFIND" stalled-propfind plain ;;
  esac
done

{
  echo
  echo "tovu under attack: ${ATTACK_SECONDS}s each, settle ${SETTLE_SECONDS}s, ${size_mib} MiB file," \
    "$(basename "$tovu")${TOVU_ARGS:+ $TOVU_ARGS}"
  python3 bench/attack.py header
  printf '%s\n' "${rows[@]}"
  echo "RSS and fds: start/peak/after the settle; PASS: every probe within ${PROBE_LIMIT_MS:-100} ms," \
    "memory within +${RSS_TOLERANCE_MIB:-8} MiB and descriptors within +${FD_TOLERANCE:-8} of the start"
  if [[ $status -eq 0 ]]; then echo "every attack shrugged off"; else echo "FAILED: see above and $out"; fi
} | tee "$out/summary.txt"
exit "$status"
