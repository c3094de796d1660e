#!/usr/bin/env bash
# Mirrors a served tree with the tools people already use for that (rclone's http remote, lftp's
# mirror, wget -r) and checks that each copy holds every folder and every file, byte for byte,
# under its own name; then that curl -OJ and wget --content-disposition save a file under its
# own name. Run by make test:
#
#   TOVU_BINARY=path/to/tovu tests/mirror/run.sh
#
# Exits 77 (a skip) when one of the tools is missing; scripts/install-deps.sh installs them.
set -euo pipefail

: "${TOVU_BINARY:?TOVU_BINARY must name the tovu binary to test}"
for tool in rclone lftp wget curl python3 sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
scratch_dir mirror

# ---------------------------------------------------------------------------------------------
# The tree: nested folders, a folder of 1,000 files, an empty folder, and names with every
# character that URLs, HTML or a shell treat specially, in folder and file names alike. Non-Latin
# names come in both Unicode forms, composed (NFC) and decomposed (NFD), side by side: they are
# different names on disk and must stay two files.
SRC="$WORK/served"
python3 - "$SRC" <<'PY'
import os, random, sys, unicodedata

root = sys.argv[1]
rng = random.Random(7)
def blob(n):
    return bytes(rng.getrandbits(8) for _ in range(n))
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

odd = ["with space", "hash#tag", "100% sure", "%41 not A", "question?mark", "a&b=c", "plus+sign",
       'double"quote', "single'quote", 'both "double" and \'single\'', "semi;colon", "back\\slash", "..\\not up", "ünïcödé", "日本語",
       "Ελληνικά", "кириллица", "עברית", "😀 emoji"]
nfc = ["한국어", "がぎぐ", "Tiếng Việt"]
names = odd + [unicodedata.normalize("NFC", n) for n in nfc] + [unicodedata.normalize("NFD", n) for n in nfc]
assert len(set(names)) == len(names)

sizes = [0, 1, 100, 4096, 70000]
for i, name in enumerate(names):
    put(f"odd names/{name}.txt", blob(sizes[i % len(sizes)]))
    put(f"odd folders/{name}/inside {i}.bin", blob(i * 37))
put("nested/a/b/c/d/e/f/g/deep.txt", b"seven folders down\n")
for depth, folder in enumerate(["nested", "nested/a", "nested/a/b/c"]):
    put(f"{folder}/level {depth}.bin", blob(1000 + depth))
put("big.bin", blob(1 << 20))
put("top.txt", b"hello\n")
for i in range(1000):
    put(f"thousand/file {i:04d}.dat", b"%d\n" % i + blob(i % 50))
os.makedirs(os.path.join(root, "empty folder"))
PY
# The wget check removes the listing pages it saves, all named index.html: the tree has none.
[[ -z $(find "$SRC" -name index.html) ]]

# One line per file: its SHA-256 and path; and one line per folder.
manifest() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum --); }
folders() { (cd "$1" && find . -mindepth 1 -type d | LC_ALL=C sort); }
manifest "$SRC" >"$WORK/want-files"
folders "$SRC" >"$WORK/want-folders"
echo "tree: $(wc -l <"$WORK/want-files") files in $(wc -l <"$WORK/want-folders") folders"

# same_tree TOOL DIR [WANT]: DIR holds exactly the served folders and files (or those WANT
# lists), byte for byte.
same_tree() {
  local tool=$1 dir=$2 want=${3:-$WORK/want-files}
  mkdir -p "$dir"  # a tool that copied nothing may not have made it
  manifest "$dir" >"$WORK/got-files-$tool"
  folders "$dir" >"$WORK/got-folders-$tool"
  if ! diff "$WORK/want-folders" "$WORK/got-folders-$tool" >"$WORK/diff-$tool"; then
    fail "$tool: folders differ (< missing, > extra):"
    head -n 20 "$WORK/diff-$tool"
  elif ! diff <(LC_ALL=C sort "$want") <(LC_ALL=C sort "$WORK/got-files-$tool") >"$WORK/diff-$tool"; then
    fail "$tool: files differ (< missing or changed, > extra or changed):"
    head -n 20 "$WORK/diff-$tool"
  else
    pass "$tool: $(wc -l <"$WORK/got-files-$tool") files and $(wc -l <"$WORK/got-folders-$tool") folders, byte for byte"
  fi
}

# ---------------------------------------------------------------------------------------------
# The server, read-only, on a free loopback port; SERVED is a folder, or a file to serve alone.
start_server() {
  SERVED=$1
  launch() { "$TOVU_BINARY" -b 127.0.0.1 -p "$SERVER_PORT" "$SERVED" >>"$WORK/server.log" 2>&1 & }
  if start_on_free_port launch; then
    URL="http://127.0.0.1:$SERVER_PORT"
    return 0
  fi
  cat "$WORK/server.log"
  echo "FAIL: tovu did not start"
  exit 1
}
stop_server() {
  stop_pid "$SERVER_PID"
  forget_pid "$SERVER_PID"
}

start_server "$SRC"
echo "server: $URL"

# ---------------------------------------------------------------------------------------------
# The three mirroring tools, each with its own time limit so a hang fails instead of stalling.

echo "== rclone copy (http remote)"
# rclone matches names after Unicode normalisation unless told not to: the NFC and NFD twins then
# count as one name listed twice ("Duplicate object found in source - ignoring") and only one of
# each pair is copied. That is rclone's choice for every remote, so the test turns it off.
: >"$WORK/rclone.conf"
if timeout 300 rclone --config "$WORK/rclone.conf" copy --http-url "$URL/" :http: "$WORK/rclone" \
  --create-empty-src-dirs --no-unicode-normalization --retries 1 --low-level-retries 1 \
  >"$WORK/rclone.log" 2>&1; then
  same_tree rclone "$WORK/rclone"
else
  fail "rclone exited with $?"; tail -n 20 "$WORK/rclone.log"
fi

echo "== lftp mirror"
if timeout 300 lftp -c "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20;
    open '$URL/'; mirror --parallel=4 . '$WORK/lftp'" >"$WORK/lftp.log" 2>&1; then
  same_tree lftp "$WORK/lftp"
else
  fail "lftp exited with $?"; tail -n 20 "$WORK/lftp.log"
fi

echo "== wget -r -np"
# -l inf: wget stops five folders down by default, and the tree is deeper. A page it cannot
# fetch makes wget exit 8, so its status says whether every link worked.
if (cd "$WORK" && timeout 300 wget -r -np -nH -l inf -nv -P wget "$URL/") >"$WORK/wget.log" 2>&1; then
  find "$WORK/wget" -name index.html -delete
  # wget (1.21) decodes a file's name twice on its way to disk, once when it reads the URL and
  # once more when it makes the local name, so "%41" in a name is saved as "A". The server sends
  # the name right (the bytes arrive); the file is expected under wget's name, and only that one.
  sed 's|/%41 not A\.txt$|/A not A.txt|' "$WORK/want-files" >"$WORK/want-files-wget"
  same_tree wget "$WORK/wget" "$WORK/want-files-wget"
else
  fail "wget exited with $?"; grep -v ' URL:' "$WORK/wget.log" | tail -n 20
fi
stop_server

# ---------------------------------------------------------------------------------------------
# Saving one file under the name the server gives in Content-Disposition. The name holds double
# quotes and a backslash, which the header must escape; it is served on its own, at / and at its
# own encoded name.
NAME='a "b" \c.txt'
ONE="$WORK/one file/$NAME"
mkdir -p "$WORK/one file"
printf 'quoted and escaped\n' >"$ONE"
start_server "$ONE"
ENCODED="/a%20%22b%22%20%5Cc.txt"

echo "== wget --content-disposition"
for url_path in "$ENCODED" /; do
  dir=$(mktemp -d "$WORK/cd-wget.XXXXXX")
  if ! (cd "$dir" && wget -q --content-disposition "$URL$url_path"); then
    fail "wget --content-disposition $url_path exited with an error"
  elif [[ $(ls -A "$dir") == "$NAME" ]] && cmp -s "$ONE" "$dir/$NAME"; then
    pass "wget saved '$NAME' from $url_path"
  else
    fail "wget --content-disposition $url_path saved: $(ls -A "$dir")"
  fi
done

echo "== curl -OJ"
# curl reads only the plain filename parameter, ends a quoted value at its next quote without
# undoing escapes, and then keeps only what follows the last "/" or "\" (a guard against paths).
# So no header can give it a name with a backslash, nor one with a double quote (escaped with a
# backslash); when the name it reads is left empty it keeps the last URL segment as sent. That
# fallback is the one other outcome taken here; a name cut at the quote, as an unescaped header
# gives, fails. Names curl can carry must come through intact.
check_curl() {
  local url=$1 source=$2 want=$3 fallback=${4:-} dir got
  dir=$(mktemp -d "$WORK/cd-curl.XXXXXX")
  if ! (cd "$dir" && curl -sS -f -OJ "$url"); then
    fail "curl -OJ $url exited with an error"
    return
  fi
  got=$(ls -A "$dir")
  if [[ $got == "$want" ]] && cmp -s "$source" "$dir/$want"; then
    pass "curl saved '$want'"
  elif [[ -n $fallback && $got == "$fallback" ]] && cmp -s "$source" "$dir/$fallback"; then
    pass "curl saved '$fallback', the URL's name: it takes no quote or backslash from a header"
  else
    fail "curl -OJ $url saved '$got'"
  fi
}
check_curl "$URL$ENCODED" "$ONE" "$NAME" "${ENCODED#/}"
stop_server
start_server "$SRC"
check_curl "$URL/odd%20names/double%22quote.txt" "$SRC/odd names/double\"quote.txt" \
  'double"quote.txt' "double%22quote.txt"
check_curl "$URL/odd%20names/%E6%97%A5%E6%9C%AC%E8%AA%9E.txt" "$SRC/odd names/日本語.txt" "日本語.txt"
check_curl "$URL/odd%20names/hash%23tag.txt" "$SRC/odd names/hash#tag.txt" "hash#tag.txt"

finish_checks
