#!/usr/bin/env bash
# What credentials cost: the same request anonymously, with Basic, with Digest, and with Basic
# against a "$6$" password hash. Two server processes (plain passwords; a "$6$" hash) run at once
# and the five cases take turns over ROUNDS rounds; the table shows medians. The servers run on
# CPU 0 and wrk on CPU 1, on loopback, without an access log.
#
#   bench/auth.sh                        # DURATION=5s ROUNDS=3 CONNECTIONS=64
#   REQUESTS="GET /hello.txt" bench/auth.sh
#
# Two requests by default, separated by ",": OPTIONS / touches no file, so the credential check is
# as large a share of the request as it can be; GET /hello.txt is a 6-byte download. (wrk sends
# only methods it knows, so CHECKAUTH is out.) Raw wrk output lands in bench/out/auth-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init auth

duration=$(seconds "${DURATION:-5s}")
rounds=$(positive "${ROUNDS:-3}" ROUNDS)
connections=${CONNECTIONS:-64}
IFS=, read -r -a requests <<<"${REQUESTS:-OPTIONS /,GET /hello.txt}"

bench_deps wrk
bench_build

mkdir -p "$work/root"
printf 'hello\n' >"$work/root/hello.txt"

# script NAME [AUTHORIZATION]: a wrk script sending $method $path with that header.
script() {
  local file=$work/$1-$method.lua
  {
    printf 'wrk.method = "%s"\n' "$method"
    printf 'wrk.path = "%s"\n' "$path"
    if [[ $# -gt 1 ]]; then printf 'wrk.headers["Authorization"] = %s\n' "$(lua_string "$2")"; fi
  } >"$file"
  echo "$file"
}

lua_string() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

# check NAME PORT AUTHORIZATION: the request must be let in with these credentials.
check() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" -H "Authorization: $3" \
    "http://127.0.0.1:$2$path")
  if [[ $status == 401 || $status == 403 ]]; then
    echo "$1 credentials were refused ($status)" >&2
    exit 1
  fi
  echo "$1: $method $path answers $status" >&2
}

basic() { printf 'Basic %s' "$(printf '%s:%s' "$1" "$2" | base64 -w0)"; }

digest_for() {
  python3 - "$1" "$method" "$path" <<'PY'
import hashlib, sys
nonce, method, uri = sys.argv[1:]
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
ha1, ha2 = md5("alice:TOVU:wonderland"), md5(f"{method}:{uri}")
response = md5(f"{ha1}:{nonce}:00000001:0a4f113b:auth:{ha2}")
print(f'Digest username="alice", realm="TOVU", nonce="{nonce}", uri="{uri}", '
      f'qop=auth, nc=00000001, cnonce="0a4f113b", response="{response}"')
PY
}

# Plain passwords (anonymous, Basic, Digest), and a "$6$" hash (5000 rounds, the default), each
# in a process of its own.
hash=$(openssl passwd -6 wonderland)
tovu_start plain --log-format "" --auth "@/:rw" --auth "alice:wonderland@/:rw" "$work/root"
plain_port=$port
wait_ready plain "http://127.0.0.1:$plain_port/__tovu__/health"
tovu_start hashed --log-format "" --auth "@/:rw" --auth "bob:$hash@/:rw" "$work/root"
hashed_port=$port
wait_ready hashed "http://127.0.0.1:$hashed_port/__tovu__/health"
nonce=$(curl -s -D - -o /dev/null -X LOGOUT "http://127.0.0.1:$plain_port/" |
  sed -n 's/^www-authenticate: Digest .*nonce="\([0-9a-f]*\)".*/\1/ip' | tr -d '\r')

# Time per request relative to the anonymous one: from the rates, and from the CPU times.
cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'; }
cpu_cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b / a - 1) * 100 }'; }

report=()
header() { report+=("" "$1" "$(printf '  %-26s %9s %7s %9s %12s %10s' "" "req/s" "spread" "cost" "CPU us/req" "CPU cost")"); }
# row LABEL CASE [BASELINE CASE]
row() {
  local r c
  r=$(median_rps "$2") c=$(median_cpu "$2")
  if [[ -n ${3:-} ]]; then
    report+=("$(printf '  %-26s %9s %7s %9s %12s %10s' "$1" "$r" "$(spread "$2")" \
      "$(cost "$(median_rps "$3")" "$r")" "$c" "$(cpu_cost "$(median_cpu "$3")" "$c")")")
  else
    report+=("$(printf '  %-26s %9s %7s %9s %12s' "$1" "$r" "$(spread "$2")" "" "$c")")
  fi
}

declare -A script_of port_of
for request in "${requests[@]}"; do
  method=${request%% *}
  path=${request#* }
  header "$method $path"

  check Basic "$plain_port" "$(basic alice wonderland)"
  check Digest "$plain_port" "$(digest_for "$nonce")"
  check 'Basic ($6$)' "$hashed_port" "$(basic bob wonderland)"
  script_of[anonymous-$method]=$(script anonymous)
  script_of[basic-$method]=$(script basic "$(basic alice wonderland)")
  script_of[digest-$method]=$(script digest "$(digest_for "$nonce")")
  script_of[anonymous-hashed-$method]=${script_of[anonymous-$method]}
  script_of[hashed-$method]=$(script hashed "$(basic bob wonderland)")
  for name in anonymous basic digest; do port_of[$name-$method]=$plain_port; done
  for name in anonymous-hashed hashed; do port_of[$name-$method]=$hashed_port; done

  measure() {
    local pid=${pid_of[plain]}
    [[ ${port_of[$1]} == "$plain_port" ]] || pid=${pid_of[hashed]}
    wrk_run "$1-$2" "$pid" "http://127.0.0.1:${port_of[$1]}" -s "${script_of[$1]}"
  }
  run_rounds measure "anonymous-$method" "basic-$method" "digest-$method" \
    "anonymous-hashed-$method" "hashed-$method"

  row anonymous "anonymous-$method"
  row Basic "basic-$method" "anonymous-$method"
  row Digest "digest-$method" "anonymous-$method"
  row "anonymous (\$6\$ process)" "anonymous-hashed-$method"
  row "Basic, \$6\$ hash" "hashed-$method" "anonymous-hashed-$method"
done

{
  echo
  echo "Requests/second, wrk -t1 -c$connections -d${duration}s, median of $rounds interleaved rounds"
  printf '%s\n' "${report[@]}"
  echo
  echo "cost: time per request relative to anonymous in the same process, from the rates; CPU cost:"
  echo "the same from the server's CPU time per request (user + system), which other load on the"
  echo "machine does not skew; spread: max - min of the rounds' rates over the median"
  echo "wrk reports: $out"
} | tee "$out/summary.txt"
