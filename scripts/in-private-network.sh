#!/bin/sh
# Runs COMMAND inside a private network namespace whose only interface is
# loopback, brought up: nothing that COMMAND or its children send can leave
# the machine. Tests that need more (a simulated home network) make further
# namespaces of their own inside it. Where no namespace can be made, COMMAND
# runs as it is, after a note; under CI (CI=true) that is an error instead.
#
#   scripts/in-private-network.sh COMMAND [ARG...]
set -eu

# Already inside one.
[ "${VXS_PRIVATE_NETWORK:-}" = 1 ] && exec "$@"

ip=""
for p in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
  [ -x "$p" ] && { ip=$p; break; }
done
# Root needs no user namespace of its own; anyone else is root inside one.
if [ "$(id -u)" -eq 0 ]; then how=-n; else how=-rn; fi

if [ -n "$ip" ] && unshare "$how" "$ip" link set lo up 2>/dev/null; then
  VXS_PRIVATE_NETWORK=1
  export VXS_PRIVATE_NETWORK
  exec unshare "$how" sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
fi

why="no private network namespace can be made here (unshare $how)"
[ -n "$ip" ] || why="iproute2's ip is not installed"
if [ "${CI:-}" = true ]; then
  echo "in-private-network: $why, and CI must run its tests inside one" >&2
  exit 1
fi
echo "in-private-network: $why; running outside one, and the tests that need one are skipped" >&2
exec "$@"
