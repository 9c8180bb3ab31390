#!/bin/sh
# Installs the Debian packages that the Windows cross build needs, when
# missing: the mingw-w64 compilers, the tools that fetch, unpack and patch
# Debian's source packages of zlib and curl, Wine to run the result, and zip
# to pack it.
set -eu
exec "$(dirname "$0")/install-packages.sh" cmake make g++-mingw-w64-x86-64 \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev patch wine64 zip
