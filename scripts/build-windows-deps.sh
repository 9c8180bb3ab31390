#!/bin/sh
# Builds zlib and libcurl as static libraries for x86_64-w64-mingw32 from
# Debian's own source packages, libcurl with the project's patches
# (scripts/patches/), for the Windows cross build.
#
# Usage: scripts/build-windows-deps.sh [PREFIX]
#   PREFIX  where the libraries and headers go; default $VXS_WIN_DEPS, else
#           build-win/deps in the source tree.
#
# Installs into PREFIX/lib (libz.a, libcurl.a) and PREFIX/include. When PREFIX
# already holds libraries built by this same recipe, it does nothing, so a
# second run is instant; delete PREFIX to force a rebuild. Needs the packages
# of scripts/install-windows-deps.sh and a deb-src entry for apt, which it adds
# (a copy of Debian's own entry) when there is none. Uses sudo when not root.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${VXS_WIN_DEPS:-$root/build-win/deps}}
host=x86_64-w64-mingw32
# Bump when the build options below or the patches change, so that old
# caches are rebuilt.
recipe=2

say() { echo "windows-deps: $*"; }

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp="$prefix/.recipe"
. "$root/scripts/debian-source.sh"
if deps_cached "$prefix" "$recipe" lib/libcurl.a lib/libz.a include/curl/curl.h include/zlib.h; then
  say "cached in $prefix"
  exit 0
fi

"$root/scripts/install-windows-deps.sh"
debsrc_ensure zlib curl

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-windeps.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
jobs=$(nproc 2>/dev/null || echo 2)
# Keep the host's pkg-config files (and so its /usr/include) out of the build.
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
PKG_CONFIG_PATH=""
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH

start=$(date +%s)
rm -rf "${prefix:?}/lib" "${prefix:?}/include" "$stamp"
mkdir -p "$prefix/lib" "$prefix/include"

say "fetching zlib source"
zsrc=$(debsrc_fetch zlib)
say "building zlib ($(basename "$zsrc"))"
(
  cd "$zsrc"
  CHOST=$host ./configure --static --prefix="$prefix" >"$work/zlib-configure.log" 2>&1 ||
    { cat "$work/zlib-configure.log" >&2; exit 1; }
  make -j"$jobs" libz.a >"$work/zlib-make.log" 2>&1 ||
    { tail -n 40 "$work/zlib-make.log" >&2; exit 1; }
  cp libz.a "$prefix/lib/"
  cp zlib.h zconf.h "$prefix/include/"
)

say "fetching curl source"
csrc=$(debsrc_fetch curl)
say "source: $(basename "$csrc")"
# Only HTTP and HTTPS (Schannel, the Windows certificate store), with zlib
# for compressed answers.
curl_build_slim "$csrc" "$prefix" --host=$host --with-schannel --with-zlib="$prefix" \
  --without-ca-bundle --without-ca-path --disable-ftp --disable-file

echo "$recipe" >"$stamp"
say "done in $(( $(date +%s) - start ))s: $prefix"
