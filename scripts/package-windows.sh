#!/bin/sh
# Packs the Windows build into dist/varnel-xteink-sync-<version>-win64.zip:
# the stripped executable and README.txt with Windows line endings.
#
# Usage: scripts/package-windows.sh [BUILD_DIR [DIST_DIR]]
#   defaults: build-win and dist, in the source tree.
#
# The zip is the same, byte for byte, whoever packs it from the same commit
# with the same tools: the executable's link time and every entry's date are
# SOURCE_DATE_EPOCH (default: the time of the last commit), the entries come
# in a fixed order with fixed permissions and no extra fields. It prints the
# zip's path and, last, its SHA-256.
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

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
fi
case $SOURCE_DATE_EPOCH in
  '' | *[!0-9]*)
    echo "package-windows: set SOURCE_DATE_EPOCH (seconds since 1970) outside a git checkout" >&2
    exit 1 ;;
esac
# A zip holds dates from 1980 on.
[ "$SOURCE_DATE_EPOCH" -ge 315532800 ] ||
  { echo "package-windows: SOURCE_DATE_EPOCH is before 1980" >&2; exit 1; }
# strip writes the executable's header anew, with SOURCE_DATE_EPOCH as its
# link time (the current time without it).
export SOURCE_DATE_EPOCH

stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage" "$dist"
"$strip" -o "$stage/varnel-xteink-sync.exe" "$exe"
sed 's/\r$//; s/$/\r/' "$root/win/README.txt" >"$stage/README.txt"
chmod 0755 "$stage/varnel-xteink-sync.exe"
chmod 0644 "$stage/README.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/varnel-xteink-sync.exe" "$stage/README.txt"

zipfile="$(cd "$dist" && pwd)/varnel-xteink-sync-$version-win64.zip"
rm -f "$zipfile"
# Entry dates are stored as local time: UTC makes them the same everywhere.
# -X leaves out the extra fields (owner, exact times).
(cd "$stage" && TZ=UTC zip -q -X -9 "$zipfile" varnel-xteink-sync.exe README.txt)
echo "$zipfile"
echo "SHA-256: $(sha256sum "$zipfile" | cut -d' ' -f1)"
