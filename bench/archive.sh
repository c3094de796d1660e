#!/usr/bin/env bash
# Folder archives (`GET /dir/?zip`, made while they are sent).
#
# Speed: a mixed tree of about SIZE_MIB (text, random bytes and many small files in nested
# folders, see bench/archive_tree.py), read once beforehand so every contender reads it from the
# page cache. In ROUNDS interleaved rounds: tovu --compress low fetched by curl over HTTP/1.1
# against `zip -1 -r`, and tovu --compress none against `tar -cf`. zip and tar run on the server
# CPU; curl and the reader behind tar on the client CPU. Rates are tree bytes per second of wall
# time; CPU is tovu's own (from /proc) or zip's and tar's own (user + system). Each tovu archive is
# fetched once and checked with unzip first: valid, every entry there, every byte counted.
#
# Memory: a SLOW_MIB folder of sparse files (a random head on each, so compression cannot race
# through zeros) archived at none and low to a client reading 1 MiB/s for DURATION_SLOW seconds,
# over HTTP/1.1, h2c and HTTPS (HTTP/1.1 and h2). The server's resident memory is sampled every
# second against the figure just before the download; then the client is killed, and within 2 s
# the server must have closed the file it was archiving and still answer its health check.
#
#   bench/archive.sh                         # SIZE_MIB=1024 ROUNDS=3 SLOW_MIB=4096 DURATION_SLOW=20
#   SIZE_MIB=128 ROUNDS=1 DURATION_SLOW=5 bench/archive.sh
#
# Environment: SIZE_MIB, ROUNDS, SLOW_MIB, DURATION_SLOW, LIMIT_KIB (memory growth limit, default
# 4096), LOAD_WAIT (seconds to wait at most for the 1-minute load to fall below 0.5 before the
# speed rounds, default 180), SKIP_SPEED=1 / SKIP_MEMORY=1, SKIP_BUILD=1, BUILD_DIR. The tree is
# kept in bench/out/archive/ between runs. Exits non-zero if a check or a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init archive

size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
rounds=$(positive "${ROUNDS:-3}" ROUNDS)
slow_mib=$(positive "${SLOW_MIB:-4096}" SLOW_MIB)
duration_slow=$(seconds "${DURATION_SLOW:-20}")
limit_kib=$(positive "${LIMIT_KIB:-4096}" LIMIT_KIB)
load_wait=${LOAD_WAIT:-180}

bench_deps zip unzip time openssl python3
bench_build
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $load_at_start" >&2

status=0
checks=()
fail() { checks+=("FAIL: $*"); status=1; echo "FAIL: $*" >&2; }
pass() { checks+=("ok:   $*"); echo "ok:   $*" >&2; }

# ---- the tree ---------------------------------------------------------------------------------

# Kept between runs: a gigabyte of files takes a while to write. The stamp names the generator's
# settings, so a change to either makes a fresh tree.
store=$PWD/bench/out/archive/tree-$size_mib
tree=$store/tree
stamp="size=$size_mib seed=1 $(sha256sum bench/archive_tree.py | cut -c1-16)"
if [[ ! -f $store/done || $(cat "$store/done") != "$stamp" ]]; then
  echo "writing the $size_mib MiB tree to $store" >&2
  rm -rf "$store"
  mkdir -p "$store"
  python3 bench/archive_tree.py "$tree" --size-mib "$size_mib"
  echo "$stamp" >"$store/done"
fi
chmod -R a+rX "$store"
sync  # no writeback in the middle of a round

tree_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
tree_files=$(find "$tree" -type f | wc -l)
tree_dirs=$(find "$tree" -mindepth 1 -type d | wc -l)
tree_mib=$(awk -v b="$tree_bytes" 'BEGIN { printf "%.0f", b / 1048576 }')
# What an archive of the folder must hold: every file and folder below it, folders ending in "/".
(cd "$tree" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) | LC_ALL=C sort \
  >"$work/names.want"

# ---- speed ------------------------------------------------------------------------------------

load_now() { cut -d' ' -f1 /proc/loadavg; }

if [[ -z ${SKIP_SPEED:-} ]]; then
  # Everything read once, so all contenders get it from the page cache.
  tar -cf - -C "$store" tree | cat >/dev/null

  tovu_start tovu-low --log-format '' --allow-archive --compress low "$store"
  low_port=$port
  tovu_start tovu-none --log-format '' --allow-archive --compress none "$store"
  none_port=$port
  wait_ready tovu-low "http://127.0.0.1:$low_port/__tovu__/health"
  wait_ready tovu-none "http://127.0.0.1:$none_port/__tovu__/health"

  # check_archive LEVEL PORT: fetches the archive once, checks it and sets archive_size[LEVEL].
  declare -A archive_size
  check_archive() {
    local level=$1 port=$2 file=$work/tree-$1.zip got listing
    got=$(curl -s --http1.1 -o "$file" -w '%{http_code} %{http_version}' \
      "http://127.0.0.1:$port/tree/?zip")
    archive_size[$level]=$(stat -c %s "$file")
    if [[ $got != "200 1.1" ]]; then fail "$level archive: answer was '$got'"; return; fi
    if unzip -tq "$file" >"$out/unzip-$level.txt" 2>&1; then
      pass "$level archive passes unzip -t (every CRC checked)"
    else
      fail "$level archive fails unzip -t: $(head -n3 "$out/unzip-$level.txt" | tr '\n' ' ')"
    fi
    unzip -Z1 "$file" 2>/dev/null | LC_ALL=C sort >"$work/names-$level.got" || true
    local entries
    entries=$(wc -l <"$work/names-$level.got")
    if cmp -s "$work/names.want" "$work/names-$level.got"; then
      pass "$level archive holds $entries entries, the tree's $tree_files files and $tree_dirs folders by name"
    else
      fail "$level archive holds $entries entries, the tree has $((tree_files + tree_dirs)) (diff in $out/names-$level.diff)"
      diff "$work/names.want" "$work/names-$level.got" >"$out/names-$level.diff" || true
    fi
    # "N files, B bytes uncompressed, ...": every byte of every file is in there.
    listing=$(unzip -Zt "$file" 2>/dev/null || true)
    local bytes
    bytes=$(awk '{ print $3 }' <<<"$listing")
    if [[ $bytes == "$tree_bytes" ]]; then
      pass "$level archive: $bytes bytes uncompressed, as in the tree"
    else
      fail "$level archive: '$listing', the tree holds $tree_bytes bytes"
    fi
    rm -f "$file"
  }
  check_archive low "$low_port"
  check_archive none "$none_port"
  # For comparison only: the size zip's streamed archive comes to (not timed).
  zip_size=$(cd "$store" && zip -1 -r -q - tree | wc -c)

  if [[ $load_wait =~ ^[0-9]+$ ]]; then
    for _ in $(seq "$load_wait"); do
      awk -v l="$(load_now)" 'BEGIN { exit !(l < 0.5) }' && break
      sleep 1
    done
  fi
  load_before_speed=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "load average before the speed rounds: $load_before_speed" >&2

  # Each measure prints "MiB-of-tree-per-second CPU-seconds".
  rate() { awk -v b="$tree_bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / 1048576 / s : 0) }'; }

  # fetch_tovu NAME PORT LEVEL
  fetch_tovu() {
    local name=$1 port=$2 level=$3 pid=${pid_of[$1]} before after got
    local -a r
    before=$(cpu_ticks "$pid")
    got=$(taskset -c "$client_cpu" curl -s --http1.1 -o /dev/null \
      -w '%{time_total} %{size_download} %{http_code}' "http://127.0.0.1:$port/tree/?zip")
    after=$(cpu_ticks "$pid")
    read -r -a r <<<"$got"
    if [[ ${r[2]} != 200 || ${r[1]} != "${archive_size[$level]}" ]]; then
      echo "$name: the archive came as '$got' (checked one: ${archive_size[$level]} bytes)" >&2
      exit 1
    fi
    echo "$(rate "${r[0]}") $(awk -v t=$((after - before)) -v us="$tick_us" 'BEGIN { printf "%.2f", t * us / 1e6 }')"
  }

  # timed COMMAND...: runs COMMAND on the server CPU under GNU time; sets t_user and t_sys.
  timed() {
    taskset -c "$server_cpu" /usr/bin/time -f '%U %S' -o "$work/time.txt" "$@"
  }
  cpu_of_timed() { tail -n1 "$work/time.txt" | awk '{ printf "%.2f", $1 + $2 }'; }
  now_ns() { date +%s%N; }
  wall() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

  run_zip() {
    local start end
    start=$(now_ns)
    (cd "$store" && timed zip -1 -r -q - tree >/dev/null)
    end=$(now_ns)
    echo "$(rate "$(wall "$start" "$end")") $(cpu_of_timed)"
  }
  # GNU tar notices an archive written straight to /dev/null and then skips reading the files'
  # contents; through a pipe it reads every byte, as it would for a real archive.
  run_tar() {
    local start end
    start=$(now_ns)
    (cd "$store" && timed tar -cf - tree | taskset -c "$client_cpu" cat >/dev/null)
    end=$(now_ns)
    echo "$(rate "$(wall "$start" "$end")") $(cpu_of_timed)"
  }

  speed_case() {
    case $1 in
      tovu-low) fetch_tovu tovu-low "$low_port" low ;;
      tovu-none) fetch_tovu tovu-none "$none_port" none ;;
      zip) run_zip ;;
      tar) run_tar ;;
    esac
  }
  run_rounds speed_case tovu-low zip tovu-none tar
  server_stop tovu-low
  server_stop tovu-none
fi

# ---- memory with a slow reader ----------------------------------------------------------------

mem_results=()
mem_line() { printf '  %-22s %9s %9s %9s %8s %9s %-14s %-7s %s\n' "$@"; }

if [[ -z ${SKIP_MEMORY:-} ]]; then
  root=$work/slowroot
  mkdir -p "$root/slow" "$root/warm" "$work/tls"
  # Four sparse files; each starts with random bytes, more than the client reads, so at either
  # level the server is still inside the first file it opened when the client goes.
  part_mib=$(((slow_mib + 3) / 4))
  head_mib=$((3 * duration_slow + 16))
  ((head_mib <= part_mib)) || head_mib=$part_mib
  for i in 1 2 3 4; do
    head -c $((head_mib * 1024 * 1024)) /dev/urandom >"$root/slow/part-$i.bin"
    truncate -s $((part_mib * 1024 * 1024)) "$root/slow/part-$i.bin"
  done
  for i in $(seq 20); do head -c $((i * 512)) /dev/urandom >"$root/warm/w$i.bin"; done
  slow_dir=$(realpath "$root/slow")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>"$out/openssl.err"

  # open_parts PID: how many of the sparse files the process holds open.
  open_parts() {
    local n=0 fd target
    for fd in /proc/"$1"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      [[ $target == "$slow_dir"/* ]] && n=$((n + 1))
    done
    echo "$n"
  }

  # slow LEVEL PROTO: PROTO is h1, h2c, https-h1 or https-h2.
  slow() {
    local level=$1 proto=$2 name=slow-$1-$2 base want_version
    local tls_opts=() curl_opts=()
    case $proto in
      h1) curl_opts=(--http1.1) want_version=1.1 ;;
      h2c) curl_opts=(--http2-prior-knowledge) want_version=2 ;;
      https-h1) curl_opts=(--http1.1) want_version=1.1 ;;
      https-h2) curl_opts=(--http2) want_version=2 ;;
    esac
    if [[ $proto == https-* ]]; then
      tls_opts=(--tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
      curl_opts+=(--cacert "$work/tls/cert.pem")
    fi
    tovu_start "$name" --log-format '' --allow-archive --compress "$level" "${tls_opts[@]}" "$root"
    local pid=$server_pid
    [[ $proto == https-* ]] && base=https://127.0.0.1:$port || base=http://127.0.0.1:$port
    wait_ready "$name" "$base/__tovu__/health" "" "${curl_opts[@]}"
    # Warm-up: small archives over the same protocol, so first-use allocations are not counted.
    local version
    for _ in 1 2 3; do
      version=$(curl -s -o /dev/null -w '%{http_version}' "${curl_opts[@]}" "$base/warm/?zip")
    done
    if [[ $version != "$want_version" ]]; then
      fail "$name: curl spoke HTTP/$version, not HTTP/$want_version"
    fi
    sleep 0.5
    local before max rss samples=() alive=yes
    before=$(rss_kib "$pid")
    max=$before
    rm -f "$work/slow.part"
    taskset -c "$client_cpu" curl -s --limit-rate 1M "${curl_opts[@]}" -o "$work/slow.part" \
      "$base/slow/?zip" &
    local client=$!
    pids+=("$client")
    for _ in $(seq "$duration_slow"); do
      sleep 1
      rss=$(rss_kib "$pid")
      samples+=("$rss")
      ((rss > max)) && max=$rss
      kill -0 "$client" 2>/dev/null || alive=no
    done
    local held got_mib
    held=$(open_parts "$pid")
    got_mib=$(awk -v b="$(stat -c %s "$work/slow.part" 2>/dev/null || echo 0)" \
      'BEGIN { printf "%.1f", b / 1048576 }')
    kill -KILL "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    echo "${samples[*]}" >"$out/$name-rss.txt"

    # The file must be let go of within 2 s of the client going away.
    local closed="" t
    for t in $(seq 0 20); do
      if [[ $(open_parts "$pid") == 0 ]]; then closed=$(awk -v t="$t" 'BEGIN { printf "%.1fs", t / 10 }'); break; fi
      sleep 0.1
    done
    local health
    health=$(curl -s --max-time 5 "${curl_opts[@]}" "$base/__tovu__/health" || true)
    local growth=$((max - before)) verdict=ok
    if ((growth >= limit_kib)); then verdict=GREW; fi
    if [[ $alive == no ]]; then verdict+=", client ended early"; fi
    if [[ $held == 0 ]]; then verdict+=", no file open during the download"; fi
    if [[ -z $closed ]]; then verdict+=", file still open"; closed="NO (>2s)"; fi
    if [[ $health != '{"status":"OK"}' ]]; then verdict+=", health unanswered"; fi
    [[ $verdict == ok ]] || status=1
    mem_results+=("$(mem_line "$level $proto" "$before" "$max" "$growth" "$got_mib" "$held" "$closed" \
      "$([[ $health == '{"status":"OK"}' ]] && echo ok || echo NO)" "$verdict")")
    echo "${mem_results[-1]}" >&2
    server_stop "$name"
  }

  for level in none low; do
    for proto in h1 h2c https-h1 https-h2; do slow "$level" "$proto"; done
  done
fi

# ---- summary ----------------------------------------------------------------------------------

verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v != "n/a" && v + 0 >= t) ? "PASS" : "FAIL" }'; }
mrate() { printf '%.1f' "$(median ${rps_runs[$1]})"; }
mcpu() { printf '%.2f' "$(median ${cpu_runs[$1]})"; }
{
  echo
  echo "CPU: $(lscpu | grep 'Model name' | sed 's/^Model name: *//')" \
    "(server CPU $server_cpu, client CPU $client_cpu)"
  echo "load average at start: $load_at_start"
  if [[ -z ${SKIP_SPEED:-} ]]; then
    echo "load average before the speed rounds: $load_before_speed"
    echo
    echo "Archive speed: tree of $tree_mib MiB ($tree_files files, $tree_dirs folders), page cache warm;"
    echo "medians of $rounds interleaved rounds; MiB/s = tree bytes / wall time; CPU = seconds per archive"
    printf '  %-36s %9s %8s %8s %12s\n' "" "MiB/s" spread "CPU s" "archive MiB"
    printf '  %-36s %9s %8s %8s %12s\n' "tovu --compress low, curl HTTP/1.1" "$(mrate tovu-low)" \
      "$(spread tovu-low)" "$(mcpu tovu-low)" "$(awk -v b="${archive_size[low]}" 'BEGIN { printf "%.0f", b / 1048576 }')"
    printf '  %-36s %9s %8s %8s %12s\n' "zip -1 -r -q - tree >/dev/null" "$(mrate zip)" "$(spread zip)" \
      "$(mcpu zip)" "$(awk -v b="$zip_size" 'BEGIN { printf "%.0f", b / 1048576 }')"
    printf '  %-36s %9s %8s %8s %12s\n' "tovu --compress none, curl HTTP/1.1" "$(mrate tovu-none)" \
      "$(spread tovu-none)" "$(mcpu tovu-none)" "$(awk -v b="${archive_size[none]}" 'BEGIN { printf "%.0f", b / 1048576 }')"
    printf '  %-36s %9s %8s %8s %12s\n' "tar -cf - tree | cat >/dev/null" "$(mrate tar)" "$(spread tar)" \
      "$(mcpu tar)" ""
    r_low=$(ratio "$(mrate tovu-low)" "$(mrate zip)")
    r_none=$(ratio "$(mrate tovu-none)" "$(mrate tar)")
    printf '  %-36s %9s %8s %8s %12s\n' "ratio of medians" "rate" "" "CPU" "target"
    printf '  %-36s %9s %8s %8s %12s  %s\n' "tovu low / zip -1" "$r_low" "" \
      "$(ratio "$(mcpu tovu-low)" "$(mcpu zip)")" "rate >= 1.0" "$(verdict "$r_low" 1.0)"
    printf '  %-36s %9s %8s %8s %12s  %s\n' "tovu none / tar" "$r_none" "" \
      "$(ratio "$(mcpu tovu-none)" "$(mcpu tar)")" "rate >= 0.8" "$(verdict "$r_none" 0.8)"
    [[ $(verdict "$r_low" 1.0) == PASS && $(verdict "$r_none" 0.8) == PASS ]] || status=1
    echo "  (zip's archive size measured once through a pipe; CPU below 1.00: tovu spends less)"
  fi
  if [[ ${#checks[@]} -gt 0 ]]; then
    echo
    echo "Checks:"
    printf '  %s\n' "${checks[@]}"
  fi
  if [[ -z ${SKIP_MEMORY:-} ]]; then
    echo
    echo "Memory: $slow_mib MiB folder of sparse files, client reading 1 MiB/s for ${duration_slow}s;" \
      "RSS in KiB; growth limit $limit_kib KiB"
    mem_line case before max growth "read MiB" "open" "closed after" health verdict
    printf '%s\n' "${mem_results[@]}"
    echo "  growth: highest per-second sample - RSS just before the download; open: sparse files"
    echo "  held open just before the client was killed; closed after: when none was held any more"
  fi
  echo
  if [[ $status -eq 0 ]]; then echo "all checks and targets met"; else echo "FAILED: see above and $out"; fi
  echo "raw outputs: $out"
} | tee "$out/summary.txt"
exit "$status"
