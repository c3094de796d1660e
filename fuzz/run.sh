#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz and runs each in turn: first over its checked-in
# seeds (fuzz/corpus/<target>) and what earlier runs found (build/fuzz/corpus/<target>), then
# fuzzing for the given number of seconds. Prints executions and coverage per target, and the file
# of any input that failed; exits non-zero when one did.
#
#   fuzz/run.sh [--smoke] [seconds] [target...]   seconds defaults to 60; all targets when none named
#   fuzz/run.sh --build-only
#
# --smoke starts from the checked-in seeds alone and keeps nothing it finds, so a short run in the
# test suite takes the same time however much earlier runs collected.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
smoke=false
if [[ ${1:-} == --smoke ]]; then
  smoke=true
  shift
fi
seconds=${1:-60}
shift || true
build=$root/build/fuzz

command -v clang++ >/dev/null || { echo "run.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DTOVU_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_all -j "${JOBS:-$(nproc)}"
[[ $seconds == --build-only ]] && exit 0

if [[ $# -eq 0 ]]; then
  set --
  for source in "$root"/fuzz/*.cpp; do set -- "$@" "$(basename "$source" .cpp)"; done
fi

mkdir -p "$build/crashes" "$build/logs"
failed=0
printf '%-18s %12s %8s %8s  %s\n' target executions cov ft result
for target in "$@"; do
  seeds=$root/fuzz/corpus/$target
  found=$build/corpus/$target
  if $smoke; then
    found=$build/smoke/$target
    rm -rf "$found"
  fi
  log=$build/logs/$target.log
  mkdir -p "$found" "$seeds"
  # New inputs go to the first folder; the checked-in seeds are only read.
  status=0
  "$build/fuzz/$target" "$found" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$coverage")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$coverage")
  if [[ $status -eq 0 ]]; then
    result=ok
  else
    failed=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    result="FAILED (status $status) ${artifact:-see $log}"
  fi
  printf '%-18s %12s %8s %8s  %s\n' "$target" "${executions:--}" "${cov:--}" "${ft:--}" "$result"
  if [[ $status -ne 0 ]]; then
    grep -E 'ERROR|check failed|SUMMARY|#[0-9]+ +in ' "$log" | head -n 30 >&2 || true
  fi
done
exit $failed
