#!/usr/bin/env bash
# Replicas behind HAProxy, with figures: tests/scaleout/run.sh (two tovu processes on one shared
# folder behind a round-robin balancer, every check of make test's run) with larger numbers, and
# before the stop the requests per second of a small-file GET through the balancer with two
# replicas against one (h2load over HTTP/1.1, interleaved rounds, medians). Then one replica is
# stopped with SIGTERM during a stream of downloads, small GETs and uploads, and the failed
# requests are counted (the target is none).
#
#   bench/scaleout.sh                               # ROUNDS=5 DURATION=10 CLIENTS=64
#   ROUNDS=1 DURATION=2 LARGE_MIB=8 WARM=20 bench/scaleout.sh   # a quick look
#
# LARGE_MIB (256) is the size of the downloaded file; WARM (200) the requests of each kind before
# and after the stop; DOWNLOADERS (2), GETTERS (8), UPLOADERS (4) the threads of the stream.
# On 4 CPUs or more the two replicas get one CPU each (CPUs 0 and 1) and the balancer and h2load
# the rest (REPLICA_CPUS="0 1" and BALANCER_CPUS=2-N override); on fewer, all of them share the
# machine and the ratio says little. TOVU_BIN runs that binary instead of building one. The output is also kept in
# bench/out/scaleout-<time>/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init scaleout

ROUNDS=$(positive "${ROUNDS:-5}" ROUNDS)
DURATION=$(seconds "${DURATION:-10}")
CLIENTS=$(positive "${CLIENTS:-64}" CLIENTS)
LARGE_MIB=$(positive "${LARGE_MIB:-256}" LARGE_MIB)
WARM=$(positive "${WARM:-200}" WARM)
DOWNLOADERS=${DOWNLOADERS:-2} GETTERS=${GETTERS:-8} UPLOADERS=${UPLOADERS:-4}
UPLOAD_SIZES=${UPLOAD_SIZES:-1,1000,8000,70000,700000,4000000}
REPLICA_CPUS=${REPLICA_CPUS:-} BALANCER_CPUS=${BALANCER_CPUS:-}
if [[ -z $REPLICA_CPUS && $(nproc) -ge 4 ]]; then
  REPLICA_CPUS="0 1" BALANCER_CPUS=2-$(($(nproc) - 1))
fi
export ROUNDS DURATION CLIENTS LARGE_MIB WARM DOWNLOADERS GETTERS UPLOADERS UPLOAD_SIZES REPLICA_CPUS BALANCER_CPUS

bench_deps haproxy nghttp2-client
bench_build
BENCH=1 TOVU_BINARY=$tovu KEEP_WORK=${KEEP_WORK:-} tests/scaleout/run.sh | tee "$out/report.txt"
