#!/bin/sh
# Fetches lwIP, the X4's own TCP/IP stack, from Debian's source package and
# applies the project's patches (scripts/patches/lwip-2.1.3-*.patch), so that
# x4-sim can serve through it (x4-sim --stack lwip). The tools' CMakeLists
# compiles what it needs of it, with the X4's options (tools/lwip/lwipopts.h).
#
# Usage: scripts/fetch-lwip.sh [PREFIX]
#   PREFIX  where the patched source goes; default .deps/lwip in the source
#           tree.
#
# Copies the core, the sequential and socket APIs, their headers and the Unix
# port's pthread layer (port/sys_arch.c) into PREFIX. When PREFIX already
# holds them from this same recipe and these same patches, it does nothing;
# delete PREFIX to fetch again. Debian 12 has lwIP 2.1.3; another version
# stops here, since the patches and the options were made for 2.1.3. Installs
# what fetching needs (scripts/install-packages.sh) and adds a deb-src entry
# for apt (a copy of Debian's own entry) when there is none. Uses sudo when
# not root.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$root/.deps/lwip}

say() { echo "lwip: $*"; }

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
stamp="$prefix/.recipe"
. "$root/scripts/debian-source.sh"
# Bump the number when what is copied changes; the patches count by their
# contents.
recipe="1 $(cat "$root"/scripts/patches/lwip-2.1.3-*.patch | cksum)"
if deps_cached "$prefix" "$recipe" src/core/tcp.c src/api/sockets.c port/sys_arch.c; then
  say "cached in $prefix"
  exit 0
fi

"$root/scripts/install-packages.sh" dpkg-dev patch
debsrc_ensure lwip

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-lwip.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

say "fetching lwip source"
src=$(debsrc_fetch lwip)
say "source: $(basename "$src")"
version=$(sed -n 's/^#define LWIP_VERSION_\(MAJOR\|MINOR\|REVISION\) *\([0-9]*\).*/\2/p' \
  "$src/src/include/lwip/init.h" | paste -sd.)
if [ "$version" != 2.1.3 ]; then
  say "the source is lwIP ${version:-of no known version}, not 2.1.3: see whether" \
      "scripts/patches/lwip-2.1.3-*.patch and tools/lwip/lwipopts.h still hold" >&2
  exit 1
fi
for p in "$root"/scripts/patches/lwip-2.1.3-*.patch; do
  say "patching: $(basename "$p")"
  if ! patch -d "$src" -p1 --forward --batch --fuzz=0 <"$p" >"$work/patch.log" 2>&1; then
    cat "$work/patch.log" >&2
    say "$(basename "$p") does not apply to Debian's lwIP $version" >&2
    exit 1
  fi
done

rm -rf "${prefix:?}/src" "${prefix:?}/port" "$stamp"
mkdir -p "$prefix/src" "$prefix/port/include"
cp -R "$src/src/core" "$src/src/api" "$src/src/include" "$prefix/src/"
cp "$src/port/sys_arch.c" "$prefix/port/"
cp -R "$src/port/include/arch" "$prefix/port/include/"
cp "$src/COPYING" "$prefix/"
echo "$recipe" >"$stamp"
say "done: $prefix"
