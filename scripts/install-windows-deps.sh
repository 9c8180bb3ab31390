#!/bin/sh
# Installs the Debian packages that the Windows cross build needs, when
# missing: the mingw-w64 compilers, the tools that fetch, unpack and patch
# Debian's source packages of zlib and curl, Wine to run the result, zip to
# pack it, osslsigncode to sign it (and, with openssl and unzip, to check a
# signed zip: scripts/check-signed-windows.sh).
set -eu
exec "$(dirname "$0")/install-packages.sh" cmake make g++-mingw-w64-x86-64 \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev patch wine64 zip \
  osslsigncode openssl unzip
