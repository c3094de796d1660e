#!/usr/bin/env bash
# Runs the browser tests against one tovu binary: TOVU_BINARY=path/to/tovu tests/browser/run.sh
# (make test passes the sanitizer build). Installs the locked npm packages first when they are
# missing or older than the lock file; the browser itself is Debian's chromium.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"

: "${TOVU_BINARY:?TOVU_BINARY must name the tovu binary to test}"
[[ -x /usr/bin/chromium ]] || { echo "run.sh: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

if [[ ! -d node_modules || package-lock.json -nt node_modules ]]; then
  npm ci --no-audit --no-fund
  touch node_modules
fi

export TOVU_BINARY
exec node --test ./*.test.js
