#!/bin/sh
# Installs the Debian packages that the Windows cross build needs, when
# missing: the mingw-w64 compilers, the tools that fetch and unpack Debian's
# source packages of zlib and curl, Wine to run the result, and zip to pack it.
# Safe to run again; uses sudo when not root.
set -eu

packages="cmake make g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix \
binutils-mingw-w64-x86-64 dpkg-dev nlohmann-json3-dev wine64 zip"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
