#!/usr/bin/env bash
# WebDAV listings against Apache's mod_dav: PROPFIND with "Depth: 1" and an allprop body on a
# folder of 1,000 small files with varied names (spaces, accents, other scripts, emoji, XML and URL
# special characters, long names). Apache runs in the foreground as one process (-X) with the event
# MPM's threads, from its own configuration in the scratch folder; when the script runs as root,
# Apache runs as nobody. Servers run at once on CPU 0 and wrk (-t1 -cCONNECTIONS) on CPU 1; the two
# take turns over ROUNDS rounds and the table shows medians and the server's CPU time per request.
# Before measuring, both must answer 207 with well-formed XML listing 1,001 responses (the folder
# and each file), whose hrefs decode to exactly the folder and the 1,000 names.
#
#   bench/propfind.sh                         # DURATION=5 ROUNDS=5 CONNECTIONS=16
#   DURATION=2 ROUNDS=1 bench/propfind.sh     # a quick look
#
# tovu runs with -A and no access log; Apache has no access log either. Raw wrk output and the two
# checked answers land in bench/out/propfind-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init propfind

duration=$(seconds "${DURATION:-5}")
rounds=$(positive "${ROUNDS:-5}" ROUNDS)
connections=$(positive "${CONNECTIONS:-16}" CONNECTIONS)

bench_deps apache2 wrk curl python3
bench_build
apache=$(command -v apache2 || echo /usr/sbin/apache2)
apache_modules=/usr/lib/apache2/modules
[[ -f $apache_modules/mod_dav_fs.so ]] || { echo "no mod_dav_fs in $apache_modules" >&2; exit 1; }

# ---- the folder ----
mkdir -p "$work/root/files"
printf 'ready\n' >"$work/root/ready.txt"
python3 - "$work/root/files" "$work/names.txt" <<'PY'
import os, random, sys, time
folder, names_file = sys.argv[1:]
rng = random.Random(1000)
stems = ["report", "Meeting notes", "café crème", "naïve résumé", "数据表", "Ελληνικά", "привет мир",
         "🎉 party", "a&b", "<tag>", "it's", 'say "hi"', "100% done", "ticket #7", "why?", "a+b=c",
         "semi;colon", "comma,list", "[draft]", "(copy)", "~backup", "dollar$", "at@home", "wow!",
         "UPPER lower", "spaces  twice", "long-" + "x" * 180]
extensions = ["", ".txt", ".md", ".pdf", ".JPG", ".tar.gz", ".json", ".csv", ".html", ".xml"]
now = time.time()
names = []
for i in range(1000):
    name = f"{rng.choice(stems)} {i:04d}{rng.choice(extensions)}"
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(rng.randbytes(rng.randint(0, 2048)))
    stamp = now - rng.uniform(0, 3 * 365 * 86400)
    os.utime(path, (stamp, stamp))
    names.append(name)
with open(names_file, "w", encoding="utf-8") as f:
    f.write("\n".join(names) + "\n")
PY
chmod -R a+rX "$work/root"

cat >"$work/propfind.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>
EOF
cat >"$work/propfind.lua" <<EOF
local file = assert(io.open("$work/propfind.xml", "rb"))
wrk.body = file:read("*a")
file:close()
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = 'application/xml; charset="utf-8"'
EOF

# ---- servers ----
declare -A url_of

tovu_start tovu -A --log-format '' "$work/root"
url_of[tovu]=http://127.0.0.1:$port/files/
wait_ready tovu "http://127.0.0.1:$port/__tovu__/health"

# apache_conf DIR PORT ROOT: DIR/apache2.conf for one process in the foreground serving ROOT with
# mod_dav; the pid file, error log, runtime files and lock database stay in DIR, and there is no
# access log (mod_log_config is built in, but nothing asks it to write).
apache_conf() {
  local dir=$1 port=$2 root=$3
  mkdir -p "$dir/lock"
  cat >"$dir/apache2.conf" <<EOF
ServerRoot $dir
DefaultRuntimeDir $dir
PidFile $dir/apache.pid
ErrorLog $dir/error.log
LogLevel warn
ServerName 127.0.0.1
Listen 127.0.0.1:$port
LoadModule mpm_event_module $apache_modules/mod_mpm_event.so
LoadModule authz_core_module $apache_modules/mod_authz_core.so
LoadModule mime_module $apache_modules/mod_mime.so
LoadModule dav_module $apache_modules/mod_dav.so
LoadModule dav_fs_module $apache_modules/mod_dav_fs.so
TypesConfig /etc/mime.types
ThreadsPerChild 32
MaxRequestWorkers 32
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 60
DavLockDB $dir/lock/DavLock
DocumentRoot $root
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory $root>
  Require all granted
  Dav On
</Directory>
EOF
}

port=$(free_port)
apache_conf "$work/apache" "$port" "$work/root"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  chown -R nobody:nogroup "$work/apache"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
server_start apache "${as_user[@]}" "$apache" -X -f "$work/apache/apache2.conf"
url_of[apache]=http://127.0.0.1:$port/files/
wait_ready apache "http://127.0.0.1:$port/ready.txt"

# ---- the answers must be right before they are timed ----
propfind() {
  curl -sS -o "$2" -w '%{http_code} %{size_download}' -X PROPFIND -H 'Depth: 1' \
    -H 'Content-Type: application/xml; charset="utf-8"' --data-binary "@$work/propfind.xml" "$1"
}
declare -A answer_bytes
for server in apache tovu; do
  read -r status bytes <<<"$(propfind "${url_of[$server]}" "$out/answer-$server.xml")"
  if [[ $status != 207 ]]; then
    echo "$server: PROPFIND with Depth: 1 answered $status, not 207" >&2
    head -c 600 "$out/answer-$server.xml" >&2
    exit 1
  fi
  answer_bytes[$server]=$bytes
  python3 - "$server" "$out/answer-$server.xml" "$work/names.txt" /files/ <<'PY'
import sys, urllib.parse, xml.etree.ElementTree as ET
server, answer, names_file, folder = sys.argv[1:]
names = set(open(names_file, encoding="utf-8").read().splitlines())
try:
    root = ET.parse(answer).getroot()
except ET.ParseError as e:
    sys.exit(f"{server}: the 207 answer is not well-formed XML: {e}")
if root.tag != "{DAV:}multistatus":
    sys.exit(f"{server}: the answer's root element is {root.tag}, not DAV: multistatus")
responses = root.findall("{DAV:}response")
hrefs = [r.findtext("{DAV:}href") for r in responses]
problems = []
if len(responses) != 1001 or None in hrefs:
    problems.append(f"{len(responses)} responses with {len(hrefs) - hrefs.count(None)} hrefs, not 1,001")
paths = [urllib.parse.unquote(urllib.parse.urlsplit(h).path) for h in hrefs if h is not None]
selves = [p for p in paths if p.rstrip("/") == folder.rstrip("/")]
listed = [p[len(folder):] for p in paths if p.startswith(folder) and p.rstrip("/") != folder.rstrip("/")]
if len(selves) != 1:
    problems.append(f"the folder itself is listed {len(selves)} times")
missing, extra = names - set(listed), set(listed) - names
if missing:
    problems.append(f"{len(missing)} names missing, e.g. {sorted(missing)[0]!r}")
if extra or len(listed) != len(set(listed)) or len(selves) + len(listed) != len(paths):
    odd = sorted(extra) or [p for p in paths if not p.startswith(folder)] or ["(repeated names)"]
    problems.append(f"unexpected hrefs, e.g. {odd[0]!r}")
for p in problems:
    print(f"{server}: PROPFIND: {p}", file=sys.stderr)
if problems:
    sys.exit(1)
print(f"{server}: 207, 1,001 responses, every name listed once", file=sys.stderr)
PY
done

# ---- requests per second, interleaved ----
measure() {
  local report=$out/$1-$2.txt result
  result=$(wrk_run "$1-$2" "${pid_of[$1]}" "${url_of[$1]}" -s "$work/propfind.lua")
  if grep -q 'Non-2xx\|Socket errors' "$report"; then
    echo "$1: some PROPFINDs failed under load, see $report" >&2
    exit 1
  fi
  echo "$result"
}
run_rounds measure tovu apache
server_stop tovu
kill -TERM "${pid_of[apache]}" 2>/dev/null || true  # Apache takes SIGTERM as its quick stop
server_stop apache

{
  echo
  echo "PROPFIND Depth: 1 (allprop) on a folder of 1,000 files, wrk -t1 -c$connections" \
    "-d${duration}s, median of $rounds interleaved rounds"
  printf '  %-30s %10s %8s %12s %14s\n' "" "req/s" "spread" "CPU us/req" "bytes/answer"
  printf '  %-30s %10s %8s %12s %14s\n' "tovu" "$(median_rps tovu)" "$(spread tovu)" \
    "$(median_cpu tovu)" "${answer_bytes[tovu]}"
  printf '  %-30s %10s %8s %12s %14s\n' "Apache mod_dav (event, -X)" "$(median_rps apache)" \
    "$(spread apache)" "$(median_cpu apache)" "${answer_bytes[apache]}"
  printf '  %-30s %10s %8s %12s\n' "tovu / Apache" "$(ratio "$(median_rps tovu)" "$(median_rps apache)")" \
    "" "$(ratio "$(median_cpu tovu)" "$(median_cpu apache)")"
  echo "Ratios of medians (CPU below 1.00: tovu spends less per request); both answers were checked"
  echo "to list the folder and its 1,000 names"
  echo "raw outputs: $out"
} | tee "$out/summary.txt"
