#!/usr/bin/env bash
# A long run of mixed traffic with every answer checked. Two tovu servers with every operation
# allowed (-A) serve one scratch tree, one over plain TCP and one over HTTPS (a throwaway
# self-signed certificate); CONNECTIONS clients, spread evenly over HTTP/1.1, h2c, HTTPS with
# HTTP/1.1 and HTTPS with HTTP/2, send DURATION seconds of downloads (whole, ranges, multi-range),
# listings, search, ?hash, folder archives, PUT and PATCH uploads, MKCOL, PROPFIND, COPY, MOVE
# and DELETE, and break ABORT_PERCENT of the downloads and uploads over 64 KiB off midway on purpose
# (bench/mixed_soak.py has the details). Downloads and archives are compared with the files byte
# for byte and every upload is read back. Meanwhile a prober (bench/attack.py probe) asks each
# server for /__tovu__/health on a fresh connection every 100 ms and samples its memory and
# descriptors.
#
#   bench/mixed_soak.sh                        # DURATION=600 CONNECTIONS=256 ABORT_PERCENT=5
#   DURATION=30 CONNECTIONS=16 LARGE_MIB=4 bench/mixed_soak.sh
#   TOVU_BIN=path/to/tovu TOVU_ARGS='--some-option x' bench/mixed_soak.sh
#
# TOVU_BIN runs that binary instead of building one; TOVU_ARGS adds options to both servers;
# LARGE_MIB (24) is the size of the largest files of the tree; MAX_UPLOAD_KIB (2048) of the
# largest uploads; SEED (printed) repeats a run's choices. Prints requests, failures, aborts and
# bytes per kind of request, and per server the health probes (sent, failed, slowest) and memory
# (MiB) and descriptors at the start, at the peak and SETTLE_SECONDS (5) after the run. Exits
# non-zero on any mismatch or failure that was not a deliberate abort, on a failed health probe,
# or when memory or descriptors stay more than RSS_TOLERANCE_MIB (16) or FD_TOLERANCE (8) above
# their start. Outputs land in bench/out/mixed-soak-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init mixed-soak

duration=$(seconds "${DURATION:-600}")
connections=$(positive "${CONNECTIONS:-256}" CONNECTIONS)
abort_percent=${ABORT_PERCENT:-5}
large_mib=$(positive "${LARGE_MIB:-24}" LARGE_MIB)
max_upload_kib=$(positive "${MAX_UPLOAD_KIB:-2048}" MAX_UPLOAD_KIB)
settle=$(seconds "${SETTLE_SECONDS:-5}")
rss_tolerance=${RSS_TOLERANCE_MIB:-16}
fd_tolerance=${FD_TOLERANCE:-8}
seed=${SEED:-$RANDOM}
read -r -a tovu_args <<<"${TOVU_ARGS:-}"
[[ $abort_percent =~ ^[0-9]+$ && $abort_percent -le 100 ]] ||
  { echo "ABORT_PERCENT must be 0 to 100, not '$abort_percent'" >&2; exit 1; }

bench_deps openssl python3 python3-h2
# Debian's own interpreter sees Debian's python3-h2 even when another python3 comes first.
py=python3
python3 -c 'import h2' 2>/dev/null || py=/usr/bin/python3
"$py" -c 'import h2' || { echo "python3-h2 is not importable" >&2; exit 1; }
bench_build
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$work/tree/rw" "$work/tls"
echo "Writing the tree ..." >&2
files=$("$py" bench/mixed_soak.py tree "$work/tree" --large-mib "$large_mib")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>"$out/openssl.err"

tovu_start plain -A --log-format "" "${tovu_args[@]}" "$work/tree"
plain_port=$port plain_pid=$server_pid
tovu_start tls -A --log-format "" --tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem" \
  "${tovu_args[@]}" "$work/tree"
tls_port=$port tls_pid=$server_pid
wait_ready plain "http://127.0.0.1:$plain_port/__tovu__/health"
wait_ready tls "https://127.0.0.1:$tls_port/__tovu__/health" "" --cacert "$work/tls/cert.pem"
sleep 1
start_rss=("$(rss_kib "$plain_pid")" "$(rss_kib "$tls_pid")")
start_fds=("$(ls "/proc/$plain_pid/fd" | wc -l)" "$(ls "/proc/$tls_pid/fd" | wc -l)")

# The probers run until their standard input closes.
probe() {
  local name=$1 port=$2 pid=$3
  shift 3
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  taskset -c "$client_cpu" python3 bench/attack.py probe --port "$port" --pid "$pid" "$@" \
    <"$work/$name.in" >"$out/probe-$name.json" 2>"$out/probe-$name.err" &
  pids+=($!)
}
probe plain "$plain_port" "$plain_pid"
probe tls "$tls_port" "$tls_pid" --tls
exec 3>"$work/plain.in" 4>"$work/tls.in"

echo "$connections clients for ${duration}s (seed $seed) on a tree of $files files ..." >&2
status=0
taskset -c "$client_cpu" "$py" bench/mixed_soak.py run --root "$work/tree" --plain-port "$plain_port" \
  --tls-port "$tls_port" --connections "$connections" --duration "$duration" \
  --abort-percent "$abort_percent" --max-upload-kib "$max_upload_kib" --seed "$seed" \
  --failures "$out/failures.txt" >"$out/clients.txt" 2> >(tee "$out/clients.err" >&2) || status=1
exec 3>&- 4>&-
wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
sleep "$settle"

server_lines=()
for i in 0 1; do
  name=$([[ $i == 0 ]] && echo plain || echo tls)
  pid=${pid_of[$name]}
  if ! kill -0 "$pid" 2>/dev/null; then
    server_lines+=("$(printf '  %-6s died; see %s' "$name" "$out/$name.err")")
    status=1
    continue
  fi
  end_rss=$(rss_kib "$pid")
  end_fds=$(ls "/proc/$pid/fd" | wc -l)
  line=$(python3 - "$out/probe-$name.json" "$name" "${start_rss[$i]}" "$end_rss" "${start_fds[$i]}" \
    "$end_fds" "$rss_tolerance" "$fd_tolerance" <<'EOF'
import json, sys
path, name, s_rss, e_rss, s_fds, e_fds, rss_tol, fd_tol = sys.argv[1:]
p = json.loads(open(path).read().strip().splitlines()[-1])
s_rss, e_rss = int(s_rss) / 1024, int(e_rss) / 1024
s_fds, e_fds = int(s_fds), int(e_fds)
peak_rss, peak_fds = max(p["peak_rss"], s_rss, e_rss), max(p["peak_fds"], s_fds, e_fds)
bad = []
if p["failed"]:
    bad.append(f"{p['failed']} probes failed ({', '.join(f'{n}x{k}' for k, n in p['errors'].items())})")
if e_rss > s_rss + float(rss_tol):
    bad.append("memory kept")
if e_fds > s_fds + int(fd_tol):
    bad.append("descriptors kept")
print(f"  {name:<6} {p['sent']:>7} {p['failed']:>6} {p['max_ms']:>8.0f} {p['p99_ms']:>8.0f} "
      f"{s_rss:>6.0f}/{peak_rss:.0f}/{e_rss:.0f} {s_fds:>6}/{peak_fds}/{e_fds}  "
      + ("ok" if not bad else "FAIL: " + ", ".join(bad)))
sys.exit(1 if bad else 0)
EOF
  ) || status=1
  server_lines+=("$line")
done

{
  echo
  echo "Mixed traffic: $connections clients for ${duration}s (seed $seed), $files files," \
    "${abort_percent}% of transfers broken off, $(basename "$tovu")${TOVU_ARGS:+ $TOVU_ARGS}"
  head -n -1 "$out/clients.txt"
  echo "Servers (health probes every 100 ms; memory MiB and descriptors start/peak/${settle}s after):"
  printf '  %-6s %7s %6s %8s %8s %17s %14s\n' server probes failed "max ms" "p99 ms" "RSS s/pk/end" "fds s/pk/end"
  printf '%s\n' "${server_lines[@]}"
  if [[ -s $out/failures.txt ]]; then
    echo "First failures (all in $out/failures.txt):"
    head -n 10 "$out/failures.txt" | sed 's/^/  /'
  fi
  if [[ $status -eq 0 ]]; then echo "every answer checked out"; else echo "FAILED: see above and $out"; fi
} | tee "$out/summary.txt"
exit "$status"
