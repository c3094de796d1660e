#!/usr/bin/env bash
# Replicas on a replicated network file system: a GlusterFS volume on this one machine (glusterd
# started here with its state in a scratch folder, two bricks, replica 2), two FUSE mounts of it,
# replica A serving mount 1 and replica B mount 2, behind HAProxy as tests/scaleout/run.sh sets it
# up. Run as root (glusterd, bricks and mounts need it), by hand:
#
#   bench/gluster.sh                          # ROUNDS=200 TIMEOUTS="0 1"
#   ROUNDS=20 TIMEOUTS=0 RATE_ROUNDS=1 DURATION=2 LARGE_MIB=8 WARM=20 bench/gluster.sh   # a quick look
#
# For each value T of TIMEOUTS the mounts are made with attribute-timeout, entry-timeout and
# negative-timeout T (seconds the kernel keeps what it learnt of a name, its attributes, or its
# absence), and
#
#   1. ROUNDS freshness rounds (bench/gluster_fresh.py): a new version of a file PUT through A, at
#      once read through B (GET, Range GET, HEAD, ?hash), and a file deleted through A read through
#      B. Every 200 must be one whole version, never a mix; 500s are counted (the target is none),
#      and so are 503s, 404s and how many answers were of an earlier version;
#   2. requests per second of a 1 KiB GET from replica A (the FUSE mount) against a replica that
#      serves the same file from a local folder, RATE_ROUNDS interleaved rounds of DURATION seconds
#      (h2load, CLIENTS connections of STREAMS streams), medians and their ratio.
#
# With the first value of TIMEOUTS, then:
#
#   3. the balancer's stream (tests/scaleout/stream.py): downloads, small GETs and uploads through
#      HAProxy while replica B is stopped with SIGTERM; failed requests and 500s are counted;
#   4. every upload answered 2xx is compared, byte for byte, with the copy on each brick, read from
#      the brick's folder directly.
#
# Everything is taken down on any exit, Ctrl+C included: replicas, balancer, mounts, the volume,
# glusterd and the scratch folder (KEEP_WORK=1 keeps it). Sizes of the stream: LARGE_MIB (16),
# WARM (50), DOWNLOADERS (1), GETTERS (4), UPLOADERS (2), UPLOAD_SIZES. GLUSTER_HOST (127.0.0.2)
# is the loopback address the bricks are named by: GlusterFS refuses 127.0.0.1 and localhost as a
# brick's host. VOLUME_OPTIONS="key=value ..." are set on the volume before it starts, e.g.
# "features.cache-invalidation=on performance.cache-invalidation=on" (the bricks tell the clients
# what changed, so what a client caches of names, attributes and small files goes when it changes).
# TOVU_BIN, SKIP_BUILD, BUILD_DIR as for every bench script. The report is also kept
# in bench/out/gluster-<time>/report.txt; the exit status is 1 when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init gluster

ROUNDS=$(positive "${ROUNDS:-200}" ROUNDS)
read -r -a timeouts <<<"${TIMEOUTS:-0 1}"
[[ ${#timeouts[@]} -gt 0 ]] || { echo "TIMEOUTS names no timeout" >&2; exit 1; }
for t in "${timeouts[@]}"; do
  [[ $t =~ ^[0-9]+$ ]] || { echo "TIMEOUTS holds whole seconds, not '$t'" >&2; exit 1; }
done
RATE_ROUNDS=$(positive "${RATE_ROUNDS:-3}" RATE_ROUNDS)
duration=$(seconds "${DURATION:-5}")
clients=$(positive "${CLIENTS:-16}" CLIENTS)
streams=$(positive "${STREAMS:-4}" STREAMS)
LARGE_MIB=$(positive "${LARGE_MIB:-16}" LARGE_MIB)
WARM=$(positive "${WARM:-50}" WARM)
DOWNLOADERS=${DOWNLOADERS:-1} GETTERS=${GETTERS:-4} UPLOADERS=${UPLOADERS:-2}
UPLOAD_SIZES=${UPLOAD_SIZES:-1,1000,8000,70000,700000,4000000}
GLUSTER_HOST=${GLUSTER_HOST:-127.0.0.2}
[[ $GLUSTER_HOST == 127.* ]] || { echo "GLUSTER_HOST must be a loopback address" >&2; exit 1; }
VOLUME=tovu
VOLUME_OPTIONS=${VOLUME_OPTIONS:-}

[[ $(id -u) -eq 0 ]] || { echo "run as root: glusterd, its bricks and FUSE mounts need it" >&2; exit 1; }
[[ -c /dev/fuse ]] || { echo "no /dev/fuse: FUSE mounts cannot be made here" >&2; exit 1; }
if (exec 9<>/dev/tcp/127.0.0.1/24007) 2>/dev/null; then
  echo "something already listens on port 24007 (a glusterd?): stop it first" >&2
  exit 1
fi

bench_deps glusterfs-server haproxy nghttp2-client
bench_build

# ---- GlusterFS --------------------------------------------------------------------------------

G=$work/gluster
mkdir -p "$G/state" "$G/brick1" "$G/brick2" "$G/mnt1" "$G/mnt2"
glusterd_pid="" mount_pids=()
gluster_bin=$(command -v gluster || echo /usr/sbin/gluster)
gluster() { timeout 120 "$gluster_bin" --mode=script --glusterd-sock="$G/glusterd.socket" "$@"; }

# unmount_all: each mount, with bounded waits (a lazy unmount when the plain one hangs or fails).
unmount_all() {
  local m pid
  for m in "$G/mnt1" "$G/mnt2"; do
    mountpoint -q "$m" 2>/dev/null || continue
    timeout 30 umount "$m" 2>/dev/null || timeout 10 umount -l "$m" 2>/dev/null || true
  done
  for pid in "${mount_pids[@]}"; do stop_pid "$pid" 100; done
  mount_pids=()
}

gluster_cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  set +e  # every step is tried, whatever the one before it did
  scaleout_stop_all
  unmount_all
  if [[ -n $glusterd_pid ]]; then
    gluster volume stop "$VOLUME" force >/dev/null 2>&1 || true
    gluster volume delete "$VOLUME" >/dev/null 2>&1 || true
    stop_pid "$glusterd_pid" 100
    # Brick and self-heal processes that glusterd started and did not stop: only ours, found by
    # the scratch folder on their command lines.
    for pid in $(pgrep -f -- "$G/" || true); do
      [[ $pid == "$$" ]] || stop_pid "$pid" 50
    done
  fi
  # The bricks' logs, named after their folders, go with the run's other outputs.
  local logs=${G#/}
  mkdir -p "$out/brick-logs"
  mv /var/log/glusterfs/bricks/"${logs//\//-}"-* "$out/brick-logs/" 2>/dev/null
  if mountpoint -q "$G/mnt1" 2>/dev/null || mountpoint -q "$G/mnt2" 2>/dev/null; then
    echo "a mount is still in place under $G: the scratch folder is left" >&2
    KEEP_WORK=1
  fi
  (exit "$status")
  bench_cleanup
}

WORK=$work/scaleout
mkdir -p "$WORK"
TOVU_BINARY=$tovu
SHARED=$G/mnt1
USER_RULE='alice:wonderland@/:rw'
ANON_RULE='@/pub:rw'
source tests/scaleout/lib.sh
trap gluster_cleanup EXIT

cat >"$G/glusterd.vol" <<EOF
volume management
  type mgmt/glusterd
  option working-directory $G/state
  option glusterd-sockfile $G/glusterd.socket
  option transport-type socket
  option transport.socket.listen-port 24007
  option transport.socket.read-fail-log off
  option ping-timeout 0
  option event-threads 1
  option max-port 60999
end-volume
EOF
command glusterd -N -f "$G/glusterd.vol" -p "$G/glusterd.pid" --log-file="$out/glusterd.log" &
glusterd_pid=$!
for _ in $(seq 300); do
  gluster volume list >/dev/null 2>&1 && break
  kill -0 "$glusterd_pid" 2>/dev/null || break
  sleep 0.1
done
gluster volume list >/dev/null 2>&1 || { tail -n 30 "$out/glusterd.log" >&2; exit 1; }
# Bricks on the root file system and two on one host: allowed with force.
gluster volume create "$VOLUME" replica 2 "$GLUSTER_HOST:$G/brick1" "$GLUSTER_HOST:$G/brick2" force
for kv in $VOLUME_OPTIONS; do gluster volume set "$VOLUME" "${kv%%=*}" "${kv#*=}"; done
gluster volume start "$VOLUME"
gluster volume info "$VOLUME" >"$out/volume-info.txt"

# mount_both T: the two FUSE mounts, keeping names, attributes and absences for T seconds.
mount_both() {
  local t=$1 i m
  for i in 1 2; do
    m=$G/mnt$i
    command glusterfs -N --volfile-server="$GLUSTER_HOST" --volfile-id="$VOLUME" --attribute-timeout="$t" \
      --entry-timeout="$t" --negative-timeout="$t" --log-file="$out/mount$i-t$t.log" "$m" &
    mount_pids+=($!)
    for _ in $(seq 300); do
      mountpoint -q "$m" && stat "$m/." >/dev/null 2>&1 && break
      sleep 0.1
    done
    mountpoint -q "$m" || { echo "mount $i did not come up" >&2; tail -n 30 "$out/mount$i-t$t.log" >&2; exit 1; }
  done
}

# ---- the report -------------------------------------------------------------------------------

report=$out/report.txt
say() { echo "$*" | tee -a "$report"; }
failed=0
verdict() {  # verdict TEXT COMMAND...
  if "${@:2}"; then say "ok: $1"; else say "FAIL: $1"; failed=$((failed + 1)); fi
}
# stop_replicas: the replicas on the mounts and the balancer (the local one goes on).
stop_replicas() {
  local name
  for name in r1 r2 balancer; do
    [[ -n ${PID[$name]:-} ]] || continue
    kill -KILL "${PID[$name]}" 2>/dev/null || true
    wait "${PID[$name]}" 2>/dev/null || true
    unset "PID[$name]"
  done
}
field() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$2"; }
# status_count LOG STATUS: requests a replica answered with STATUS (its log's last field).
status_count() { awk -v s="$2" '$NF == s { n++ } END { print n + 0 }' "$1" 2>/dev/null || echo 0; }

say "GlusterFS $(command gluster --version | head -n1 | awk '{ print $2 }'), volume $VOLUME: replica 2," \
  "bricks $GLUSTER_HOST:$G/brick{1,2}; tovu $("$tovu" --version 2>/dev/null | head -n1)"
say "volume options: ${VOLUME_OPTIONS:-GlusterFS defaults}"
say "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# The files every pass reads, written once through mount 1 (never into a brick).
mount_both "${timeouts[0]}"
mkdir -p "$G/mnt1/pub/small" "$G/mnt1/pub/rate"
for t in "${timeouts[@]}"; do mkdir -p "$G/mnt1/pub/fresh-t$t"; done
head -c $((LARGE_MIB << 20)) /dev/urandom >"$G/mnt1/pub/large.bin"
for i in $(seq 0 49); do printf 'small file %s\n' "$i.txt" >"$G/mnt1/pub/small/$i.txt"; done
head -c 1024 /dev/urandom >"$G/mnt1/pub/rate/1k.bin"
mkdir -p "$work/local/pub/rate"
cp "$G/mnt1/pub/rate/1k.bin" "$work/local/pub/rate/1k.bin"
ROOT[local]=$work/local
ROOT[r1]=$G/mnt1
ROOT[r2]=$G/mnt2
start_replica local "$server_cpu"

rounds=$RATE_ROUNDS
measure_1k() {  # measure_1k NAME ROUND: NAME is fuse-tT or local-tT
  local replica=r1
  [[ $1 == local-* ]] && replica=local
  h2load_run "$1-$2" "${PID[$replica]}" "http://127.0.0.1:${PORT[$replica]}/pub/rate/1k.bin"
}

declare -A fresh_totals=()
first=1
for t in "${timeouts[@]}"; do
  [[ $first == 1 ]] || mount_both "$t"
  say ""
  say "== mounts with attribute-timeout=$t entry-timeout=$t negative-timeout=$t"
  start_replica r1 "$server_cpu"
  start_replica r2 "$server_cpu"

  say "-- $ROUNDS freshness rounds: a write through A, read at once through B"
  fresh_out=$out/fresh-t$t.txt
  python3 bench/gluster_fresh.py --a "${PORT[r1]}" --b "${PORT[r2]}" --rounds "$ROUNDS" --seed "$((t + 1))" \
    --folder "/pub/fresh-t$t" >"$fresh_out" 2>&1 || true
  tee -a "$report" <"$fresh_out"
  totals=$(grep '^totals ' "$fresh_out" || echo "totals failures=1")
  fresh_totals[$t]=$totals
  verdict "no 500 in the freshness rounds ($(field 500 "$totals") 500s, $(field 503 "$totals") 503s, $(field 404 "$totals") 404s)" \
    test "$(field 500 "$totals")" = 0 -a "$(field other5xx "$totals")" = 0
  verdict "every 200 and 206 was one whole version ($(field mixed "$totals") were not)" \
    test "$(field mixed "$totals")" = 0
  verdict "no other failure ($(field no_answer "$totals") without an answer)" test "$(field failures "$totals")" = 0

  say "-- 1 KiB GET, requests per second: replica A on the FUSE mount against one on a local folder"
  run_rounds measure_1k "fuse-t$t" "local-t$t"
  say "   fuse $(median_rps "fuse-t$t") req/s (spread $(spread "fuse-t$t"), $(median_cpu "fuse-t$t") CPU us/req)," \
    "local $(median_rps "local-t$t") req/s (spread $(spread "local-t$t"), $(median_cpu "local-t$t") CPU us/req):" \
    "ratio $(ratio "$(median_rps "fuse-t$t")" "$(median_rps "local-t$t")")"

  if [[ $first == 1 ]]; then
    say "-- the balancer's stream while replica B stops with SIGTERM"
    start_balancer
    r1_500=$(status_count "$WORK/r1.log" 500) r2_500=$(status_count "$WORK/r2.log" 500)
    stop_during_stream "$G/mnt1" --record "$WORK/uploads.txt" >"$out/stream-t$t.txt" 2>&1 || true
    tee -a "$report" <"$out/stream-t$t.txt"
    stream_500=$(($(status_count "$WORK/r1.log" 500) - r1_500 + $(status_count "$WORK/r2.log" 500) - r2_500))
    stream_failed=$(sed -n 's/^failed requests: \([0-9]*\).*/\1/p' "$out/stream-t$t.txt")
    verdict "the replicas answered no 500 during the stream ($stream_500)" test "$stream_500" = 0
    verdict "the stream's own checks passed (${stream_failed:-?} failed requests, larger uploads the balancer cannot replay included)" \
      test -z "$(grep '^FAIL' "$out/stream-t$t.txt")"

    say "-- every upload answered 2xx, read back from each brick"
    python3 - "$WORK/uploads.txt" "$G/brick1/pub/up" "$G/brick2/pub/up" >"$out/bricks-t$t.txt" 2>&1 <<'PY' || true
import hashlib, os, sys
record, bricks = sys.argv[1], sys.argv[2:]
answered = same = 0
wrong = []
for line in open(record):
    name, size, digest, status = line.split()
    if not status.isdigit() or not 200 <= int(status) < 300:
        continue
    answered += 1
    good = True
    for brick in bricks:
        path = os.path.join(brick, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            good = False
            wrong.append(f"{path}: {e.strerror}")
            continue
        if len(data) != int(size) or hashlib.sha256(data).hexdigest() != digest:
            good = False
            wrong.append(f"{path}: {len(data)} bytes, not the {size} sent")
    same += good
print(f"uploads answered 2xx: {answered}; byte for byte on both bricks: {same}")
for w in wrong[:10]:
    print("  " + w)
PY
    tee -a "$report" <"$out/bricks-t$t.txt"
    answered=$(sed -n 's/^uploads answered 2xx: \([0-9]*\);.*/\1/p' "$out/bricks-t$t.txt")
    same=$(sed -n 's/.*both bricks: \([0-9]*\)$/\1/p' "$out/bricks-t$t.txt")
    verdict "every accepted upload is byte for byte on both bricks (${same:-?} of ${answered:-?})" \
      test "${answered:-0}" -gt 0 -a "${answered:-0}" = "${same:-}"
  fi

  stop_replicas
  unmount_all
  first=0
done

say ""
say "== summary"
for t in "${timeouts[@]}"; do
  totals=${fresh_totals[$t]}
  say "timeouts $t s: freshness $(field requests "$totals") requests, $(field 500 "$totals") 500s," \
    "$(field 503 "$totals") 503s, $(field 404 "$totals") 404s, $(field mixed "$totals") mixed bodies;" \
    "1 KiB GET fuse/local $(ratio "$(median_rps "fuse-t$t")" "$(median_rps "local-t$t")")" \
    "($(median_rps "fuse-t$t") / $(median_rps "local-t$t") req/s)"
done
say "stream (timeouts ${timeouts[0]} s): ${stream_500:-?} 500s, ${stream_failed:-?} failed requests;" \
  "uploads on both bricks byte for byte: ${same:-?} of ${answered:-?}"
if ((failed > 0)); then
  say "$failed check(s) failed"
  exit 1
fi
say "all passed"
