#!/bin/sh
# Builds libcurl as a slim static library for this machine from Debian's own
# source package, with the project's patches (scripts/patches/): HTTP and
# HTTPS, with OpenSSL and zlib (both linked shared, from libssl-dev and
# zlib1g-dev) and the system's certificate store, and no other library. Every
# native build of the program links it (see VXS_CURL_PREFIX in
# CMakeLists.txt), so that the program behaves as the Windows build does and
# the tests test what ships; linked with it, the program also loads far
# fewer shared libraries than with Debian's libcurl, so it starts faster
# and uses less memory.
#
# Usage: scripts/build-linux-curl.sh [PREFIX]
#   PREFIX  where the library and headers go; default .deps/linux-curl in the
#           source tree.
#
# Installs into PREFIX/lib (libcurl.a) and PREFIX/include. When PREFIX already
# holds a library built by this same recipe, it does nothing, so a second run
# is instant; delete PREFIX to force a rebuild. Installs the packages of
# scripts/install-linux-curl-deps.sh and adds a deb-src entry for apt (a copy
# of Debian's own entry) when there is none. Uses sudo when not root.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/.deps/linux-curl}
# Bump when the build options below or the patches change, so that old
# caches are rebuilt.
recipe=2

say() { echo "linux-curl: $*"; }

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp="$prefix/.recipe"
. "$root/scripts/debian-source.sh"
if deps_cached "$prefix" "$recipe" lib/libcurl.a include/curl/curl.h; then
  say "cached in $prefix"
  exit 0
fi

"$root/scripts/install-linux-curl-deps.sh"
debsrc_ensure curl

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-linuxcurl.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
jobs=$(nproc 2>/dev/null || echo 2)

start=$(date +%s)
rm -rf "${prefix:?}/lib" "${prefix:?}/include" "$stamp"
mkdir -p "$prefix/lib" "$prefix/include"

say "fetching curl source"
csrc=$(debsrc_fetch curl)
say "source: $(basename "$csrc")"
# HTTP and HTTPS (OpenSSL, checking certificates against the system's store),
# with zlib for compressed answers. As in the Windows build, except that FTP
# and FILE stay in: the program allows only HTTP and HTTPS, but a URL (a
# redirect) with a scheme the library does not know fails as unparsable, while
# a known one fails with an error that names the scheme.
curl_build_slim "$csrc" "$prefix" --with-openssl --with-zlib --without-gssapi \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs

echo "$recipe" >"$stamp"
say "done in $(( $(date +%s) - start ))s: $prefix"
