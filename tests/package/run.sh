#!/usr/bin/env bash
# Builds the Debian package (packaging/build-deb.sh, the same build as make deb) and checks what it
# holds: lintian finds nothing to warn about, the service unit passes systemd-analyze verify, the
# manual page shows every option the binary's --help lists, the completions sit where bash, zsh
# and fish look, the configuration is a conffile, and the packaged binary serves with the packaged
# configuration and stops with status 0 on SIGTERM. The package is unpacked into a temporary
# folder, never installed. Run by make test (ctest name package).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for tool in dpkg-buildpackage dh lintian systemd-analyze man curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"
scratch_dir package

"$root/packaging/build-deb.sh" | tee "$WORK/build.log"
deb=$(tail -n 1 "$WORK/build.log")
[[ -f $deb ]] || { echo "run.sh: the build made no package at $deb" >&2; exit 1; }

# lintian refuses nothing but errors by default; warnings are as cheap to keep out.
if lintian --fail-on error,warning --info "$deb"; then
  pass "lintian"
else
  fail "lintian reports errors or warnings"
fi

tree="$WORK/root"
dpkg-deb -x "$deb" "$tree"
bin="$tree/usr/bin/tovu"

# verify checks that ExecStart's binary exists and that man finds the page the unit names; both
# are looked for in the unpacked tree.
unit=$(find "$tree" -name tovu.service -path '*/systemd/system/*')
if [[ -z $unit ]]; then
  fail "no tovu.service in the package"
else
  sed "s#^ExecStart=/usr/bin/tovu #ExecStart=$bin #" "$unit" >"$WORK/tovu.service"
  # The socket unit beside it, which starts the same service.
  socket_unit=$(find "$tree" -name tovu.socket -path '*/systemd/system/*')
  [[ -n $socket_unit ]] || fail "no tovu.socket in the package"
  [[ -n $socket_unit ]] && cp "$socket_unit" "$WORK/tovu.socket"
  [[ -n $(find "$tree" -path '*/logrotate.d/tovu') ]] || fail "no logrotate file in the package"
  if out=$(MANPATH="$tree/usr/share/man" systemd-analyze verify "$WORK/tovu.service" ${socket_unit:+"$WORK/tovu.socket"} 2>&1) && [[ -z $out ]]; then
    pass "systemd-analyze verify"
  else
    fail "systemd-analyze verify: $out"
  fi
fi

page="$tree/usr/share/man/man1/tovu.1.gz"
help=$("$bin" --help)
shown=$(MANWIDTH=1000 LC_ALL=C man --nh --nj -l "$page")
missing=()
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$shown" || missing+=("$option")
done
if [[ ${#missing[@]} -eq 0 && -n $help ]]; then
  pass "the manual page shows every option of --help"
else
  fail "the manual page lacks ${missing[*]}"
fi

for file in usr/share/bash-completion/completions/tovu usr/share/zsh/vendor-completions/_tovu \
            usr/share/fish/vendor_completions.d/tovu.fish; do
  if grep -q -- 'allow-upload' "$tree/$file" 2>/dev/null; then
    pass "$file"
  else
    fail "$file is missing or empty"
  fi
done

dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$WORK/conffiles"
if grep -qx /etc/tovu/config.yaml "$WORK/conffiles"; then
  pass "/etc/tovu/config.yaml is a conffile"
else
  fail "/etc/tovu/config.yaml is not a conffile"
fi

# The packaged configuration, with the folder and address of this test in place of /srv/tovu and
# every address.
mkdir "$WORK/served"
echo "served by the package" >"$WORK/served/hello.txt"
port=$(free_port)
"$bin" --config "$tree/etc/tovu/config.yaml" -b 127.0.0.1 -p "$port" "$WORK/served" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
stop_at_exit "$SERVER_PID"
for _ in $(seq 300); do
  grep -q "127.0.0.1:$port" "$WORK/server.log" && break
  sleep 0.1
done
if [[ $(curl -s "http://127.0.0.1:$port/hello.txt") == "served by the package" ]]; then
  pass "the packaged binary serves with the packaged configuration"
else
  fail "the packaged binary did not serve: $(cat "$WORK/server.log")"
fi
kill -TERM "$SERVER_PID" 2>/dev/null || true
status=0
wait "$SERVER_PID" || status=$?
forget_pid "$SERVER_PID"
if [[ $status -eq 0 ]]; then
  pass "SIGTERM stops it with status 0"
else
  fail "SIGTERM stopped it with status $status"
fi

finish_checks
