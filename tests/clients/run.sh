#!/usr/bin/env bash
# Real clients against a real tovu: litmus, rclone, cadaver, curl and a davfs2 mount, each one a
# section with its own log. Run by hand (make test does not run it):
#
#   tests/clients/run.sh
#
#   TOVU=path/to/tovu        binary to test (default build/release/tovu)
#   SECTIONS="curl rclone"   run only these sections (default: litmus rclone cadaver curl davfs2)
#   OUT=dir                  where the logs go (default tests/clients/out/<time>/)
#   KEEP=1                   keep the served folder and the local trees afterwards
#   AUTH=digest              serve with a read-write user and log every client in with Digest
#                            authentication (AUTH=basic: the same with Basic); litmus should score
#                            what it scores anonymously
#   TARGET_URL=http://127.0.0.1:8080 TARGET_DIR=/srv/dav
#                            use a WebDAV server that is already running on this machine, serving
#                            TARGET_DIR, instead of starting tovu (handy to tell a client's quirk
#                            from a server fault)
#   TARGET_IGNORE=name       with TARGET_DIR: a name the tree comparisons leave out (such a server's
#                            own bookkeeping files)
#
# Litmus failures are listed by name for a person to classify: several are expected, because tovu
# stores no dead properties, copies no folders, keeps no lock table and refuses Depth: infinity.
# They never fail the run on their own. Any other section that fails makes the exit status 1; a
# section that cannot run on this machine (davfs2 without FUSE or mount rights) is SKIPPED.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
TOVU=${TOVU:-$root/build/release/tovu}
SECTIONS=${SECTIONS:-litmus rclone cadaver curl davfs2}
OUT=${OUT:-$here/out/$(date +%Y%m%d-%H%M%S)}
LITMUS_SUITES=(basic copymove props locks http)
AUTH=${AUTH:-none}
DAV_USER=tester
DAV_PASS='pass w0rd'
case $AUTH in
  none) SERVER_AUTH=() ;;
  digest) SERVER_AUTH=(-a "$DAV_USER:$DAV_PASS@/:rw" --auth-method digest) ;;
  basic) SERVER_AUTH=(-a "$DAV_USER:$DAV_PASS@/:rw" --auth-method basic) ;;
  *) echo "run.sh: AUTH must be none, digest or basic" >&2; exit 2 ;;
esac

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"
[[ ${KEEP:-0} != 1 ]] || KEEP_WORK=1
scratch_dir clients
chmod 755 "$WORK" # the davfs2 daemon drops to its own user and must reach the mount point
SERVER_PID=""
exec 3>&1 # the terminal, for lines a section wants a person to see while its output goes to its log

die() { echo "run.sh: $*" >&2; exit 2; }

# Unmounted before the scratch folder goes, or its removal would reach into the server's tree.
# shellcheck disable=SC2016 # expanded when the hook runs
at_exit 'if mountpoint -q "$WORK/davfs2/mnt" 2>/dev/null; then umount "$WORK/davfs2/mnt" || umount -l "$WORK/davfs2/mnt"; fi'

# ---------------------------------------------------------------------------------------------
# Installing the clients and running the server

install_clients() {
  local tries=0
  # Another apt run (a colleague's build, a benchmark) may hold the dpkg lock for a while.
  until "$root/scripts/install-deps.sh" litmus rclone cadaver; do
    ((++tries < 4)) || die "could not install litmus, rclone and cadaver"
    echo "installing failed; trying again in 20 s"
    sleep 20
  done
}

launch_tovu() {
  echo "== $(date +%T) starting $TOVU on port $SERVER_PORT" >>"$OUT/server.log"
  "$TOVU" -A "${SERVER_AUTH[@]}" -b 127.0.0.1 -p "$SERVER_PORT" "$SERVE" >>"$OUT/server.log" 2>&1 &
}

start_server() {
  start_on_free_port launch_tovu || die "tovu did not start; see $OUT/server.log"
  URL="http://127.0.0.1:$SERVER_PORT"
}

server_alive() { [[ -n ${TARGET_URL:-} ]] || kill -0 "$SERVER_PID" 2>/dev/null; }

# ---------------------------------------------------------------------------------------------
# Helpers for the sections. A section runs in a subshell with errexit on and its output in its
# log; `step` names what it is doing, so a failure report can say where it stopped.

step() { echo; echo "--- $*"; }
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; printf '%s' "$*" >"$OUT/.skip-reason"; exit 77; }
say() { printf '%s\n' "$*"; printf '    %s\n' "$*" >&3; }

sha() { sha256sum <"$1" | cut -d' ' -f1; }

# same_file EXPECTED ACTUAL: ACTUAL exists and holds exactly EXPECTED's bytes.
same_file() {
  [[ -f $2 ]] || fail "missing on disk: $2"
  local a b
  a=$(sha "$1")
  b=$(sha "$2")
  [[ $a == "$b" ]] || fail "bytes differ: $2 ($b) vs $1 ($a)"
  echo "ok: $2 matches ($a)"
}

absent() {
  [[ ! -e $1 ]] || fail "still on disk: $1"
  echo "ok: gone: $1"
}

# same_tree EXPECTED ACTUAL: same folders, same files, same bytes.
same_tree() {
  diff -r ${TARGET_IGNORE:+-x "$TARGET_IGNORE"} "$1" "$2" || fail "trees differ: $2 vs $1"
  echo "ok: tree $2 matches $1"
}

# A tree of files of mixed sizes and awkward names: spaces, non-Latin letters, "%" alone and in
# front of hex digits (a server that decodes twice turns "%41" into "A").
make_tree() {
  local dst=$1 count=$2 big_mib=$3 i dir name
  local dirs=("docs" "docs/deep/deeper" "with space" "ünïcödé/日本語" "Ελληνικά" "percent 100%" "кириллица")
  local names=("file %02d.txt" "ü-%02d.bin" "100%% %02d.dat" "%%41 literal %02d" "данные %02d" "日本 %02d.txt" "plain%02d")
  local sizes=(0 1 17 4095 4096 4097 65536 100003 262144 1048583)
  for dir in "${dirs[@]}"; do mkdir -p "$dst/$dir"; done
  mkdir -p "$dst/empty folder"
  for ((i = 1; i <= count; i++)); do
    dir=${dirs[i % ${#dirs[@]}]}
    # shellcheck disable=SC2059 # the names are formats on purpose
    name=$(printf "${names[(i / ${#dirs[@]}) % ${#names[@]}]}" "$i")
    head -c "${sizes[i % ${#sizes[@]}]}" /dev/urandom >"$dst/$dir/$name"
  done
  if ((big_mib > 0)); then
    head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$dst/with space/big ${big_mib} MiB.bin"
  fi
}

# ---------------------------------------------------------------------------------------------
# 1. litmus

# Turns litmus's output (progress lines rewritten with carriage returns) into counts and a list
# of the tests that failed, warned or were skipped, by number and name (names repeat in a suite).
# Returns 1 when the suite broke off: no summary line, or its set-up (init, begin) failed.
litmus_report() {
  local suite=$1 raw=$2 line cur="" rest pass=0 failed=0 warned=0 skipped=0 total open=0 aborted=0
  local re_test='^ *([0-9]+)\. ([A-Za-z0-9_]+)\.* ?(.*)$' re_more='^ +\.+ ?(.*)$'
  local notes=()
  # Bytes, not characters: litmus sometimes prints stray bytes in a message, and in a UTF-8
  # locale a line with an invalid sequence would match no pattern and drop out of the counts.
  local LC_ALL=C
  while IFS= read -r line; do
    if ((open)); then # a failure message that goes on over several lines
      notes[-1]+=" $line"
      [[ $line == *")" ]] && open=0
      continue
    fi
    if [[ $line =~ $re_test ]]; then
      cur="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}"
      rest=${BASH_REMATCH[3]}
    elif [[ $line =~ $re_more ]]; then
      rest=${BASH_REMATCH[1]}
    else
      continue
    fi
    case $rest in
      pass*) ((++pass)) ;;
      FAIL*)
        ((++failed))
        notes+=("FAIL    $cur: ${rest#FAIL }")
        [[ $rest == "FAIL ("* && $rest != *")" ]] && open=1
        [[ $cur == [01].init || $cur == 1.begin ]] && aborted=1
        ;;
      WARNING:*) ((++warned)); notes+=("WARNING $cur: ${rest#WARNING: }") ;;
      SKIPPED*) ((++skipped)); notes+=("SKIPPED $cur ${rest#SKIPPED}") ;;
    esac
  done < <(tr '\r' '\n' <"$raw")
  total=$(grep -ao "summary for \`$suite': .*" "$raw" || true)
  say "$suite: $pass passed, $failed failed, $warned warnings, $skipped skipped (${total:-no summary line})"
  local n
  for n in "${notes[@]}"; do say "    $n"; done
  [[ -n $total ]] && ((aborted == 0))
}

section_litmus() {
  local suite dir unfinished=()
  for suite in "${LITMUS_SUITES[@]}"; do
    step "litmus $suite"
    dir="$OUT/litmus/$suite"
    mkdir -p "$dir"
    # litmus writes debug.log (every request and answer) and child.log into its working folder.
    local credentials=()
    [[ $AUTH == none ]] || credentials=("$DAV_USER" "$DAV_PASS")
    (cd "$dir" && TESTS=$suite timeout 600 litmus -k "$URL/" "${credentials[@]}") >"$dir/output.txt" 2>&1 || true
    tr '\r' '\n' <"$dir/output.txt" | grep -av '^ *[0-9]*\. [A-Za-z0-9_]*\.* *$' || true
    litmus_report "$suite" "$dir/output.txt" || unfinished+=("$suite")
  done
  # A suite that broke off, or could not even make its collection, means litmus did not test
  # anything; failures of single tests are for a person to classify.
  ((${#unfinished[@]} == 0)) || fail "litmus suites that did not run through: ${unfinished[*]}"
}

# ---------------------------------------------------------------------------------------------
# 2. rclone

section_rclone() {
  local src="$WORK/rclone/src" disk="$SERVE/rclone/tree" conf="$WORK/rclone/rclone.conf"
  mkdir -p "$src"
  : >"$conf"
  local login=()
  [[ $AUTH == none ]] || login=(--webdav-user "$DAV_USER" --webdav-pass "$(rclone obscure "$DAV_PASS")")
  rcl() {
    timeout 600 rclone --config "$conf" --webdav-url "$URL/" --webdav-vendor other "${login[@]}" \
      --retries 1 --low-level-retries 1 --contimeout 10s --timeout 60s -vv "$@"
  }

  step "make a local tree: 49 files in nested folders and one of 30 MiB"
  make_tree "$src" 49 30
  (cd "$src" && find . -type f | wc -l)

  step "rclone copy the tree up"
  rcl copy --create-empty-src-dirs "$src" ":webdav:rclone/tree"
  same_tree "$src" "$disk"

  step "rclone check --download (every byte read back over HTTP)"
  rcl check --download "$src" ":webdav:rclone/tree"

  step "rclone lsf -R lists exactly the local names"
  (cd "$src" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -type f -printf '%P\n' \)) |
    LC_ALL=C sort >"$WORK/rclone/want.txt"
  rcl lsf -R ":webdav:rclone/tree" | LC_ALL=C sort >"$WORK/rclone/got.txt"
  diff "$WORK/rclone/want.txt" "$WORK/rclone/got.txt" || fail "rclone lsf -R differs from the local tree"
  echo "ok: $(wc -l <"$WORK/rclone/got.txt") names"

  step "rclone moveto a file into another folder under a new name"
  rcl moveto ":webdav:rclone/tree/docs/%41 literal 21" ":webdav:rclone/tree/Ελληνικά/moved 21 ü%.txt"
  absent "$disk/docs/%41 literal 21"
  same_file "$src/docs/%41 literal 21" "$disk/Ελληνικά/moved 21 ü%.txt"
  mv "$src/docs/%41 literal 21" "$src/Ελληνικά/moved 21 ü%.txt"

  step "rclone move a folder (a server-side folder move)"
  rcl move --delete-empty-src-dirs ":webdav:rclone/tree/ünïcödé" ":webdav:rclone/tree/moved ünïcödé"
  absent "$disk/ünïcödé"
  mv "$src/ünïcödé" "$src/moved ünïcödé"
  same_tree "$src/moved ünïcödé" "$disk/moved ünïcödé"

  step "rclone delete removes the files of a folder and keeps its folders"
  rcl delete ":webdav:rclone/tree/docs"
  [[ -d "$disk/docs/deep/deeper" ]] || fail "rclone delete removed the folders too"
  [[ -z $(find "$disk/docs" -type f) ]] || fail "files left: $(find "$disk/docs" -type f)"
  find "$src/docs" -type f -delete
  echo "ok: only folders left in docs"

  step "rclone purge removes a folder with everything in it"
  rcl purge ":webdav:rclone/tree/percent 100%"
  absent "$disk/percent 100%"
  rm -r "$src/percent 100%"

  step "the served folder matches the local tree after all of that"
  same_tree "$src" "$disk"
  rcl check --size-only "$src" ":webdav:rclone/tree"
}

# ---------------------------------------------------------------------------------------------
# 3. cadaver

section_cadaver() {
  local dir="$WORK/cadaver" disk="$SERVE/cadaver" transcript
  mkdir -p "$dir/home"
  transcript="$dir/transcript.txt"
  printf 'a short report\nwith two lines\n' >"$dir/report.txt"
  head -c 300000 /dev/urandom >"$dir/photo ü.bin"

  step "cadaver session: mkcol, put, ls, mkcol, move, copy, get, delete"
  # Eleven commands that each print "succeeded." when the server agrees.
  cd "$dir"
  if [[ $AUTH != none ]]; then
    # cadaver takes the login from .netrc and answers whichever challenge the server sends.
    printf 'machine 127.0.0.1\nlogin %s\npassword %s\n' "$DAV_USER" "$DAV_PASS" >"$dir/home/.netrc"
    chmod 600 "$dir/home/.netrc"
  fi
  HOME="$dir/home" timeout 120 cadaver "$URL/" >"$transcript" 2>&1 <<'EOF' || true
mkcol cadaver
cd cadaver
put report.txt
put "photo ü.bin"
ls
mkcol sub
move report.txt renamed.txt
copy "photo ü.bin" "sub/photo copy.bin"
get renamed.txt got.txt
get "sub/photo copy.bin" got.bin
delete "photo ü.bin"
ls sub
quit
EOF
  cat "$transcript"

  step "cadaver said every command succeeded"
  ! grep -ai -E 'failed|could not|error' "$transcript" || fail "cadaver reported a failure (above)"
  local ok
  ok=$(grep -ac 'succeeded' "$transcript" || true)
  ((ok == 11)) || fail "cadaver reported $ok successes, expected 11"
  awk '/^Listing collection .\/cadaver\/.: succeeded/ { on = 1; next } /^dav:/ { on = 0 } on' \
    "$transcript" >"$dir/listing.txt"
  if ! grep -aq ' report.txt ' "$dir/listing.txt" || ! grep -aq ' photo ü.bin ' "$dir/listing.txt"; then
    fail "the first listing does not show both uploads"
  fi

  step "the effects on disk, and what came back down"
  [[ -d $disk/sub ]] || fail "no folder $disk/sub"
  same_file "$dir/report.txt" "$disk/renamed.txt"
  absent "$disk/report.txt"
  same_file "$dir/photo ü.bin" "$disk/sub/photo copy.bin"
  absent "$disk/photo ü.bin"
  same_file "$dir/report.txt" "$dir/got.txt"
  same_file "$dir/photo ü.bin" "$dir/got.bin"
}

# ---------------------------------------------------------------------------------------------
# 4. curl

section_curl() {
  local dir="$WORK/curl" disk="$SERVE/curl" body
  mkdir -p "$dir"
  body="$dir/body"

  # http WANT METHOD PATH [curl options...]: one request, the whole exchange in the log and the
  # answer's body in $body. Another status is noted and the session goes on, since the checks on
  # disk that follow say whether the server did the work anyway; the notes fail the section at
  # its end.
  http() {
    local want=$1 method=$2 path=$3 got
    shift 3
    echo "> $method $path (want $want)"
    local login=()
    case $AUTH in
      digest) login=(--digest -u "$DAV_USER:$DAV_PASS") ;;
      basic) login=(--basic -u "$DAV_USER:$DAV_PASS") ;;
    esac
    got=$(curl -sS -v --max-time 120 -X "$method" -o "$body" -w '%{http_code}' "${login[@]}" "$@" "$URL$path") ||
      fail "curl could not complete $method $path"
    if [[ $got != "$want" ]]; then
      head -c 3000 "$body"
      echo
      echo "WRONG STATUS: $method $path answered $got, expected $want"
      echo "$method $path: $got, expected $want" >>"$dir/wrong-statuses"
    fi
  }
  # The decoded paths of the hrefs in the last multistatus answer, without scheme, host or
  # trailing slash, one a line, sorted.
  hrefs() {
    local h
    grep -ao '<[A-Za-z0-9]*:\{0,1\}href>[^<]*<' "$body" | sed -e 's/^<[^>]*>//' -e 's/<$//' |
      while IFS= read -r h; do
        h=${h#http://127.0.0.1:*/}
        h="/${h#/}"
        printf '%b\n' "${h//%/\\x}" | sed 's#/$##'
      done | LC_ALL=C sort
  }
  responses() { grep -ao '<[A-Za-z0-9]*:\{0,1\}response>' "$body" | wc -l; }

  head -c 1048583 /dev/urandom >"$dir/whole.bin"
  head -c 700001 "$dir/whole.bin" >"$dir/part1"
  tail -c +700002 "$dir/whole.bin" >"$dir/part2"

  step "PUT a first part into folders that do not exist yet"
  http 201 PUT "/curl/new%20dir/%C3%BC/file.bin" --data-binary @"$dir/part1" -H 'Content-Type: application/octet-stream'
  same_file "$dir/part1" "$disk/new dir/ü/file.bin"

  step "PATCH with X-Update-Range: append completes it"
  http 204 PATCH "/curl/new%20dir/%C3%BC/file.bin" --data-binary @"$dir/part2" \
    -H 'X-Update-Range: append' -H 'Content-Type: application/octet-stream'
  same_file "$dir/whole.bin" "$disk/new dir/ü/file.bin"
  http 200 GET "/curl/new%20dir/%C3%BC/file.bin"
  same_file "$dir/whole.bin" "$body"

  step "MKCOL creates a folder and its missing parents"
  http 201 MKCOL "/curl/made/deep"
  [[ -d "$disk/made/deep" ]] || fail "no folder $disk/made/deep"

  step "PROPFIND: Depth 0 and 1 answer 207 with the right members; infinity is refused"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>\n' >"$dir/allprop.xml"
  local depth want_status want_count
  while read -r depth want_status want_count; do
    http "$want_status" PROPFIND "/curl/" -H "Depth: $depth" -H 'Content-Type: application/xml' \
      --data-binary @"$dir/allprop.xml"
    if [[ $want_status == 207 ]]; then
      head -c 4000 "$body"; echo
      (($(responses) == want_count)) || fail "Depth $depth: $(responses) responses, expected $want_count"
    fi
    if [[ $depth == 1 ]]; then hrefs >"$dir/got-hrefs"; fi
  done <<'EOF'
0 207 1
1 207 3
infinity 400 -
EOF
  printf '%s\n' /curl /curl/made "/curl/new dir" | LC_ALL=C sort >"$dir/want-hrefs"
  diff "$dir/want-hrefs" "$dir/got-hrefs" || fail "Depth 1 on /curl/ lists other members (above)"
  http 207 PROPFIND "/curl/new%20dir/%C3%BC/file.bin" -H 'Depth: 0'
  head -c 4000 "$body"; echo
  grep -aq "getcontentlength>1048583<" "$body" || fail "the file's getcontentlength is not 1048583"

  # COPY and MOVE answer 204 whether or not the destination existed.
  step "COPY a file with Destination; a folder COPY is refused"
  http 204 COPY "/curl/new%20dir/%C3%BC/file.bin" -H "Destination: $URL/curl/made/deep/copy%20%E2%82%AC.bin"
  same_file "$dir/whole.bin" "$disk/made/deep/copy €.bin"
  same_file "$dir/whole.bin" "$disk/new dir/ü/file.bin"
  http 403 COPY "/curl/made/" -H "Destination: $URL/curl/made-copy/"
  absent "$disk/made-copy"

  step "MOVE a file, then a folder"
  http 204 MOVE "/curl/made/deep/copy%20%E2%82%AC.bin" -H "Destination: $URL/curl/made/moved.bin"
  absent "$disk/made/deep/copy €.bin"
  same_file "$dir/whole.bin" "$disk/made/moved.bin"
  http 204 MOVE "/curl/made/" -H "Destination: $URL/curl/renamed/"
  absent "$disk/made"
  same_file "$dir/whole.bin" "$disk/renamed/moved.bin"
  [[ -d "$disk/renamed/deep" ]] || fail "the moved folder lost its subfolder"

  step "DELETE a file, then a folder with everything in it"
  http 204 DELETE "/curl/renamed/moved.bin"
  absent "$disk/renamed/moved.bin"
  http 204 DELETE "/curl/new%20dir/"
  absent "$disk/new dir"
  http 404 GET "/curl/new%20dir/%C3%BC/file.bin"

  step "every answer had the expected status"
  if [[ -s "$dir/wrong-statuses" ]]; then fail "$(paste -sd ';' "$dir/wrong-statuses" | sed 's/;/; /g')"; fi
}

# ---------------------------------------------------------------------------------------------
# 5. davfs2

section_davfs2() {
  local dir="$WORK/davfs2" mnt="$WORK/davfs2/mnt" disk="$SERVE/davfs2" out
  mkdir -p "$mnt" "$dir/src"

  step "can this machine mount a davfs2 file system?"
  [[ $(id -u) -eq 0 ]] || skip "mounting needs root here (running as $(id -un))"
  "$root/scripts/install-deps.sh" davfs2 || skip "the davfs2 package could not be installed"
  if [[ ! -e /dev/fuse ]] && command -v modprobe >/dev/null; then modprobe fuse || true; fi
  [[ -e /dev/fuse ]] || grep -qw coda /proc/filesystems ||
    skip "neither /dev/fuse nor coda support in this kernel"
  grep -qw fuse /proc/filesystems || grep -qw coda /proc/filesystems ||
    skip "the kernel lists no fuse or coda file system"

  # Newer kernels refuse directory reads from davfs2 with its default 16 KiB buffer ("Invalid
  # argument" on every listing); 64 KiB works everywhere.
  printf 'ask_auth 0\nbuf_size 64\n' >"$dir/davfs2.conf"
  if [[ $AUTH != none ]]; then
    printf 'secrets %s\n' "$dir/secrets" >>"$dir/davfs2.conf"
    printf '%s/ "%s" "%s"\n' "$URL" "$DAV_USER" "$DAV_PASS" >"$dir/secrets"
    chmod 600 "$dir/secrets"
  fi
  # shellcheck disable=SC2064 # the mount point is fixed now; the trap runs after this function
  trap "if mountpoint -q '$mnt'; then umount '$mnt' || umount -l '$mnt'; fi" EXIT
  if ! out=$(timeout 60 mount -t davfs -o "conf=$dir/davfs2.conf" "$URL/" "$mnt" </dev/null 2>&1); then
    echo "$out"
    # An HTTP status in the message means the server refused; anything else is this machine.
    if grep -qE '(^|[^0-9])[1-5][0-9][0-9] [A-Z]' <<<"$out"; then fail "mount: $out"; fi
    skip "mount failed: $(tr '\n' ' ' <<<"$out")"
  fi
  mount | grep -F "$mnt"

  step "copy a tree into the mount and list it back"
  make_tree "$dir/src" 14 0
  mkdir "$mnt/davfs2"
  cp -r "$dir/src" "$mnt/davfs2/tree"
  (cd "$dir/src" && find . | LC_ALL=C sort) >"$dir/want.txt"
  (cd "$mnt/davfs2/tree" && find . | LC_ALL=C sort) >"$dir/got.txt"
  diff "$dir/want.txt" "$dir/got.txt" || fail "the mount lists other names than were copied in"
  ls -laR "$mnt/davfs2/tree"

  step "rename a file and a folder, delete a file and a folder"
  mv "$mnt/davfs2/tree/docs/ü-07.bin" "$mnt/davfs2/tree/docs/renamed ü.txt"
  mv "$dir/src/docs/ü-07.bin" "$dir/src/docs/renamed ü.txt"
  mv "$mnt/davfs2/tree/Ελληνικά" "$mnt/davfs2/tree/Greek"
  mv "$dir/src/Ελληνικά" "$dir/src/Greek"
  rm "$mnt/davfs2/tree/with space/"*
  rm "$dir/src/with space/"*
  rm -r "$mnt/davfs2/tree/percent 100%"
  rm -r "$dir/src/percent 100%"
  same_tree "$dir/src" "$mnt/davfs2/tree"

  step "unmount (davfs2 uploads what it still holds) and check the served folder"
  timeout 300 umount "$mnt"
  same_tree "$dir/src" "$disk/tree"
}

# ---------------------------------------------------------------------------------------------
# The run

declare -A RESULT NOTE
ORDER=()

run_section() {
  local name=$1 log="$OUT/$1.log" rc last why server_from=0
  echo "== $name (log: $log)"
  rm -f "$OUT/.skip-reason"
  [[ -f $OUT/server.log ]] && server_from=$(stat -c %s "$OUT/server.log")
  set +e
  (
    set -e
    "section_$name"
  ) >"$log" 2>&1
  rc=$?
  set -e
  ORDER+=("$name")
  if ! server_alive; then
    RESULT[$name]=FAIL
    NOTE[$name]="the server exited during this section; see server.log"
    echo "$name: FAIL (${NOTE[$name]})"
    start_server
    return
  fi
  case $rc in
    0) RESULT[$name]=PASS; NOTE[$name]="" ;;
    77) RESULT[$name]=SKIPPED; NOTE[$name]=$(cat "$OUT/.skip-reason") ;;
    *)
      RESULT[$name]=FAIL
      last=$(grep -a '^--- ' "$log" | tail -1 || true)
      why=$(grep -a '^FAIL: ' "$log" | tail -1 || true)
      NOTE[$name]="at step: ${last#--- }${why:+ -- ${why#FAIL: }}"
      ;;
  esac
  if [[ ${RESULT[$name]} == FAIL ]]; then
    echo "$name: FAIL (${NOTE[$name]})"
    tail -n 25 "$log" | sed 's/^/    | /'
    if [[ -f $OUT/server.log ]]; then
      # What the server refused while this section ran, from its access log: often the cause.
      echo "    server answers of 400 and above during this section (first 15):"
      tail -c +$((server_from + 1)) "$OUT/server.log" | grep -aE '" [45][0-9][0-9]( |$)' | head -n 15 |
        sed 's/^/    | /' || true
    fi
  elif [[ ${RESULT[$name]} == SKIPPED ]]; then
    echo "$name: SKIPPED (${NOTE[$name]})"
  else
    echo "$name: PASS"
  fi
}

for s in $SECTIONS; do
  declare -F "section_$s" >/dev/null || die "no section '$s' (there are: litmus rclone cadaver curl davfs2)"
done

install_clients
if [[ -n ${TARGET_URL:-} ]]; then
  [[ -n ${TARGET_DIR:-} && -d ${TARGET_DIR:-} ]] || die "TARGET_URL needs TARGET_DIR, the folder that server serves"
  URL=${TARGET_URL%/}
  SERVE=$TARGET_DIR
else
  [[ -x $TOVU ]] || die "no tovu binary at $TOVU (make release, or set TOVU)"
  SERVE="$WORK/served"
  mkdir -p "$SERVE"
  start_server
fi
echo "server: $URL serving $SERVE; logs in $OUT"

for s in $SECTIONS; do run_section "$s"; done

echo
echo "== summary"
passed=0 failed=0 skipped=0
for s in "${ORDER[@]}"; do
  printf '%-8s %-8s %s\n' "$s" "${RESULT[$s]}" "${NOTE[$s]}"
  case ${RESULT[$s]} in
    PASS) ((++passed)) ;;
    FAIL) ((++failed)) ;;
    SKIPPED) ((++skipped)) ;;
  esac
done
if [[ " ${ORDER[*]} " == *" litmus "* ]]; then
  echo "(litmus passes when every suite ran; its failing tests are listed above and in $OUT/litmus/)"
fi
echo "logs: $OUT"
echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
