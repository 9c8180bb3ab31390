#!/bin/sh
# Demo without a device: serves demo/x4 with x4-sim, which behaves on the wire
# as the X4 does (one client at a time, TCP_NODELAY, each connection closed by
# the server right after its answer), runs varnel-sim as the service, and
# syncs twice; the second run finds nothing new. Everything stays on
# loopback. Exits 1 when a sync fails.
# Usage: scripts/demo.sh BUILD_DIR   (the folder holding the three programs)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
for exe in varnel-xteink-sync x4-sim varnel-sim; do
  [ -x "$build/$exe" ] || { echo "demo: $build/$exe is missing; build first" >&2; exit 1; }
done

# Everything here talks to 127.0.0.1 only; keep any configured proxy out of it.
no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
NO_PROXY=$no_proxy
export no_proxy NO_PROXY

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-demo.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || :; done
  for pid in $pids; do wait "$pid" 2>/dev/null || :; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME ARGS...: starts simulator NAME in the background and sets `url`
# from the line it prints once it listens.
start() {
  name=$1
  shift
  : >"$work/$name.out"  # exists before the background start opens it
  "$build/$name" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids="$pids $pid"
  tries=0
  url=""
  while [ -z "$url" ]; do
    url=$(sed -n '1s/^.* listening on \(http:\/\/[^ ]*\)$/\1/p' "$work/$name.out")
    [ -n "$url" ] && break
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: $name did not start" >&2
      cat "$work/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
}

start x4-sim --root "$root/demo/x4" --port 0
x4=$url
start varnel-sim --port 0
varnel=$url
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
