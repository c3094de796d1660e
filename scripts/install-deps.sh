#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing,
# so a second `make` costs nothing. Pass extra package names as arguments (the benchmarks do).
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libcli11-dev libyaml-cpp-dev
  libuchardet-dev libcrypt-dev libarchive-dev zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev libcurl4-openssl-dev curl
  clang libclang-rt-dev
  python3 unzip libarchive-tools
  nodejs npm chromium
  zsh fish elvish
  rclone lftp wget
  haproxy
  debhelper dpkg-dev lintian systemd man-db
  "$@"
)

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
