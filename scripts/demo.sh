#!/bin/sh
# Demo without a device: serves demo/x4 with x4-sim, which behaves on the wire
# as the X4 does (one client at a time, TCP_NODELAY, each connection closed by
# the server right after its answer), runs varnel-sim as the service, and
# syncs twice; the second run finds nothing new. Everything stays on
# loopback. Exits 1 when a sync fails.
# Usage: scripts/demo.sh BUILD_DIR   (the folder holding the three programs)
set -eu
# Inside a private network namespace with only loopback, wherever one can be
# made: were x4-sim to stop answering, the program would look for the X4 on
# the network, and that search must reach nothing beyond this machine.
[ "${VXS_PRIVATE_NETWORK:-}" = 1 ] || exec "$(dirname "$0")/in-private-network.sh" "$0" "$@"

demo=demo
. "$(dirname "$0")/demo-common.sh"

start_simulators
echo "X4 simulator:     $x4 (serving demo/x4)"
echo "Varnel simulator: $varnel"

status=0
for run in 1 2; do
  echo
  echo "== Sync $run: varnel-xteink-sync --varnel $varnel --host $x4 --no-pause"
  echo
  rc=0
  "$build/varnel-xteink-sync" --varnel "$varnel" --host "$x4" --no-pause </dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "(exit code $rc)"
    status=1
  fi
done
exit "$status"
