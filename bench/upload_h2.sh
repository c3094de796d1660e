#!/usr/bin/env bash
# One large PUT to tovu over HTTP/1.1 and over h2c, sent by h2load. curl's own HTTP/2 upload path
# takes a whole core at these rates, so with curl as the client the h2c figure measures curl; h2load
# is lighter on both protocols, which leaves the server as the limit.
#
#   bench/upload_h2.sh                       # SIZE_MIB=512 ROUNDS=5
#
# Rates are MiB/s of body per second of wall time, medians of interleaved rounds, with the server's
# CPU milliseconds per GiB beside them. Each stored file is compared with what was sent.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init upload-h2

size_mib=$(positive "${SIZE_MIB:-512}" SIZE_MIB)
rounds=$(positive "${ROUNDS:-5}" ROUNDS)

bench_deps nghttp2-client
bench_build

head -c $((size_mib << 20)) /dev/urandom >"$work/body.bin"
mkdir -p "$work/root"
tovu_start tovu -A --log-format '' "$work/root"
pid=$server_pid
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"

# measure NAME ROUND: "MiB/s CPU-ms-per-GiB" of one PUT.
measure() {
  local name=$1 round=$2 flag="" before after start end
  [[ $name == http/1.1 ]] && flag=--h1
  rm -f "$work/root/up.bin"
  before=$(cpu_ticks "$pid")
  start=$(date +%s%N)
  taskset -c "$client_cpu" h2load $flag -n1 -c1 -d "$work/body.bin" -H ':method: PUT' \
    "http://127.0.0.1:$port/up.bin" >"$out/${name//\//-}-$round.txt" 2>&1
  end=$(date +%s%N)
  after=$(cpu_ticks "$pid")
  grep -q '1 2xx' "$out/${name//\//-}-$round.txt" || { echo "$name round $round: the PUT failed" >&2; exit 1; }
  cmp -s "$work/body.bin" "$work/root/up.bin" || { echo "$name round $round: stored file differs" >&2; exit 1; }
  awk -v mib="$size_mib" -v ns=$((end - start)) -v ticks=$((after - before)) -v tick="$tick_us" \
    'BEGIN { printf "%.0f %.0f\n", mib / (ns / 1e9), ticks * tick / 1000 / (mib / 1024) }'
}

run_rounds measure http/1.1 h2c
{
  echo
  echo "$size_mib MiB PUT of random bytes (h2load, one stream), median of $rounds interleaved rounds"
  printf '  %-24s %10s %8s %12s\n' "" "MiB/s" "spread" "CPU ms/GiB"
  for name in http/1.1 h2c; do
    printf '  %-24s %10s %8s %12s\n' "tovu $name" "$(median_rps "$name")" "$(spread "$name")" \
      "$(printf '%.0f' "$(median ${cpu_runs[$name]})")"
  done
  printf '  %-24s %10s %8s %12s\n' "h2c / http/1.1" "$(ratio "$(median_rps h2c)" "$(median_rps http/1.1)")" "" \
    "$(ratio "$(median ${cpu_runs[h2c]})" "$(median ${cpu_runs[http/1.1]})")"
  echo "  (target: h2c at least 0.80 of HTTP/1.1)"
  lscpu | grep 'Model name' || true
} | tee "$out/summary.txt"
