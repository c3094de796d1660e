#!/usr/bin/env bash
# Installs the Debian packages of packaging/dependencies.txt that are missing, so a second `make`
# costs nothing. Pass extra package names as arguments (the benchmarks do).
set -euo pipefail

list="$(dirname "$0")/../packaging/dependencies.txt"
packages=()
while read -r name _; do
  [[ -z $name || $name == \#* ]] || packages+=("$name")
done <"$list"
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  # Node may come from another distribution of it that bundles npm and conflicts with Debian's npm:
  # any working node and npm will do.
  case $p in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
