#!/bin/sh
# Demo of how the program finds the X4 when its name does not answer, on a
# simulated home network: the computer is a private network namespace, and
# each simulated X4 has one of its own, joined to the computer by a veth pair
# on a private /24. Nothing sent there can leave the machine. The program
# runs without --host, so it tries its built-in name, which does not resolve
# there, and then asks the network: first with one X4 on it, then with two.
# Beside each, a run names a stale address with --host, where nothing
# answers: the X4s found are named, and nothing is synced (first with no X4
# on the network at all).
# Usage: scripts/demo-lan.sh BUILD_DIR   (the folder holding the three programs)
set -eu

ip=""
for p in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
  [ -x "$p" ] && { ip=$p; break; }
done
[ -n "$ip" ] || { echo "demo-lan: iproute2's ip is needed (apt-get install iproute2)" >&2; exit 1; }

# The computer: this script again, inside a private network namespace of its
# own. Nothing below runs outside it.
if [ "${VXS_DEMO_LAN_COMPUTER:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then how=-n; else how=-rn; fi
  unshare "$how" true 2>/dev/null ||
    { echo "demo-lan: no private network namespace can be made here (unshare $how)" >&2; exit 1; }
  VXS_DEMO_LAN_COMPUTER=1 exec unshare "$how" "$0" "$@"
fi
"$ip" link set lo up

demo=demo-lan
. "$(dirname "$0")/demo-common.sh"

# wait_for FILE TEXT: waits until FILE holds TEXT.
wait_for() {
  tries=0
  until grep -q "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { echo "demo-lan: no \"$2\" in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
}

# x4 SUBNET: a simulated X4 at 192.168.SUBNET.2, in a namespace of its own
# joined to the computer (192.168.SUBNET.1), serving demo/x4 on port 80 and
# answering discovery as the device does.
x4() {
  net=192.168.$1
  unshare -n sh -c 'echo in >"$0"; exec sleep 3600' "$work/ns.$1" &
  holder=$!
  pids="$pids $holder"
  wait_for "$work/ns.$1" in
  "$ip" link add "vh$1" type veth peer name eth0 netns "$holder"
  "$ip" addr add "$net.1/24" broadcast "$net.255" dev "vh$1"
  "$ip" link set "vh$1" up
  nsenter --net="/proc/$holder/ns/net" sh -c '
    "$0" link set lo up &&
    "$0" addr add "$1.2/24" broadcast "$1.255" dev eth0 &&
    "$0" link set eth0 up' "$ip" "$net"
  launch="nsenter --net=/proc/$holder/ns/net"
  start x4-sim --root "$root/demo/x4" --address "$net.2" --port 80 --discovery 0.0.0.0:8134
  launch=""
  echo "Simulated X4:     $url (its own namespace, on 192.168.$1.0/24)"
}

start varnel-sim --port 0
varnel=$url
echo "Varnel simulator: $varnel (on the computer)"

# sync WHAT [ARG...]: one run with ARGs; its exit code is shown when not 0.
sync() {
  what=$1
  shift
  args=""
  [ $# -eq 0 ] || args=" $*"
  echo
  echo "== $what: varnel-xteink-sync --varnel $varnel --no-pause$args"
  echo
  rc=0
  "$build/varnel-xteink-sync" --varnel "$varnel" --no-pause "$@" </dev/null || rc=$?
  [ "$rc" -eq 0 ] || echo "(exit code $rc)"
  return 0
}

stale=http://192.168.77.9
sync "A stale address, no X4 on the network" --host "$stale"
x4 77
sync "One X4 on the network"
sync "A stale address, one X4 on the network" --host "$stale"
x4 100
sync "Two X4s on the network: the user has to pick"
sync "A stale address, two X4s on the network" --host "$stale"
