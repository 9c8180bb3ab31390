#!/bin/sh
# Packs the Windows build into dist/varnel-xteink-sync-<version>-win64.zip:
# the stripped executable and README.txt with Windows line endings.
#
# Usage: scripts/package-windows.sh [BUILD_DIR [DIST_DIR]]
#   defaults: build-win and dist, in the source tree.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win}
dist=${2:-$root/dist}
exe="$build/varnel-xteink-sync.exe"
strip=${STRIP:-x86_64-w64-mingw32-strip}

version=$(sed -n 's/^project(varnel-xteink-sync VERSION \([0-9][0-9.]*\).*/\1/p' \
  "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
[ -f "$exe" ] || { echo "package-windows: $exe is missing; build it first" >&2; exit 1; }

stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage" "$dist"
"$strip" -o "$stage/varnel-xteink-sync.exe" "$exe"
sed 's/\r$//; s/$/\r/' "$root/win/README.txt" >"$stage/README.txt"

zipfile="$(cd "$dist" && pwd)/varnel-xteink-sync-$version-win64.zip"
rm -f "$zipfile"
(cd "$stage" && zip -q -X -9 "$zipfile" varnel-xteink-sync.exe README.txt)
echo "$zipfile"
