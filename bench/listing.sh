#!/usr/bin/env bash
# Listing and search throughput against peers, run by hand:
#   - a 1,000-file folder as the HTML page, ?json and ?noscript, against nginx's autoindex
#     (wrk -t1 -c16, server on CPU 0, client on CPU 1; the four cases take turns over ROUNDS
#     rounds and the table shows medians and the server's CPU time per request);
#   - search of a 100,000-entry tree against `find -iname` over the same tree (hyperfine; both
#     walks on CPU 0, the HTTP client on CPU 1).
# Environment: DURATION (wrk seconds, default 5), ROUNDS (default 3), RUNS (hyperfine runs,
# default 20), TOVU_PORT / NGINX_PORT (default: free ports), BUILD_DIR (default: `make release`).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init listing

duration=$(seconds "${DURATION:-5}")
rounds=$(positive "${ROUNDS:-3}" ROUNDS)
runs=$(positive "${RUNS:-20}" RUNS)
connections=16
tovu_port=${TOVU_PORT:-$(free_port)}
nginx_port=${NGINX_PORT:-$(free_port)}

bench_deps nginx-light wrk hyperfine python3
bench_build

echo "Building the fixtures in $work ..."
mkdir -p "$work/root/files1000"
(cd "$work/root/files1000" && seq -f "document-%g.txt" 1 1000 | xargs touch)
# 100 x 10 folders of 99 files: 100,000 entries with the folders; every hundredth file matches.
python3 - "$work/root/tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for d in range(100):
    for s in range(10):
        folder = os.path.join(root, f"d{d:02d}", f"s{s}")
        os.makedirs(folder)
        for _ in range(99):
            name = f"Report-{n}.PDF" if n % 100 == 0 else f"file-{n}.txt"
            open(os.path.join(folder, name), "w").close()
            n += 1
PY
chmod -R a+rX "$work/root"

nginx_conf "$work/nginx" listen="127.0.0.1:$nginx_port" root="$work/root" server="    autoindex on;"
nginx_start nginx "$work/nginx"
server_start tovu "$tovu" "$work/root" -b 127.0.0.1 -p "$tovu_port" --allow-search --log-format ""
tovu_pid=$server_pid
wait_ready nginx "http://127.0.0.1:$nginx_port/"
wait_ready tovu "http://127.0.0.1:$tovu_port/"

declare -A url_of=(
  [nginx]="http://127.0.0.1:$nginx_port/files1000/"
  [page]="http://127.0.0.1:$tovu_port/files1000/"
  [json]="http://127.0.0.1:$tovu_port/files1000/?json"
  [noscript]="http://127.0.0.1:$tovu_port/files1000/?noscript"
)
measure() {
  local pid=$tovu_pid
  [[ $1 != nginx ]] || pid=${pid_of[nginx]}
  wrk_run "$1-$2" "$pid" "${url_of[$1]}"
}

echo
echo "Listing a 1,000-file folder (wrk -t1 -c16 -d${duration}s, median of $rounds interleaved rounds):"
run_rounds measure nginx page json noscript
printf '  %-28s %10s %8s %12s\n' "" "req/s" "spread" "CPU us/req"
for name in nginx page json noscript; do
  label=$name
  [[ $name == nginx ]] && label="nginx autoindex" || label="tovu ${name/#json/?json}"
  [[ $name == noscript ]] && label="tovu ?noscript"
  printf '  %-28s %10s %8s %12s\n' "$label" "$(median_rps "$name")" "$(spread "$name")" \
    "$(median_cpu "$name")"
done | tee "$out/summary.txt"
awk -v a="$(median_rps page)" -v b="$(median_rps nginx)" -v c="$(median_cpu page)" \
  -v d="$(median_cpu nginx)" \
  'BEGIN { printf "  page / nginx: %.2fx (CPU per request %.2fx)\n", a / b, c / d }' |
  tee -a "$out/summary.txt"

echo
echo "Searching a 100,000-entry tree for \"report\" (990 matches):"
matches=$(curl -s "http://127.0.0.1:$tovu_port/tree/?q=report&simple" | wc -l)
expected=$(find "$work/root/tree" -iname '*report*' | wc -l)
echo "  tovu found $matches, find found $expected"
taskset -c "$client_cpu" hyperfine -N -w 3 -r "$runs" --export-json "$out/search-hyperfine.json" \
  -n "tovu ?q=report&simple" "curl -s -o /dev/null http://127.0.0.1:$tovu_port/tree/?q=report&simple" \
  -n "tovu ?q=report (page)" "curl -s -o /dev/null http://127.0.0.1:$tovu_port/tree/?q=report" \
  -n "find -iname" "taskset -c $server_cpu find $work/root/tree -iname *report*"

# Wall times above include waiting for a busy CPU; processor time spent per search is steadier.
echo
echo "Processor time per search (user + system, mean of $runs):"
before=$(cpu_ticks "$tovu_pid")
for _ in $(seq 1 "$runs"); do
  taskset -c "$client_cpu" curl -s -o /dev/null "http://127.0.0.1:$tovu_port/tree/?q=report&simple"
done
after=$(cpu_ticks "$tovu_pid")
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$runs" \
  'BEGIN { printf "  %-28s %7.1f ms\n", "tovu ?q=report&simple", t * 1000 / hz / n }' |
  tee -a "$out/summary.txt"
python3 - "$work/root/tree" "$runs" "$server_cpu" <<'PY' | tee -a "$out/summary.txt"
import resource, subprocess, sys
tree, runs, cpu = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for _ in range(runs):
    subprocess.run(["taskset", "-c", cpu, "find", tree, "-iname", "*report*"], stdout=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"  {'find -iname':<28} {(u.ru_utime + u.ru_stime) * 1000 / runs:7.1f} ms")
PY
echo "raw outputs: $out"
