#!/bin/sh
# Installs the Debian packages that building and testing need, when missing:
# those of the static libcurl that every native build links
# (scripts/install-linux-curl-deps.sh), then the compiler, CMake and the
# libraries of the program, the tests and the simulators. Debian's own
# libcurl is not among them: nothing in the native build links it.
# iproute2 sets up the private network namespaces that the tests run in.
set -eu
here=$(dirname "$0")
"$here/install-linux-curl-deps.sh"
exec "$here/install-packages.sh" cmake make g++ pkg-config \
  nlohmann-json3-dev libgtest-dev libcpp-httplib-dev libssl-dev zlib1g-dev iproute2
