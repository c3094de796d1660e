#!/usr/bin/env bash
# Byte-exact round trips: a SIZE_MIB random file downloaded whole, in single ranges and in
# multi-range requests, over HTTP/1.1, HTTP/2 cleartext (prior knowledge), HTTPS with HTTP/1.1 and
# HTTPS with HTTP/2 (a throwaway self-signed certificate), each compared with the file by SHA-256
# (ranges with the same slice of the file; multipart/byteranges bodies parsed part by part). The
# server's ?hash answer is checked too. Exits non-zero on any mismatch.
#
#   bench/soak.sh                            # SIZE_MIB=1024 RANGES=40 MULTI=6
#   SIZE_MIB=64 RANGES=10 MULTI=3 bench/soak.sh
#   SEED=12345 bench/soak.sh                 # the same ranges again (the seed is printed)
#
# Failures are printed with the curl command that shows them; outputs land in
# bench/out/soak-<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_init soak

size_mib=$(positive "${SIZE_MIB:-1024}" SIZE_MIB)
ranges=${RANGES:-40}
multi=${MULTI:-6}
seed=${SEED:-$RANDOM$RANDOM}

bench_deps openssl python3
bench_build

mkdir -p "$work/www" "$work/tls"
echo "Writing a $size_mib MiB random file ..." >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>"$out/openssl.err"

tovu_start plain --log-format "" --allow-hash "$work/www"
plain_port=$port
tovu_start tls --log-format "" --allow-hash --tls-cert "$work/tls/cert.pem" \
  --tls-key "$work/tls/key.pem" "$work/www"
tls_port=$port
wait_ready plain "http://127.0.0.1:$plain_port/__tovu__/health"
wait_ready tls "https://127.0.0.1:$tls_port/__tovu__/health" "" --cacert "$work/tls/cert.pem"

# case LABEL VERSION URL CURL_OPTION...
status=0
results=()
check() {
  local label=$1 version=$2 url=$3 line
  shift 3
  echo "checking $label ..." >&2
  if line=$(taskset -c "$client_cpu" python3 bench/soak_check.py --source "$work/www/big.bin" \
    --url "$url" --http "$version" --ranges "$ranges" --multi "$multi" --seed "$seed" --hash \
    --label "$label" -- "$@" 2> >(tee "$out/$label.err" >&2)); then :; else status=1; fi
  results+=("$line")
}
plain=http://127.0.0.1:$plain_port/big.bin
tls=https://127.0.0.1:$tls_port/big.bin
ca=(--cacert "$work/tls/cert.pem")
check http1.1 1.1 "$plain" --http1.1
check h2c 2 "$plain" --http2-prior-knowledge
check https-h1 1.1 "$tls" --http1.1 "${ca[@]}"
check https-h2 2 "$tls" --http2 "${ca[@]}"

for name in plain tls; do
  kill -0 "${pid_of[$name]}" 2>/dev/null || { echo "tovu ($name) died; see $out/$name.err" >&2; status=1; }
done

{
  echo
  echo "Round trips of a $size_mib MiB random file, $ranges single ranges, $multi multi-range" \
    "requests (seed $seed)"
  printf '  %s\n' "${results[@]}"
  if [[ $status -eq 0 ]]; then echo "all bytes matched"; else echo "MISMATCHES: see above and $out"; fi
} | tee "$out/summary.txt"
exit "$status"
