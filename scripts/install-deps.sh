#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# Safe to run again; uses sudo when not root.
set -eu

packages="cmake make g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev \
libgtest-dev libcpp-httplib-dev zlib1g-dev"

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
