#!/bin/sh
# Installs the Debian packages that building and testing need, when missing.
# iproute2 sets up the private network namespaces that the tests run in.
set -eu
exec "$(dirname "$0")/install-packages.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev libgtest-dev libcpp-httplib-dev libssl-dev zlib1g-dev iproute2
