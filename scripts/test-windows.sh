#!/bin/sh
# Runs the tests that drive the program as a whole (its messages, exit codes,
# pause, progress line, config lookup and its search on a simulated home
# network) against the Windows build, under Wine. The native test binaries
# start the Windows program through Wine in place of the native one;
# everything else about them is unchanged. Started on a pseudo-terminal, the
# program gets a Wine console, which draws on the terminal with escape
# sequences of its own.
#
# It all runs inside a private network namespace with only loopback (see
# in-private-network.sh), and so does the wineserver that it starts: Wine
# makes a program's sockets in its wineserver, so the namespace holds only if
# the wineserver was started inside it.
#
#   scripts/test-windows.sh [NATIVE_BUILD] [WINDOWS_BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ "${VXS_PRIVATE_NETWORK:-}" = 1 ] || exec "$root/scripts/in-private-network.sh" "$0" "$@"

native=${1:-build}
winbuild=${2:-build-win}
exe="$root/$winbuild/package/varnel-xteink-sync.exe"
[ -f "$exe" ] || { echo "missing $exe: run 'make windows' first" >&2; exit 1; }

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$root/$winbuild/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts

# A wineserver of the prefix still running from elsewhere is stopped first,
# so that the ones used are this namespace's. The prefix is made (or brought
# up to date) by a first program whose wineserver is then let end: only then
# is all that Wine set up written to disk, and the home-network tests copy
# the prefix from there. After that, one wineserver for the whole run keeps
# each start of the program at well under a second.
mkdir -p "$WINEPREFIX"
"$wineserver" -k 2>/dev/null || true
"$wine" cmd /c exit >/dev/null 2>&1 || true
"$wineserver" -w
"$wineserver" -p
# The services that Wine starts for a program's first look at the network
# adapters (the search for the X4 that a device URL without an answer
# starts) outlive that program and keep the standard streams it was given,
# which would hold open the pipes that a test reads a run's end from:
# ipconfig starts them first, on none of them.
"$wine" ipconfig </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT

export VXS_TEST_WRAPPER="$wine"
export VXS_TEST_PROGRAM="$exe"
export VXS_TEST_WINESERVER="$wineserver"
cd "$root/$native"
ctest --output-on-failure -j 2 -L '^(main_test|settings_test|faults_test|lan_test)$'
