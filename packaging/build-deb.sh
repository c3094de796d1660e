#!/usr/bin/env bash
# Builds the Debian package of tovu with Debian's tooling (dpkg-buildpackage and debhelper) and
# prints the path of the .deb on the last line. Run by make deb and by tests/package/run.sh.
#
# The packaging lives in packaging/debian rather than debian/ at the top: dpkg-buildpackage writes
# its results into the parent of the folder it runs in and debhelper leaves its work files in
# debian/, so it runs from a fresh copy in build/deb/tovu-<version>/ and everything it makes stays
# in build/deb/. The compiled tree is kept in build/package/, so a second run only relinks what
# changed. It is not build/release: the package links Debian's shared libraries (Debian does not
# ship static copies of them in packages) and takes Debian's hardening flags.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=$(sed -n 's/^project(tovu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "build-deb.sh: no version in CMakeLists.txt" >&2; exit 1; }

out="$root/build/deb"
stage="$out/tovu-$version"
rm -rf "$out"
mkdir -p "$stage"
cp -r "$root/packaging/debian" "$stage/debian"

# The date of the last commit, so two builds of one commit give the same package.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
cat >"$stage/debian/changelog" <<CHANGELOG
tovu ($version) unstable; urgency=medium

  * Built from the tovu sources, version $version.

 -- The tovu project <tovu@example.org>  $(LC_ALL=C date -u -R -d "@$stamp")
CHANGELOG

cd "$stage"
TOVU_SOURCE="$root" TOVU_BUILD="$root/build/package" \
  dpkg-buildpackage --build=binary --no-sign -j"${JOBS:-$(nproc)}"
echo "$out/tovu_${version}_$(dpkg --print-architecture).deb"
