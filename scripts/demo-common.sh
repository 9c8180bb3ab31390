# What scripts/demo.sh and scripts/demo-lan.sh share, sourced by both with
# `demo` set to the script's name and the script's own arguments: the check
# that BUILD_DIR holds the three programs, a scratch folder, and simulators
# started in the background and stopped when the script ends.
# Sets root, build and work.

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
for exe in varnel-xteink-sync x4-sim varnel-sim; do
  [ -x "$build/$exe" ] || { echo "$demo: $build/$exe is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vxs-$demo.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || :; done
  for pid in $pids; do wait "$pid" 2>/dev/null || :; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A command that start puts before the simulator (such as nsenter into
# another namespace); none when empty.
launch=""
started=0

# start NAME ARGS...: starts simulator NAME in the background and sets `url`
# from the line it prints once it listens.
start() {
  name=$1
  shift
  started=$((started + 1))
  out="$work/$started.$name"
  : >"$out.out"  # exists before the background start opens it
  # shellcheck disable=SC2086  # `launch` is words
  $launch "$build/$name" "$@" >"$out.out" 2>"$out.err" &
  pid=$!
  pids="$pids $pid"
  tries=0
  url=""
  while [ -z "$url" ]; do
    url=$(sed -n '1s/^.* listening on \(http:\/\/[^ ]*\)$/\1/p' "$out.out")
    [ -n "$url" ] && break
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$demo: $name did not start" >&2
      cat "$out.err" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# start_simulators: x4-sim serving demo/x4 and varnel-sim, each on a port of
# its own on 127.0.0.1, with any configured proxy kept out of the talk with
# them. Sets x4 and varnel.
start_simulators() {
  no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
  NO_PROXY=$no_proxy
  export no_proxy NO_PROXY
  start x4-sim --root "$root/demo/x4" --port 0
  x4=$url
  start varnel-sim --port 0
  varnel=$url
}
