#!/bin/sh
# Installs the Debian packages that scripts/build-linux-curl.sh needs, when
# missing: the compiler and build tools, the tools that fetch and unpack
# Debian's source package of curl, and the OpenSSL and zlib it links against.
# Safe to run again; uses sudo when not root.
set -eu

packages="gcc make pkg-config dpkg-dev libssl-dev zlib1g-dev ca-certificates"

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
