#!/bin/sh
# Installs the Debian packages that scripts/build-linux-curl.sh needs, when
# missing: the compiler and build tools, the tools that fetch, unpack and
# patch Debian's source package of curl, and the OpenSSL and zlib it links
# against.
set -eu
exec "$(dirname "$0")/install-packages.sh" gcc make pkg-config dpkg-dev patch libssl-dev \
  zlib1g-dev ca-certificates
