#!/bin/sh
# Packs the Windows build into dist/varnel-xteink-sync-<version>-win64.zip:
# the stripped executable and README.txt with Windows line endings.
#
# Usage: scripts/package-windows.sh [BUILD_DIR [DIST_DIR]]
#   defaults: build-win and dist, in the source tree.
#
# With SIGN_PFX (a PKCS#12 file holding the code-signing certificate and its
# key) and SIGN_PASSWORD_FILE (a file holding that file's password) set, the
# executable is signed (Authenticode, SHA-256) with osslsigncode before it is
# packed; SIGN_TIMESTAMP_URL, when set, names an RFC 3161 timestamp server
# that vouches for the time of signing, so that the signature stays valid
# after the certificate expires. The password is only ever read from its file:
# it is never on a command line, and nothing of the certificate's file, the
# key or the password is written anywhere but into the signature itself
# (which holds the certificate, as every signature does).
#
# Unsigned, the zip is the same, byte for byte, whoever packs it from the
# same commit with the same tools: the executable's link time and every
# entry's date are SOURCE_DATE_EPOCH (default: the time of the last commit),
# the entries come in a fixed order with fixed permissions and no extra
# fields. It prints the zip's path and, last, its SHA-256. A signature holds the time of signing
# and differs from one signing to the next, but removing it gives back the
# unsigned executable byte for byte (scripts/check-signed-windows.sh).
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
sign_pfx=${SIGN_PFX:-}
sign_pass=${SIGN_PASSWORD_FILE:-}
sign_ts=${SIGN_TIMESTAMP_URL:-}
if [ -n "$sign_pfx$sign_pass$sign_ts" ]; then
  if [ -z "$sign_pfx" ] || [ -z "$sign_pass" ]; then
    echo "package-windows: signing needs both SIGN_PFX and SIGN_PASSWORD_FILE" >&2
    exit 1
  fi
  for f in "$sign_pfx" "$sign_pass"; do
    [ -f "$f" ] && [ -r "$f" ] && continue
    echo "package-windows: cannot read $f" >&2
    exit 1
  done
  command -v osslsigncode >/dev/null ||
    { echo "package-windows: osslsigncode is missing (scripts/install-windows-deps.sh)" >&2; exit 1; }
fi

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
if [ -n "$sign_pfx" ]; then
  # osslsigncode pads the file with zeros to a multiple of 8 bytes, appends
  # the signature, points the header's certificate-table entry at it and
  # computes the header's checksum anew. Removing the signature cuts the
  # file back to where the signature began, clears that entry and computes
  # the checksum again. That gives back the stripped file exactly: strip
  # wrote the right checksum already, and the file ends with its last
  # section, on a 512-byte bound, so it needs no padding.
  unsigned="$stage/unsigned.exe"
  mv "$stage/varnel-xteink-sync.exe" "$unsigned"
  set -- sign -pkcs12 "$sign_pfx" -readpass "$sign_pass" -h sha256 -n varnel-xteink-sync
  [ -z "$sign_ts" ] || set -- "$@" -ts "$sign_ts"
  osslsigncode "$@" -in "$unsigned" -out "$stage/varnel-xteink-sync.exe" >"$stage/sign.log" 2>&1 ||
    { cat "$stage/sign.log" >&2; rm -rf "$stage"; exit 1; }
  rm -f "$unsigned" "$stage/sign.log"
  echo "package-windows: signed with $sign_pfx${sign_ts:+, timestamped by $sign_ts}" >&2
fi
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
