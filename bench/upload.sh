#!/usr/bin/env bash
# Uploads against nginx's WebDAV module (`dav_methods PUT ...`, `create_full_put_path on`), both
# servers writing into folders of the same scratch file system:
#   - one SIZE_MIB PUT of random bytes (curl -T from a file, one stream) to tovu and nginx over
#     HTTP/1.1, and to tovu over HTTP/2 cleartext with prior knowledge: MiB/s, the server's CPU
#     time per GiB, how far the server's resident memory rose during the upload (VmHWM, reset
#     through /proc/PID/clear_refs just before, against VmRSS just before), and how busy curl was
#     (its CPU time over the upload's wall time: near 100% means the client set the pace);
#   - 4 KiB PUTs from wrk (-t1 -cCONNECTIONS), each to a new file <round folder>/<n>.bin:
#     requests/second and the server's CPU microseconds per request.
# Servers run at once on CPU 0, clients on CPU 1; the cases take turns over ROUNDS rounds and the
# tables show medians. Every upload is checked after its round: the answer must be 201 or 204 and
# the stored files must equal what was sent, byte for byte; anything else stops the run with an
# error (a figure for a failing upload is worthless).
#
#   bench/upload.sh                                  # SIZE_MIB=1024 ROUNDS=5 DURATION=5
#   SIZE_MIB=256 ROUNDS=3 DURATION=3 bench/upload.sh
#
# Environment: SIZE_MIB (large upload, default 1024), ROUNDS (default 5), DURATION (wrk seconds,
# default 5), CONNECTIONS (wrk, default 16), SKIP_BUILD=1, BUILD_DIR=dir.
# tovu runs with -A (uploads and overwrites allowed) and no access log, nginx without one. curl's
# "Expect: 100-continue" is switched off, so the large figures time the transfer alone. The source
# file stays in bench/out/upload/ between runs; raw outputs go to bench/out/upload-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init upload

size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
rounds=$(positive "${ROUNDS:-5}" ROUNDS)
duration=$(seconds "${DURATION:-5}")
connections=$(positive "${CONNECTIONS:-16}" CONNECTIONS)
big_bytes=$((size_mib * 1024 * 1024))
small_bytes=4096

bench_deps nginx-light wrk curl python3
bench_build
"$nginx" -V 2>&1 | grep -q -- --with-http_dav_module ||
  { echo "this nginx has no WebDAV module" >&2; exit 1; }
curl -V | grep -q HTTP2 || { echo "this curl cannot speak HTTP/2" >&2; exit 1; }

# Real bytes: random data that no layer can compress or skip.
source_dir=$PWD/bench/out/upload
mkdir -p "$source_dir"
big=$source_dir/source-$size_mib.bin
if [[ ! -f $big || $(stat -c %s "$big") -ne $big_bytes ]]; then
  echo "Writing $size_mib MiB of random bytes to $big ..." >&2
  head -c "$big_bytes" /dev/urandom >"$big"
fi
cat "$big" >/dev/null  # into the page cache, so the disk does not pace the client
head -c "$small_bytes" /dev/urandom >"$work/small.bin"

# ---- servers ----
declare -A port_of root_of=([tovu]=$work/tovu-root [nginx]=$work/nginx-root)
mkdir -p "${root_of[tovu]}" "${root_of[nginx]}"
printf 'ready\n' >"${root_of[nginx]}/ready.txt"

tovu_start tovu -A --log-format '' "${root_of[tovu]}"
port_of[tovu]=$port

# The body is always written to a temporary file under $work/nginx/tmp and renamed into place,
# so the buffer size only sets the size of nginx's reads and writes.
port_of[nginx]=$(free_port)
nginx_conf "$work/nginx" listen="127.0.0.1:${port_of[nginx]}" root="${root_of[nginx]}" \
  server="    client_max_body_size 0;
    client_body_buffer_size 1m;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }"
nginx_start nginx "$work/nginx"

wait_ready tovu "http://127.0.0.1:${port_of[tovu]}/__tovu__/health"
wait_ready nginx "http://127.0.0.1:${port_of[nginx]}/ready.txt"

# ---- checks ----
# check_stored SERVER PATH SENT STATUS WHAT: stops the run unless STATUS is 201 or 204 and the
# file the server stored for PATH holds exactly the bytes of the file SENT.
check_stored() {
  local server=$1 path=$2 sent=$3 status=$4 what=$5 stored=${root_of[$1]}$2 size
  if [[ $status != 201 && $status != 204 ]]; then
    echo "$server: $what answered $status, not 201 or 204" >&2
    exit 1
  fi
  if [[ ! -f $stored ]]; then
    echo "$server: $what answered $status but no file is stored at $path" >&2
    exit 1
  fi
  size=$(stat -c %s "$stored")
  if [[ $size != "$(stat -c %s "$sent")" ]]; then
    echo "$server: $what answered $status but stored $size bytes of $(stat -c %s "$sent")" >&2
    exit 1
  fi
  if ! cmp -s "$sent" "$stored"; then
    echo "$server: $what answered $status but the stored bytes differ from those sent:" \
      "$(cmp "$sent" "$stored" 2>&1 | head -n1)" >&2
    exit 1
  fi
}

# put SERVER PATH FILE CURL_OPTION...: the status of one PUT.
put() {
  curl -sS -o "$work/answer" -w '%{http_code}' -H 'Expect:' -T "$3" "${@:4}" \
    "http://127.0.0.1:${port_of[$1]}$2"
}

# Before measuring: a new file, an overwrite with other bytes, and (tovu only) a new file over h2c.
head -c 1000 /dev/urandom >"$work/other.bin"
for server in nginx tovu; do
  check_stored "$server" /check.bin "$work/small.bin" "$(put "$server" /check.bin "$work/small.bin")" \
    "PUT of a new file"
  check_stored "$server" /check.bin "$work/other.bin" "$(put "$server" /check.bin "$work/other.bin")" \
    "PUT over an existing file"
done
check_stored tovu /check-h2.bin "$work/small.bin" \
  "$(put tovu /check-h2.bin "$work/small.bin" --http2-prior-knowledge)" "h2c PUT of a new file"
rm -f "${root_of[tovu]}"/check*.bin "${root_of[nginx]}"/check*.bin

# ---- large uploads ----
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# children_seconds FILE: user + system CPU time of the shell's finished children from the output
# of `times` saved in FILE (`times` has to run in the very shell that waited for them: a subshell
# starts with none, so it cannot be called through $(...)).
children_seconds() {
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } }
    END { print s + 0 }' "$1"
}

# big_case h1-SERVER|h2-SERVER ROUND: "MiB/s CPU-ms/GiB"; the memory growth and curl's CPU share
# go to $work/growth-CASE and $work/client-CASE, one line per round.
big_case() {
  local case=$1 server=${1#*-} proto=${1%%-*} pid path want base before after peak result client
  local -a options=(--http1.1) r
  want=1.1
  [[ $proto == h1 ]] || options=(--http2-prior-knowledge) want=2
  pid=${pid_of[$server]} path=/big-$proto.bin
  rm -f "${root_of[$server]}$path"
  echo 5 >"/proc/$pid/clear_refs"  # VmHWM := VmRSS, so VmHWM afterwards is this upload's peak
  base=$(rss_kib "$pid")
  times >"$work/times-before"
  before=$(cpu_ticks "$pid")
  taskset -c "$client_cpu" curl -sS -o "$work/answer" -H 'Expect:' -T "$big" "${options[@]}" \
    -w '%{speed_upload} %{size_upload} %{http_version} %{http_code} %{time_total}' \
    "http://127.0.0.1:${port_of[$server]}$path" >"$work/result" ||
    { echo "$server: curl failed on the $proto PUT of $size_mib MiB" >&2; exit 1; }
  after=$(cpu_ticks "$pid")
  times >"$work/times-after"
  client=$(awk -v a="$(children_seconds "$work/times-before")" \
    -v b="$(children_seconds "$work/times-after")" '{ printf "%.0f", (b - a) / $5 * 100 }' \
    "$work/result")
  result=$(cat "$work/result")
  peak=$(hwm_kib "$pid")
  read -r -a r <<<"$result"
  if [[ ${r[1]} != "$big_bytes" || ${r[2]} != "$want" ]]; then
    echo "$server: the $proto PUT sent ${r[1]} bytes over HTTP/${r[2]} (status ${r[3]})" >&2
    exit 1
  fi
  check_stored "$server" "$path" "$big" "${r[3]}" "$proto PUT of $size_mib MiB"
  rm -f "${root_of[$server]}$path"
  echo $((peak - base)) >>"$work/growth-$case"
  echo "$client" >>"$work/client-$case"
  awk -v speed="${r[0]}" -v ticks=$((after - before)) -v tick_us="$tick_us" -v mib="$size_mib" \
    'BEGIN { printf "%.0f %.0f\n", speed / 1048576, ticks * tick_us / 1000 / (mib / 1024) }'
}
echo "$size_mib MiB PUTs, $rounds rounds:" >&2
run_rounds big_case h1-tovu h1-nginx h2-tovu

# ---- many small uploads ----
# wrk reads the body once; every request goes to the next number in the URL's folder (one wrk
# thread, so the numbers do not collide); response() counts answers other than 201 and 204, and
# done() adds that count and the number of PUTs started to the end of the report.
cat >"$work/put.lua" <<EOF
local file = assert(io.open("$work/small.bin", "rb"))
body = file:read("*a")
file:close()
n, bad, first_bad = 0, 0, "none"
threads = {}

function setup(thread) table.insert(threads, thread) end

function request()
  n = n + 1
  return wrk.format("PUT", wrk.path .. n .. ".bin", nil, body)
end

function response(status)
  if status ~= 201 and status ~= 204 then
    bad = bad + 1
    if first_bad == "none" then first_bad = tostring(status) end
  end
end

function done()
  for _, thread in ipairs(threads) do
    io.write(string.format("unexpected answers: %d (first: %s)\nPUTs started: %d\n",
      thread:get("bad"), thread:get("first_bad"), thread:get("n")))
  end
end
EOF

# check_small SERVER REPORT FOLDER: every answer was 201 or 204, at least 1,000 PUTs were answered,
# and FOLDER holds one file per answered PUT (plus those still on their way when wrk stopped), each
# named <n>.bin for a PUT that was started and holding the 4 KiB sent.
check_small() {
  local server=$1 report=$2 folder=$3 requests bad started
  requests=$(awk '/requests in/ { print $1 }' "$report")
  bad=$(awk '/^unexpected answers:/ { print $3 }' "$report")
  started=$(awk '/^PUTs started:/ { print $3 }' "$report")
  if [[ -z $requests || -z $bad || -z $started ]]; then
    echo "$server: no request count in $report" >&2
    exit 1
  fi
  if [[ $bad != 0 ]]; then
    echo "$server: $bad of $requests 4 KiB PUTs were answered otherwise than 201 or 204" \
      "($(grep '^unexpected answers:' "$report"))" >&2
    exit 1
  fi
  if ((requests < 1000)); then
    echo "$server: only $requests 4 KiB PUTs in ${duration}s; raise DURATION" >&2
    exit 1
  fi
  echo "$requests" >>"$work/small-count-$server"
  python3 - "$server" "$folder" "$work/small.bin" "$requests" "$started" <<'PY'
import os, re, sys, time
server, folder, sent = sys.argv[1:4]
requests, started = map(int, sys.argv[4:])
body = open(sent, "rb").read()
# A PUT that was on its way when wrk stopped may still be stored; wait until the count settles.
names, last = [], -1
for _ in range(50):
    names = os.listdir(folder)
    if len(names) == last:
        break
    last = len(names)
    time.sleep(0.1)
problems = []
if not requests <= len(names) <= started:
    problems.append(f"{len(names)} files stored for {requests} answered PUTs ({started} started)")
strays = [n for n in names if not re.fullmatch(r"[1-9][0-9]*\.bin", n) or int(n[:-4]) > started]
if strays:
    problems.append(f"{len(strays)} unexpected names, e.g. {strays[0]!r}")
wrong = []
for name in names:
    with open(os.path.join(folder, name), "rb") as f:
        if f.read() != body:
            wrong.append(name)
if wrong:
    size = os.path.getsize(os.path.join(folder, wrong[0]))
    problems.append(f"{len(wrong)} files differ from the {len(body)} bytes sent, e.g. {wrong[0]} ({size} bytes)")
for p in problems:
    print(f"{server}: 4 KiB PUTs: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
}

# small_case small-SERVER ROUND: "req/s CPU-us/req", each round into a new folder.
small_case() {
  local server=${1#small-} round=$2 folder result
  folder=${root_of[$server]}/up-$round
  mkdir "$folder"
  result=$(wrk_run "$1-$round" "${pid_of[$server]}" \
    "http://127.0.0.1:${port_of[$server]}/up-$round/" -s "$work/put.lua")
  check_small "$server" "$out/$1-$round.txt" "$folder"
  rm -rf "$folder"
  echo "$result"
}
echo "4 KiB PUTs, wrk -t1 -c$connections -d${duration}s, $rounds rounds:" >&2
run_rounds small_case small-tovu small-nginx

for server in tovu nginx; do server_stop "$server"; done

# ---- report ----
growth_mib() { awk -v k="$(best $(cat "$work/growth-$1"))" 'BEGIN { printf "%.1f", k / 1024 }'; }
big_line() { printf '  %-30s %9s %8s %12s %16s %10s\n' "$@"; }
big_row() {
  big_line "$1" "$(median_rps "$2")" "$(spread "$2")" "$(printf '%.0f' "$(median_cpu "$2")")" \
    "$(growth_mib "$2")" "$(median $(cat "$work/client-$2"))%"
}
big_ratio_row() {
  big_line "$1" "$(ratio "$(median_rps "$2")" "$(median_rps "$3")")" "" \
    "$(ratio "$(median_cpu "$2")" "$(median_cpu "$3")")" "${4:-}" ""
}
{
  echo
  echo "$size_mib MiB PUT of random bytes (curl -T, one stream, Expect off), median of $rounds" \
    "interleaved rounds"
  big_line "" "MiB/s" "spread" "CPU ms/GiB" "RSS growth MiB" "curl CPU"
  big_row "tovu HTTP/1.1" h1-tovu
  big_row "nginx HTTP/1.1 (WebDAV)" h1-nginx
  big_row "tovu h2c (prior knowledge)" h2-tovu
  big_ratio_row "tovu / nginx, HTTP/1.1" h1-tovu h1-nginx
  big_ratio_row "tovu h2c / tovu HTTP/1.1" h2-tovu h1-tovu "(target >= 0.80)"
  echo "  RSS growth: the largest rise over the rounds of the peak (VmHWM) above VmRSS just before the"
  echo "  upload (target for tovu: below 8 MiB); curl CPU: median share of a core the client used"
  echo
  echo "4 KiB PUTs, each to a new file, wrk -t1 -c$connections -d${duration}s, median of $rounds" \
    "interleaved rounds"
  echo "(fewest PUTs answered in a round: tovu $(sort -n "$work/small-count-tovu" | head -n1)," \
    "nginx $(sort -n "$work/small-count-nginx" | head -n1))"
  peer_line "" "req/s" "spread" "CPU us/req"
  peer_row "tovu" small-tovu
  peer_row "nginx (WebDAV)" small-nginx
  peer_ratio_row "tovu / nginx" small-tovu small-nginx
  echo "Ratios of medians (CPU below 1.00: tovu spends less); every answer was 201 or 204 and every"
  echo "stored file was compared with what was sent"
  echo "raw outputs: $out"
} | tee "$out/summary.txt"
