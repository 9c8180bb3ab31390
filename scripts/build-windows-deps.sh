#!/bin/sh
# Builds zlib and libcurl as static libraries for x86_64-w64-mingw32 from
# Debian's own source packages, for the Windows cross build.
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
# Bump when the build options below change, so that old caches are rebuilt.
recipe=1

say() { echo "windows-deps: $*"; }

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp="$prefix/.recipe"
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/lib/libz.a" ] &&
   [ -f "$prefix/include/curl/curl.h" ] && [ -f "$prefix/include/zlib.h" ] &&
   [ "$(cat "$stamp" 2>/dev/null)" = "$recipe" ]; then
  say "cached in $prefix"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
"$root/scripts/install-windows-deps.sh"

# apt-get source needs deb-src entries; mirror the existing deb ones.
if ! grep -rqsE '^[[:space:]]*(deb-src|Types:.*deb-src)' \
     /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    say "adding deb-src entry (debian-src.sources)"
    sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
      /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  elif grep -qsE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    say "adding deb-src entry (debian-src.list)"
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  else
    say "no Debian apt source found to mirror as deb-src" >&2
    exit 1
  fi
  $sudo apt-get update -qq
fi
if ! apt-cache showsrc curl >/dev/null 2>&1 ||
   [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
  $sudo apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-windeps.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
jobs=$(nproc 2>/dev/null || echo 2)
# Keep the host's pkg-config files (and so its /usr/include) out of the build.
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
PKG_CONFIG_PATH=""
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH

# Fetches and unpacks source package $1 into $work; prints the source folder.
# When the newest version cannot be fetched (a suite may list sources that are
# not on the mirror), tries each version apt knows, newest first.
fetch() {
  pkg=$1
  mkdir -p "$work/$pkg"
  cd "$work/$pkg"
  if ! apt-get source -qq "$pkg" >/dev/null 2>"$work/$pkg.log"; then
    ok=""
    for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' |
               sort -u | sort -rV); do
      rm -rf "${work:?}/$pkg"/*
      if apt-get source -qq "$pkg=$v" >/dev/null 2>>"$work/$pkg.log"; then
        ok=$v
        break
      fi
    done
    if [ -z "$ok" ]; then
      cat "$work/$pkg.log" >&2
      say "cannot fetch the source of $pkg" >&2
      exit 1
    fi
  fi
  for d in "$work/$pkg"/*/; do
    [ -d "$d" ] && { echo "${d%/}"; return; }
  done
  say "no unpacked source for $pkg" >&2
  exit 1
}

start=$(date +%s)
rm -rf "${prefix:?}/lib" "${prefix:?}/include" "$stamp"
mkdir -p "$prefix/lib" "$prefix/include"

say "fetching zlib source"
zsrc=$(fetch zlib)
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
csrc=$(fetch curl)
say "configuring curl ($(basename "$csrc"))"
(
  cd "$csrc"
  # Only HTTP and HTTPS (Schannel, the Windows certificate store), with zlib
  # for compressed answers; nothing that would need another library.
  ./configure --host=$host --prefix="$prefix" \
    --disable-shared --enable-static --disable-dependency-tracking \
    --with-schannel --with-zlib="$prefix" \
    --without-ca-bundle --without-ca-path \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps \
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
    --disable-mqtt --disable-smb \
    --disable-manual --disable-ntlm-wb --disable-unix-sockets \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 \
    --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
    --without-msh3 --without-librtmp --without-libssh2 --without-libssh \
    --without-wolfssh --without-libgsasl --without-hyper \
    >"$work/curl-configure.log" 2>&1 ||
    { tail -n 40 "$work/curl-configure.log" >&2; exit 1; }
  say "building curl"
  { make -j"$jobs" -C lib && make -C lib install && make -C include install; } \
    >"$work/curl-make.log" 2>&1 ||
    { tail -n 40 "$work/curl-make.log" >&2; exit 1; }
)

echo "$recipe" >"$stamp"
say "done in $(( $(date +%s) - start ))s: $prefix"
