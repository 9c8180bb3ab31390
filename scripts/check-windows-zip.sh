#!/bin/sh
# Checks that the Windows zip can be rebuilt bit for bit: packs the Windows
# build WIN_BUILD (made by `make windows`), then builds the program again from
# a copy of the sources in another folder, into another build folder, with the
# same static libraries (WIN_DEPS), packs that too and compares the two zips.
# Any path of the source or build folder, any date or order that leaks into
# the zip makes them differ.
#
#   scripts/check-windows-zip.sh [WIN_BUILD [WIN_DEPS]]
#     defaults: build-win and WIN_BUILD/deps, in the source tree.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
winbuild=${1:-$root/build-win}
deps=${2:-$winbuild/deps}
winbuild=$(cd "$winbuild" && pwd)
deps=$(cd "$deps" && pwd)
jobs=${JOBS:-2}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# Both zips are packed unsigned: a signature differs from one signing to the
# next (scripts/check-signed-windows.sh checks signed zips).
unset SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-zipcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "check-windows-zip: packing $winbuild"
"$root/scripts/package-windows.sh" "$winbuild" "$work/first" >"$work/first.log"
first=$(sed -n 1p "$work/first.log")

# The copy's path differs from the original's in name and length.
src="$work/a-second-copy-of-the-sources"
mkdir -p "$src"
cp -R "$root/CMakeLists.txt" "$root/cmake" "$root/src" "$root/tools" "$root/win" "$src/"
echo "check-windows-zip: building again in $src/build"
cmake -S "$src" -B "$src/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DVXS_WIN_DEPS="$deps" -DVXS_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$src/build" -j "$jobs" --target varnel-xteink-sync >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
"$root/scripts/package-windows.sh" "$src/build" "$work/second" >"$work/second.log"
second=$(sed -n 1p "$work/second.log")

echo "first:  $(sed -n 2p "$work/first.log")"
echo "second: $(sed -n 2p "$work/second.log")"
if ! cmp -s "$first" "$second"; then
  echo "check-windows-zip: the two zips differ" >&2
  for f in varnel-xteink-sync.exe README.txt; do
    cmp "$winbuild/package/$f" "$src/build/package/$f" >&2 || true
  done
  TZ=UTC zipinfo -v "$first" >"$work/first.txt"
  TZ=UTC zipinfo -v "$second" >"$work/second.txt"
  diff "$work/first.txt" "$work/second.txt" >&2 || true
  exit 1
fi
echo "check-windows-zip: the two zips are the same"
