#!/usr/bin/env bash
# Benchmark of one sync against the simulators, in two parts.
#
# On loopback: it serves a device folder of N books with x4-sim, slowed down
# by a delay per request and one per new connection, runs the real program
# against it and varnel-sim (same delays), and compares the wall time with
# the floor, the sum of the delays that no client can avoid, and with
# raw-sync, a client on raw sockets that asks the device the same (one new
# connection per request against the closing models, one kept connection
# against the keep-alive ones; it sends nothing to Varnel). That is done for
# four models of the device's web server:
#   x4            the X4 as it is: one client at a time, TCP_NODELAY, headers
#                 and body written apart, "Connection: close" and the server
#                 closing first (every request needs a new connection)
#   x4-older      an older core, as a stress model: the same, but with Nagle's
#                 algorithm on and a wait of up to 2 s for the client to close
#                 after each answer
#   ka-nodelay    keep-alive, TCP_NODELAY set (one connection serves them all)
#   ka-nagle      keep-alive, Nagle's algorithm on, headers and body written
#                 apart (as many small and embedded servers do)
# The delay per new connection is a stress option: x4-sim spends it in its
# server's thread, while the device's own handshakes cost its server nothing.
#
# Through a delay line: the computer and the device each get a private
# network namespace, joined by delay-line (a TUN device in each, a fixed
# delay each way as a Wi-Fi round trip, and on lossy links seeded packet
# loss, jitter and rare reordering), and x4-sim serves as the X4, port 80,
# with a delay per request as the device's work and none per connection, on
# each of two TCP/IP stacks in turn (--stacks): Linux's, on the device's
# address at the line's end, and lwIP, the X4's own, on an address of its
# own beyond it (x4-sim makes a TUN device of its own in the device's
# namespace, whose system forwards between the two; the line passes that
# address on with the same faults). The clients sync the same books in
# turns: the program (varnel-sim takes its upload on the computer's
# loopback, without delays), raw-sync connecting for each request once the
# one before is done (sequential), and raw-sync connecting for the next
# request right after sending one (early); where Wine and the Windows build
# are there, also the Windows program under Wine (exe) and, on the clean
# link, raw-sync.exe both ways, as the yardstick of what Wine itself costs.
# Each link is a row of the table, a line for each stack and client: a clean
# one, 1% loss, and 3% loss with 0-3 ms of jitter and 0.2% of packets held
# back (--links chooses others). For each it gives the median and best wall
# time, the connections that carried no request, the device time they held
# and the part of it during which a request waited behind them (x4-sim
# counts both), the requests sent twice, which the delay line's record of
# what the computer sent and the device's own count would show (any makes
# the benchmark fail), the failed syncs and those of the programs that
# posted other rows than they should, and from the trace lines that a
# client writes with VARNEL_XTEINK_SYNC_TRACE=1 the longest wait on a
# handshake, the handshakes replaced and the spares by how they ended. The
# line records what each client sent the device, and all on a stack must
# have sent the same bytes. The targets, judged on each stack: on the clean
# link the program at most 0.72 of the sequential client's time and 1.10 of
# the early one's, the exe at most 0.80 of the native sequential client's and
# 1.10 of raw-sync.exe early's (best times); at 1% loss the program at most
# 0.85 of the sequential client's median; at 3% loss on Linux's stack at most
# 0.5 s of device time held per sync; and on the clean, 1% and 3% links the
# programs' rows exact in every sync, no request twice, no connection held
# for the device's full 5 s wait, none that waited more than 1.5 s on its
# handshake, and on lwIP at most 0.3 s held while a request waited, in any
# sync. A missed target is reported, not fatal. --grid runs the native
# clients alone on a clean line over round trips of 0, 2, 5 and 10 ms by
# device work of 0, 5 and 15 ms.
#
# A long sync: a library of 3,000 books on the device's per-file cost
# (x4-sim --sd-kb-per-s: each download's two lookups scan /.crosspoint up
# to its book's folder, so a book takes longer the further down the listing
# it lies), scaled so that it takes minutes, not half an hour. It gives the
# wall time, and how far off the time left that the program works out (its
# trace lines, VARNEL_XTEINK_SYNC_TRACE=1) was at 10%, 50% and 90% of the
# books, against the time that really remained; --long-only runs it alone.
#
# Other work on the machine only ever adds to a time, so best times compare
# clean runs; on lossy links, where chance decides much, medians do. Last it
# times the program's own cost: a run whose device check fails at once.
# The whole benchmark runs inside a private network namespace
# (scripts/in-private-network.sh), and so do the wineservers it starts;
# where none can be made, the loopback part runs outside one and the delay
# line is left out.
#
# Usage: bench/sync_bench.sh [--books N] [--delay-ms D] [--connect-delay-ms C]
#                            [--rtt-ms R] [--work-ms W] [--links LIST]
#                            [--line-only | --grid | --long-only]
#                            [--clients LIST] [--stacks LIST]
#                            [--long-books N] [--sd-kb-per-s K]
#                            [--repeat K] [--line-repeat L] [--seed S]
#                            [--runs R] [--win-build DIR] [BUILD_DIR]
#   --books N   books on the made-up device (default 200)
#   --delay-ms D, --connect-delay-ms C  the loopback part's delays (5, 5)
#   --rtt-ms R, --work-ms W  the delay line's round trip and the device's work
#                            per request (5, 5)
#   --links LIST  the delay line's links, each LOSS[/JITTER[/REORDER]]: % of
#               packets lost in each direction, most ms of jitter, % of
#               packets held back (default "0 1 3/3/0.2"; the whole table:
#               "0 1 3 3/3/0.2 10")
#   --line-only  only the delay-line table
#   --grid      only the delay-line comparison of the native clients, over
#               the grid of round trips and device work
#   --long-only  only the long sync
#   --long-books N, --sd-kb-per-s K  the long sync's books (default 3000)
#               and the speed of the simulated SD card in KB/s (default
#               16000: about 55 times the X4's of mid-2026, 18 times a later
#               firmware's), with 20 ms of other work per request
#   --clients LIST  only these clients in the delay-line table, of program,
#               sequential, early, exe, raw.exe-sequential and raw.exe-early
#               (default: all that can run); a target is judged only when
#               its clients ran
#   --stacks LIST  the TCP/IP stacks x4-sim serves the delay line's rows on,
#               of linux (the system's) and lwip (the X4's own) (default
#               "linux lwip")
#   --repeat K  runs per loopback model, and per grid cell (default 3)
#   --line-repeat L  runs per link, stack and client (default 3)
#   --seed S    run k of each link and stack goes through a line seeded with
#               S+k (default 1)
#   --runs R    runs of the program's own cost (default 20)
#   --win-build DIR  the Windows build with varnel-xteink-sync.exe and
#               raw-sync.exe (default build-win); run under Wine with a copy
#               of DIR/wineprefix (or $VXS_BENCH_WINEPREFIX) when there
# BUILD_DIR (default build-bench) holds varnel-xteink-sync, x4-sim,
# varnel-sim, raw-sync and delay-line; build it first (make bench does both).
# With VXS_BENCH_KEEP=DIR, a sync of the programs that posted other rows
# than it should leaves in DIR what the line recorded, the client wrote and
# varnel-sim was sent.
set -euo pipefail

books=200
delay=5
connect_delay=5
rtt=5
work=5
grid=0
line_only=0
long_only=0
long_books=3000
sd_kb=16000
repeat=3
line_repeat=3
seed=1
links="0 1 3/3/0.2"
only_clients=""
stacks="linux lwip"
runs=20
build="build-bench"
win_build="build-win"
args=("$@")

# usage CODE: prints the usage lines above and exits with CODE.
usage() {
  sed -n '/^# Usage:/,/^# varnel-sim, raw-sync/s/^# \{0,1\}//p' "$0" >&2
  exit "$1"
}

while [ $# -gt 0 ]; do
  case $1 in
    --books) books=${2:?}; shift 2 ;;
    --delay-ms) delay=${2:?}; shift 2 ;;
    --connect-delay-ms) connect_delay=${2:?}; shift 2 ;;
    --rtt-ms) rtt=${2:?}; shift 2 ;;
    --work-ms) work=${2:?}; shift 2 ;;
    --grid) grid=1; shift ;;
    --line-only) line_only=1; shift ;;
    --long-only) long_only=1; shift ;;
    --long-books) long_books=${2:?}; shift 2 ;;
    --sd-kb-per-s) sd_kb=${2:?}; shift 2 ;;
    --links) links=${2:?}; shift 2 ;;
    --clients) only_clients=${2:?}; shift 2 ;;
    --stacks) stacks=${2:?}; shift 2 ;;
    --repeat) repeat=${2:?}; shift 2 ;;
    --line-repeat) line_repeat=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --win-build) win_build=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) echo "sync_bench: unknown option $1" >&2; usage 2 ;;
    *) build=$1; shift ;;
  esac
done
for n in "$books" "$delay" "$connect_delay" "$rtt" "$work" "$repeat" "$line_repeat" "$seed" \
  "$runs" "$long_books" "$sd_kb"; do
  case $n in '' | *[!0-9]*) echo "sync_bench: not a count: $n" >&2; exit 2 ;; esac
done
if [ "$repeat" -eq 0 ] || [ "$line_repeat" -eq 0 ] || [ "$runs" -eq 0 ]; then
  echo "sync_bench: --repeat, --line-repeat and --runs must be at least 1" >&2
  exit 2
fi
for c in $only_clients; do
  case $c in
    program | sequential | early | exe | raw.exe-sequential | raw.exe-early) ;;
    *) echo "sync_bench: not a client: $c" >&2; exit 2 ;;
  esac
done
[ -n "${stacks// /}" ] || { echo "sync_bench: --stacks names none" >&2; exit 2; }
for s in $stacks; do
  case $s in
    linux | lwip) ;;
    *) echo "sync_bench: not a stack: $s" >&2; exit 2 ;;
  esac
done
for link_arg in $links; do
  if ! [[ $link_arg =~ ^[0-9]+(\.[0-9]+)?(/[0-9]+(\.[0-9]+)?(/[0-9]+(\.[0-9]+)?)?)?$ ]]; then
    echo "sync_bench: not a link (LOSS[/JITTER[/REORDER]]): $link_arg" >&2
    exit 2
  fi
done

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${VXS_BENCH_INSIDE:-}" != 1 ]; then
  # GNU time reports the peak resident memory; install it when missing,
  # while the network can still be reached.
  "$root/scripts/install-packages.sh" time
  # The rest inside a private network namespace: this script again.
  VXS_BENCH_INSIDE=1 exec "$root/scripts/in-private-network.sh" "$0" "${args[@]}"
fi

for exe in varnel-xteink-sync x4-sim varnel-sim raw-sync delay-line; do
  if [ ! -x "$build/$exe" ]; then
    echo "sync_bench: $build/$exe is missing; build it first (make bench)" >&2
    exit 1
  fi
done
program=$build/varnel-xteink-sync

work_dir=$(mktemp -d)
pids=""
cleanup() {
  wine_stop
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work_dir"
}
trap cleanup EXIT

# le32 VALUE: the printf escapes of VALUE as 4 little-endian bytes.
le32() {
  local v=$1
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) \
    $((v >> 16 & 255)) $((v >> 24 & 255))
}

# make_device DIR N NAME: a made-up device folder of N books, their folders
# named by the printf format NAME. Every book has valid stats and a
# position, so each costs two downloads.
make_device() {
  local i dir
  mkdir -p "$1/.crosspoint"
  for ((i = 1; i <= $2; i++)); do
    # shellcheck disable=SC2059
    dir=$(printf "%s/.crosspoint/$3" "$1" "$i")
    mkdir "$dir"
    # shellcheck disable=SC2059
    printf "TIME\\x01\\x00\\x00\\x00$(le32 $((i * 61)))$(le32 $((i % 17 + 1)))" \
      >"$dir/reading_stats.bin"
    # shellcheck disable=SC2059
    printf "\\x$(printf %02x $((i % 30)))\\x00\\x$(printf %02x $((i % 200)))\\x00" \
      >"$dir/progress.bin"
  done
}
device=$work_dir/x4
make_device "$device" "$books" 'epub_%05d'

# start NAME ARGS...: starts NAME (a simulator or the delay line) in the
# background, prefixed by $launch when set, sets `line` to the first line it
# prints once ready (`url` to the URL in a "listening on" line) and `pid` to
# its process.
launch=""
start() {
  local name=$1 tries=0
  shift
  : >"$work_dir/$name.out"
  # shellcheck disable=SC2086
  $launch "$build/$name" "$@" >>"$work_dir/$name.out" 2>"$work_dir/$name.err" &
  pid=$!
  pids="$pids $pid"
  line=""
  while :; do
    line=$(sed -n 1p "$work_dir/$name.out")
    if [ -n "$line" ]; then
      url=$(echo "$line" | sed -n 's/^.* listening on \(http:\/\/[^ ]*\)$/\1/p')
      return
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "sync_bench: $name did not start" >&2
      cat "$work_dir/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# stop PID: ends a process started by `start` and waits for it.
stop() {
  local kept="" p
  kill -TERM "$1"
  wait "$1" 2>/dev/null || true
  # Only that very process leaves the list: one whose number holds its
  # number's digits is another (and the system soon hands the number out
  # again, so a stale one must not be killed at the end).
  for p in $pids; do [ "$p" = "$1" ] || kept="$kept $p"; done
  pids=$kept
}

# x4_counts: sets from what x4-sim wrote when it stopped `made` (requests)
# and `opened` (connections); `unused` (connections without a request) and
# `dropped` (those of them dropped after the device's 5 s wait); `held_us`
# and `longest_us` (the device time they held, and the longest single hold);
# `asked_us` (how much of that a request waited behind them); and
# `asked_again` (requests the device was asked a second time).
x4_counts() {
  local closed held_ms longest_ms asked_ms err=$work_dir/x4-sim.err
  made="" opened="" closed="" dropped="" held_ms="" longest_ms="" asked_ms="" asked_again=""
  read -r made opened < <(sed -n \
    's/^x4-sim: \([0-9]*\) requests, \([0-9]*\) connections$/\1 \2/p' "$err") || true
  read -r closed dropped < <(sed -n 's/^x4-sim: connections without a request: closed by the client \([0-9]*\), dropped after the request wait \([0-9]*\)$/\1 \2/p' "$err") || true
  read -r held_ms longest_ms < <(sed -n 's/^x4-sim: time held by connections without a request: \([0-9]*\) ms, the longest \([0-9]*\) ms$/\1 \2/p' "$err") || true
  asked_ms=$(sed -n 's/^x4-sim: time held by them while a request waited behind them: \([0-9]*\) ms.*$/\1/p' "$err")
  asked_again=$(sed -n 's/^x4-sim: requests asked again: \([0-9]*\)$/\1/p' "$err")
  if [ -z "$opened" ] || [ -z "$dropped" ] || [ -z "$longest_ms" ] || [ -z "$asked_ms" ] ||
    [ -z "$asked_again" ]; then
    echo "sync_bench: x4-sim did not report its counts:" >&2
    cat "$err" >&2
    exit 1
  fi
  unused=$((closed + dropped))
  held_us=$((held_ms * 1000))
  longest_us=$((longest_ms * 1000))
  asked_us=$((asked_ms * 1000))
}

# Times are read from EPOCHREALTIME (microseconds once its decimal point is
# dropped), which needs no subshell that would count as the program's time.

# cpu_us FILE: the CPU time (user and system, in us) of the children this
# shell has waited for, from the output of `times` saved in FILE (`times`
# must run in this shell itself, not in a subshell).
cpu_us() {
  awk 'NR == 2 {
    split($1, u, "m"); split($2, s, "m")
    printf "%.0f\n", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1e6
  }' "$1"
}

# The requests every sync must make: status, listing, two downloads a book
# (and the upload, which raw-sync does not make).
device_requests=$((2 + 2 * books))

# ---- On loopback ----

# x4_flags MODEL: the x4-sim options of MODEL (see the top of this file).
x4_flags() {
  case $1 in
    x4) ;;
    x4-older) echo --nagle --wait-for-close ;;
    ka-nodelay) echo --keep-alive ;;
    ka-nagle) echo --keep-alive --nagle ;;
  esac
}

# sync_once MODEL: one sync with the device as MODEL; sets wall_us,
# cpu_used_us (the program's CPU time), rss_kb, made (device requests) and
# opened (connections).
sync_once() {
  local model=$1 x4_pid varnel_pid x4 varnel rc=0 t0 t1
  # shellcheck disable=SC2046
  start x4-sim --root "$device" --delay-ms "$delay" --connect-delay-ms "$connect_delay" \
    $(x4_flags "$model")
  x4=$url
  x4_pid=$pid
  start varnel-sim --delay-ms "$delay" --connect-delay-ms "$connect_delay"
  varnel=$url
  varnel_pid=$pid

  times >"$work_dir/cpu0"
  t0=${EPOCHREALTIME/[.,]/}
  /usr/bin/time -f %M -o "$work_dir/rss" "$program" --varnel "$varnel" --host "$x4" --no-pause \
    </dev/null >"$work_dir/sync.out" 2>&1 || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  times >"$work_dir/cpu1"
  stop "$x4_pid"
  stop "$varnel_pid"
  if [ "$rc" -ne 0 ] || ! grep -q "^Synced $books book(s)" "$work_dir/sync.out"; then
    echo "sync_bench: the sync against the $model model failed (exit code $rc):" >&2
    cat "$work_dir/sync.out" >&2
    exit 1
  fi
  wall_us=$((t1 - t0))
  cpu_used_us=$(($(cpu_us "$work_dir/cpu1") - $(cpu_us "$work_dir/cpu0")))
  rss_kb=$(tail -n 1 "$work_dir/rss")
  x4_counts
}

# raw_once MODEL: raw-sync against MODEL, a new connection per request
# against the closing models and one kept connection against the keep-alive
# ones; sets wall_us.
raw_once() {
  local model=$1 mode=sequential x4_pid port rc=0 t0 t1
  case $model in ka-*) mode=kept ;; esac
  # shellcheck disable=SC2046
  start x4-sim --root "$device" --delay-ms "$delay" --connect-delay-ms "$connect_delay" \
    $(x4_flags "$model")
  port=${url##*:}
  x4_pid=$pid
  t0=${EPOCHREALTIME/[.,]/}
  "$build/raw-sync" --host 127.0.0.1 --port "$port" --mode "$mode" \
    </dev/null >"$work_dir/raw.out" 2>&1 || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  stop "$x4_pid"
  if [ "$rc" -ne 0 ] || ! grep -q "^raw-sync: $device_requests requests, " "$work_dir/raw.out"; then
    echo "sync_bench: raw-sync against the $model model failed (exit code $rc):" >&2
    cat "$work_dir/raw.out" >&2
    exit 1
  fi
  wall_us=$((t1 - t0))
}

# bench_model MODEL: the best of `repeat` syncs against MODEL, and of as
# many runs of raw-sync, taken in turns, as a line of the table.
raw_verdicts=""
bench_model() {
  local model=$1 best_us=0 best_cpu_us=0 peak_kb=0 raw_us=0 k
  for ((k = 0; k < repeat; k++)); do
    sync_once "$model"
    if [ "$best_us" -eq 0 ] || [ "$wall_us" -lt "$best_us" ]; then
      best_us=$wall_us
      best_cpu_us=$cpu_used_us
    fi
    if [ "$rss_kb" -gt "$peak_kb" ]; then peak_kb=$rss_kb; fi
    raw_once "$model"
    if [ "$raw_us" -eq 0 ] || [ "$wall_us" -lt "$raw_us" ]; then raw_us=$wall_us; fi
  done
  # Each connection costs its delay once; with keep-alive one serves the
  # device's requests and another the upload.
  local needed_connections=$((device_requests + 1))
  case $model in ka-*) needed_connections=2 ;; esac
  local floor_us=$(((device_requests + 1) * delay * 1000 + needed_connections * connect_delay * 1000))
  awk -v model="$model" -v wall="$best_us" -v floor="$floor_us" -v rss="$peak_kb" \
    -v cpu="$best_cpu_us" -v raw="$raw_us" \
    -v req="$((made + 1))" -v con="$((opened + 1))" -v needreq="$((device_requests + 1))" \
    -v needcon="$needed_connections" 'BEGIN {
      printf "%-11s %9.1f %9s %11s %9.1f %7.3f %7.1f %6.1f MB %9.1f %7.3f\n", model, wall / 1000,
        req "/" needreq, con "/" needcon, floor / 1000, (floor > 0 ? wall / floor : 0),
        cpu / 1000, rss / 1024, raw / 1000, wall / raw
    }'
  raw_verdicts="$raw_verdicts$(awk -v model="$model" -v wall="$best_us" -v raw="$raw_us" 'BEGIN {
    printf " %s %s", model, (wall <= 1.03 * raw ? "met" : "missed")
  }')"
}

loopback_part() {
  printf 'Sync of %d books on loopback; %d ms per request, %d ms per new connection\n\n' \
    "$books" "$delay" "$connect_delay"
  printf '%-11s %9s %9s %11s %9s %7s %7s %9s %9s %7s\n' model "wall ms" requests connections \
    "floor ms" ratio "CPU ms" "peak RSS" "raw ms" "vs raw"
  bench_model x4
  bench_model x4-older
  bench_model ka-nodelay
  bench_model ka-nagle
  printf '(best wall time of %d syncs each; requests and connections: made/needed,\n' "$repeat"
  printf ' the upload included; raw: raw-sync, best of %d, which sends nothing to Varnel)\n' \
    "$repeat"
  printf 'Target, the program within 1.03 of raw-sync:%s\n\n' "$raw_verdicts"
}

# ---- Through a delay line ----

computer_address=192.168.76.1
device_address=192.168.76.2
# x4-sim on lwIP has an address of its own, beyond the delay line's end in
# the device's namespace: it makes a TUN device there whose system end is
# the line's, and the namespace's system forwards between the two.
lwip_address=192.168.76.3
holder=""
line_varnel=""
varnel_log=""

# stack_address STACK: the device's address when x4-sim serves on STACK.
stack_address() {
  if [ "$1" = lwip ]; then echo "$lwip_address"; else echo "$device_address"; fi
}

# line_prepare: the device's namespace, held by a process, and varnel-sim on
# the computer's loopback, without delays, writing down what it is sent.
line_prepare() {
  local tries=0
  # shellcheck disable=SC2016  # $0 is expanded by the inner shell
  unshare -n sh -c 'echo in >"$0"; exec sleep infinity' "$work_dir/device-ns" &
  holder=$!
  pids="$pids $holder"
  until grep -q in "$work_dir/device-ns" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$holder" 2>/dev/null; then
      echo "sync_bench: no network namespace for the device could be made (unshare -n)" >&2
      exit 1
    fi
    sleep 0.05
  done
  varnel_log=$work_dir/varnel.log
  start varnel-sim --log "$varnel_log"
  line_varnel=$url
}

# ---- The Windows build under Wine ----

# Wine makes a program's sockets in its wineserver, so the Windows clients
# run with a prefix of their own (a copy of hard links) whose wineserver is
# started here, inside this private namespace, and stopped at the end.
wine=""
wineserver=""
win_clients=""
win_why=""

# wine_prepare: sets win_clients to the Windows clients that can run (the
# program and raw-sync.exe, both ways), or win_why to why none can.
wine_prepare() {
  local exe raw source
  if [ -d "$win_build" ]; then win_build=$(cd "$win_build" && pwd); fi
  exe=$win_build/varnel-xteink-sync.exe
  raw=$win_build/raw-sync.exe
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
    win_why="Wine is not installed"
    return
  fi
  if [ ! -f "$exe" ]; then
    win_why="$exe is missing (make windows)"
    return
  fi
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPREFIX=$work_dir/wineprefix
  # A prefix that exists already is copied: a new one takes long to make.
  source=${VXS_BENCH_WINEPREFIX:-$win_build/wineprefix}
  if [ -d "$source" ]; then
    cp -al "$source/." "$WINEPREFIX"
  else
    mkdir -p "$WINEPREFIX"
  fi
  "$wineserver" -p </dev/null >/dev/null 2>&1
  wine_up=1
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  win_exe=$exe
  win_clients="exe"
  if [ -f "$raw" ]; then
    win_raw=$raw
    win_clients="$win_clients raw.exe-sequential raw.exe-early"
  else
    win_why="$raw is missing (make bench builds it with the Windows build)"
  fi
}

wine_up=0
wine_stop() {
  if [ "$wine_up" = 1 ]; then "$wineserver" -k 2>/dev/null || true; fi
  wine_up=0
}

# ---- Rows of the delay-line table ----

# line_up RTT_MS [LOSS_PCT JITTER_MS REORDER_PCT SEED]: a delay line with
# that round trip and those faults, passing lwIP's address on too; sets
# line_pid.
line_up() {
  start delay-line --device-netns "/proc/$holder/ns/net" --delay-us $(($1 * 500)) \
    --loss-pct "${2:-0}" --jitter-ms "${3:-0}" --reorder-pct "${4:-0}" --seed "${5:-1}" \
    --computer "$computer_address" --device "$device_address" --route "$lwip_address" \
    --record "$work_dir/sent"
  line_pid=$pid
}

# line_rtt STACK: sets seen_ms[STACK], the median time a connection to a port
# where nothing listens on the device took to be refused (one round trip),
# through the line that is up; for lwIP, with x4-sim on lwIP there to
# refuse it.
declare -A seen_ms
line_rtt() {
  local x4_pid=""
  if [ "$1" = lwip ]; then
    x4_start lwip 0
    x4_pid=$pid
  fi
  "$build/raw-sync" --host "$(stack_address "$1")" --port 9 --rtt 20 >"$work_dir/rtt.out"
  seen_ms[$1]=$(sed -n 's/^.* median \([0-9.]*\) ms.*$/\1/p' "$work_dir/rtt.out")
  if [ -n "$x4_pid" ]; then stop "$x4_pid"; fi
}

# x4_start STACK WORK_MS: x4-sim as the X4 in the device's namespace, on
# STACK, port 80, with that work per request; sets pid.
x4_start() {
  local -a on=(--address "$device_address")
  if [ "$1" = lwip ]; then
    on=(--stack lwip --tun x4 --tun-address "$device_address" --address "$lwip_address")
  fi
  launch="nsenter --net=/proc/$holder/ns/net"
  start x4-sim --root "$device" "${on[@]}" --port 80 --delay-ms "$2"
  launch=""
}

# The rows every sync must post, as varnel-sim's log holds the body: every
# book with its stats and its position.
expected_body=""
for ((i = 1; i <= books; i++)); do
  [ -z "$expected_body" ] || expected_body="$expected_body,"
  expected_body="$expected_body$(printf '{\\"bookKey\\":\\"epub_%05d\\",\\"totalSeconds\\":%d,\\"sessionCount\\":%d,\\"spineIndex\\":%d,\\"pageNumber\\":%d}' \
    "$i" $((i * 61)) $((i % 17 + 1)) $((i % 30)) $((i % 200)))"
done
expected_body="\"body\":\"{\\\"books\\\":[$expected_body]}\""

# line_once STACK CLIENT WORK_MS [LOSSY]: one sync by CLIENT through the
# delay line against x4-sim on STACK with that work per request. CLIENT:
# program, sequential, early (the native raw-sync), exe (the Windows program
# under Wine), raw.exe-sequential or raw.exe-early (raw-sync.exe under
# Wine). Sets wall_us, made, opened, the connections without a request and
# what they held (x4_counts), dup: the requests sent twice, by the record or
# as the device saw them, and inexact: 1 when the program posted other rows
# than every book with its stats and position (or, going through, did not
# ask for everything). Every client runs with
# VARNEL_XTEINK_SYNC_TRACE=1; of the trace lines it writes it sets
# `traced` (1 when there were any), `replaced` (handshakes replaced),
# `hs_wait_ms` (the longest a connection waited on its handshake) and
# `spare_ends` (how many spares ended for each reason, as "COUNT REASON"
# lines). Apart from requests sent twice, what the client sent the device
# must be what the first client on that stack sent in the first run. A
# client that fails ends the benchmark, unless LOSSY is 1: then `failed` is
# set and the run counted as failed (and the program's or the exe's failures
# on the system's stack fail the benchmark at the end).
line_once() {
  local stack=$1 client=$2 x4_pid rc=0 t0 t1 expect sent_all sent_once host
  failed=0 inexact=0
  host=$(stack_address "$stack")
  x4_start "$stack" "$3"
  x4_pid=$pid
  : >"$work_dir/sent"
  : >"$varnel_log"
  expect="^raw-sync: $device_requests requests, "
  # Whether the programs posted every book is the rows' to tell.
  case $client in program | exe) expect="^Synced [0-9]* book(s)" ;; esac
  local -a run
  case $client in
    program) run=("$program" --varnel "$line_varnel" --host "$host" --no-pause) ;;
    sequential | early) run=("$build/raw-sync" --host "$host" --mode "$client") ;;
    exe) run=("$wine" "$win_exe" --varnel "$line_varnel" --host "$host" --no-pause) ;;
    raw.exe-*) run=("$wine" "$win_raw" --host "$host" --mode "${client#raw.exe-}") ;;
  esac
  t0=${EPOCHREALTIME/[.,]/}
  env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY VARNEL_XTEINK_SYNC_TRACE=1 \
    "${run[@]}" </dev/null >"$work_dir/line.out" 2>&1 || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  stop "$x4_pid"
  if [ "$rc" -ne 0 ] || ! grep -q "$expect" "$work_dir/line.out"; then
    echo "sync_bench: the $client client failed through the delay line on $stack (exit code $rc):" >&2
    if [ "${4:-0}" = 1 ]; then
      # On a lossy link a failed sync is an outcome to count, not the end.
      grep -v '^trace: ' "$work_dir/line.out" | tail -n 1 >&2
      failed=1
      case $client in program | exe) [ "$stack" = lwip ] || failures="$failures $client" ;; esac
      return 0
    fi
    cat "$work_dir/line.out" >&2
    exit 1
  fi
  wall_us=$((t1 - t0))
  x4_counts
  case $client in
    program | exe) grep -qF "$expected_body" "$varnel_log" || inexact=1 ;;
  esac
  traced=0
  grep -q '^trace: ' "$work_dir/line.out" && traced=1
  replaced=$(grep -c '^trace: handshake-replaced ' "$work_dir/line.out" || true)
  hs_wait_ms=$(sed -n 's/^trace: connected wait-ms=\([0-9]*\).*/\1/p' "$work_dir/line.out" |
    sort -n | tail -n 1)
  spare_ends=$(sed -n 's/^trace: spare-ended reason=\([A-Za-z0-9_-]*\).*/\1/p' \
    "$work_dir/line.out" | sort | uniq -c)
  sent_all=$(grep -c '^GET ' "$work_dir/sent" || true)
  sent_once=$(grep '^GET ' "$work_dir/sent" | sort -u | wc -l)
  dup=$((sent_all - sent_once))
  if [ "$asked_again" -gt "$dup" ]; then dup=$asked_again; fi
  if [ "$dup" -gt 0 ]; then duplicates="$duplicates $stack:$client:$dup"; fi
  if [ "$sent_once" -ne "$device_requests" ]; then
    # A program that went through without asking for something (a book's
    # position, which it then posted without) has posted other rows, which
    # the rows column counts; a raw client never leaves a request out.
    case $client in
      program | exe) inexact=1 ;;
      *)
        echo "sync_bench: the delay line recorded $sent_once of the $client client's $device_requests requests on $stack" >&2
        exit 1
        ;;
    esac
  elif [ "$dup" -gt 0 ]; then
    :
  elif [ ! -s "$work_dir/sent.first.$stack" ]; then
    cp "$work_dir/sent" "$work_dir/sent.first.$stack"
  elif ! cmp -s "$work_dir/sent" "$work_dir/sent.first.$stack"; then
    echo "sync_bench: the $client client sent the device on $stack other bytes than the first client did:" >&2
    cmp "$work_dir/sent" "$work_dir/sent.first.$stack" >&2 || true
    exit 1
  fi
  if [ "$inexact" = 1 ] && [ -n "${VXS_BENCH_KEEP:-}" ]; then
    # What the line recorded, the client wrote and varnel-sim was sent.
    mkdir -p "$VXS_BENCH_KEEP"
    keep=$(mktemp -d "$VXS_BENCH_KEEP/rows.XXXXXX")
    cp "$work_dir/sent" "$work_dir/line.out" "$work_dir/x4-sim.err" "$varnel_log" "$keep/"
    echo "sync_bench: the $client client on $stack posted other rows; see $keep" >&2
  fi
}

# The results of one row, by stack and client ("STACK:CLIENT"): wall times
# (us) and, summed over the row's runs, the connections without a request,
# those the device dropped after its 5 s wait, the device time they held
# (us), the most one sync's connections held (us), the longest single hold
# (us), the most that one sync's held while a request waited behind them
# (us) and the requests sent twice; the connections the device took in the
# best run; the syncs that failed and those that posted other rows than
# they should. From the trace lines: whether there were any, the handshakes
# replaced, the longest wait on a handshake in any sync (ms) and the spares
# by how they ended ("STACK:CLIENT|REASON").
declare -A walls unused_sum dropped_sum held_sum held_worst longest_hold asked_worst dups best
declare -A opened_in fails inexacts traced_in replaced_sum hs_worst spare_sum
duplicates=""
failures=""

# line_row RTT_MS WORK_MS LOSS_PCT JITTER_MS REORDER_PCT RUNS STACKS CLIENTS...:
# the stacks and on each the clients in turns, RUNS times, each stack's run
# through a new line whose chances are seeded with the run's number (so each
# stack and client of a run meets the same draws).
line_row() {
  local rtt_ms=$1 work_ms=$2 loss=$3 jitter=$4 reorder=$5 row_stacks=$7 k client stack key n reason
  local spare_key
  row_runs=$6
  shift 7
  local lossy=0
  walls=() unused_sum=() dropped_sum=() held_sum=() held_worst=() longest_hold=() asked_worst=()
  dups=() best=() opened_in=() fails=() inexacts=() traced_in=() replaced_sum=() hs_worst=()
  spare_sum=()
  if [ "$loss" != 0 ] || [ "$jitter" != 0 ] || [ "$reorder" != 0 ]; then lossy=1; fi
  for ((k = 0; k < row_runs; k++)); do
    for stack in $row_stacks; do
      line_up "$rtt_ms" "$loss" "$jitter" "$reorder" $((seed + k))
      if [ -z "${seen_ms[$stack]:-}" ] && [ "$loss" = 0 ] && [ "$jitter" = 0 ]; then
        line_rtt "$stack"
      fi
      for client in "$@"; do
        key=$stack:$client
        line_once "$stack" "$client" "$work_ms" "$lossy"
        if [ "$failed" = 1 ]; then
          fails[$key]=$((${fails[$key]:-0} + 1))
          continue
        fi
        walls[$key]="${walls[$key]:-} $wall_us"
        unused_sum[$key]=$((${unused_sum[$key]:-0} + unused))
        dropped_sum[$key]=$((${dropped_sum[$key]:-0} + dropped))
        held_sum[$key]=$((${held_sum[$key]:-0} + held_us))
        if [ "$held_us" -gt "${held_worst[$key]:-0}" ]; then held_worst[$key]=$held_us; fi
        if [ "$longest_us" -gt "${longest_hold[$key]:-0}" ]; then longest_hold[$key]=$longest_us; fi
        if [ "$asked_us" -gt "${asked_worst[$key]:-0}" ]; then asked_worst[$key]=$asked_us; fi
        dups[$key]=$((${dups[$key]:-0} + dup))
        inexacts[$key]=$((${inexacts[$key]:-0} + inexact))
        if [ -z "${best[$key]:-}" ] || [ "$wall_us" -lt "${best[$key]}" ]; then
          best[$key]=$wall_us
          opened_in[$key]=$opened
        fi
        if [ "$traced" = 1 ]; then
          traced_in[$key]=1
          replaced_sum[$key]=$((${replaced_sum[$key]:-0} + replaced))
          if [ -n "$hs_wait_ms" ] && [ "$hs_wait_ms" -gt "${hs_worst[$key]:--1}" ]; then
            hs_worst[$key]=$hs_wait_ms
          fi
          while read -r n reason; do
            [ -n "$reason" ] || continue
            spare_key="$key|$reason"
            spare_sum[$spare_key]=$((${spare_sum[$spare_key]:-0} + n))
          done <<<"$spare_ends"
        fi
      done
      stop "$line_pid"
    done
  done
}

# median_of WALLS: the median of the numbers in WALLS.
median_of() {
  echo "$1" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ t[NR] = $1 } END {
    print (NR % 2 ? t[(NR + 1) / 2] : int((t[NR / 2] + t[NR / 2 + 1]) / 2))
  }'
}

# client_name CLIENT: how the table names CLIENT.
client_name() {
  case $1 in
    program) echo program ;;
    sequential | early) echo "raw $1" ;;
    exe) echo "exe (Wine)" ;;
    raw.exe-*) echo "raw.exe ${1#raw.exe-}" ;;
  esac
}

# link_name LOSS JITTER REORDER: how the table names a link.
link_name() {
  local name
  if [ "$1" = 0 ]; then name=clean; else name="$1% loss"; fi
  if [ "$2" != 0 ]; then name="$name, jitter $2"; fi
  if [ "$3" != 0 ]; then name="$name, reorder $3%"; fi
  echo "$name"
}

verdicts=""
# verdict TEXT MET: adds a target's line.
verdict() {
  verdicts="$verdicts$(printf '%-78s %s' "$1" "$(if [ "$2" = 1 ]; then echo met; else echo MISSED; fi)")
"
}

# The table's columns; the last two may hold "–", a character of three
# bytes, which awk's widths count as three.
row_format='%-31s %-5s %-18s %8s %8s %6s %3s %6s %6s %6s %6s %3s %5s %4s %4s'

# row_report LINK STACKS CLIENTS...: the table's lines of the row just run,
# and then how each client's spares ended, where it tells.
row_report() {
  local link=$1 row_stacks=$2 client stack key median ok reasons r
  shift 2
  declare -gA medians=()
  for stack in $row_stacks; do
    for client in "$@"; do
      key=$stack:$client
      ok=$((row_runs - ${fails[$key]:-0}))
      median=""
      if [ "$ok" -gt 0 ]; then median=$(median_of "${walls[$key]}"); fi
      medians[$key]=$median
      awk -v fmt="$row_format" -v dash="–" -v link="$link" -v stack="$stack" -v name="$(client_name "$client")" \
        -v med="$median" -v best="${best[$key]:-}" \
        -v unused="${unused_sum[$key]:-0}" -v dropped="${dropped_sum[$key]:-0}" \
        -v held="${held_sum[$key]:-0}" -v worst="${held_worst[$key]:-0}" \
        -v longest="${longest_hold[$key]:-0}" -v asked="${asked_worst[$key]:-0}" \
        -v dup="${dups[$key]:-0}" -v runs="$ok" -v con="${opened_in[$key]:--}" \
        -v fail="${fails[$key]:-0}" -v inexact="${inexacts[$key]:-0}" \
        -v traced="${traced_in[$key]:-0}" -v repl="${replaced_sum[$key]:-0}" \
        -v hs="${hs_worst[$key]:--}" '
        function col(width, v) { return sprintf("%" (v == dash ? width + 2 : width) "s", v) }
        BEGIN {
          if (runs == 0) {
            printf fmt, link, stack, name, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", fail, "-"
            print col(7, "-") col(6, "-")
            exit
          }
          printf fmt, link, stack, name, sprintf("%.1f", med / 1000), sprintf("%.1f", best / 1000),
            sprintf("%.1f", unused / runs), dropped, sprintf("%.1f", held / runs / 1000),
            sprintf("%.1f", worst / 1000), sprintf("%.1f", longest / 1000),
            sprintf("%.1f", asked / 1000), dup, con, fail, inexact
          print col(7, traced ? hs : dash) col(6, traced ? sprintf("%.1f", repl / runs) : dash)
        }'
    done
  done
  for stack in $row_stacks; do
    for client in "$@"; do
      key=$stack:$client
      ok=$((row_runs - ${fails[$key]:-0}))
      reasons=""
      for r in "${!spare_sum[@]}"; do
        [[ $r == "$key|"* ]] || continue
        reasons="$reasons $(awk -v n="${spare_sum[$r]}" -v runs="$ok" -v what="${r#*|}" \
          'BEGIN { printf "%s %.1f", what, n / runs }'),"
      done
      if [ -n "$reasons" ] || [ "$client" = program ] || [ "$client" = exe ]; then
        printf '  %-5s %-18s spares per sync by how they ended:%s\n' "$stack" \
          "$(client_name "$client")" "$(if [ -n "$reasons" ]; then
            echo "$reasons" | tr ',' '\n' | sed '/^ *$/d' | sort | paste -sd, -
          else echo " –"; fi)"
      fi
    done
  done
}

# wanted CLIENT: whether --clients leaves CLIENT in (all are, without it).
wanted() {
  [ -z "$only_clients" ] || [[ " $only_clients " == *" $1 "* ]]
}

# line_part: the table of links, each row with the stacks and on each the
# clients in turns; the Windows clients join when Wine and the Windows build
# are there (raw-sync.exe on the clean link only, as the yardstick of what
# Wine costs).
line_part() {
  local link_arg loss jitter reorder link c stack
  local -a clients
  line_prepare
  if wanted exe || wanted raw.exe-sequential || wanted raw.exe-early; then
    wine_prepare
  else
    win_why="not asked for (--clients)"
  fi
  printf 'Sync of %d books through a delay line: a round trip of %d ms (%s ms each way),\n' \
    "$books" "$rtt" "$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')"
  printf '%d ms of device work per request; x4-sim as the X4 on %s (linux: the\n' "$work" \
    "$(echo "$stacks" | sed 's/ /, /g')"
  printf 'system'"'"'s TCP/IP stack, lwip: lwIP, the X4'"'"'s own); %d runs per link, stack\n' \
    "$line_repeat"
  printf 'and client, taken in turns, run k of each link and stack through a line\n'
  printf 'seeded with %d+k\n' "$seed"
  if [ -z "$win_clients" ]; then
    printf 'No Windows clients: %s.\n' "$win_why"
  elif [ -n "$win_why" ]; then
    printf 'Windows: the program only; %s.\n' "$win_why"
  fi
  echo
  # shellcheck disable=SC2059
  printf "$row_format%7s%6s\n" link stack client "median" best unused 5s held worst longest \
    waited dup conns fail rows hs-ms repl
  for link_arg in $links; do
    IFS=/ read -r loss jitter reorder <<<"$link_arg"
    jitter=${jitter:-0} reorder=${reorder:-0}
    link=$(link_name "$loss" "$jitter" "$reorder")
    clients=()
    for c in program sequential early $win_clients; do
      wanted "$c" || continue
      if [[ $c != raw.exe-* ]] || { [ "$loss" = 0 ] && [ "$jitter" = 0 ]; }; then
        clients+=("$c")
      fi
    done
    line_row "$rtt" "$work" "$loss" "$jitter" "$reorder" "$line_repeat" "$stacks" "${clients[@]}"
    row_report "$link" "$stacks" "${clients[@]}"
    for stack in $stacks; do
      row_verdicts "$link" "$loss" "$jitter" "$stack" "${clients[@]}"
    done
  done
  wine_stop
  printf '(jitter: each packet held 0 to that many ms more; reorder: that share of\n'
  printf ' packets held back by one more delay and the jitter, for later ones to pass;\n'
  printf ' stack: what x4-sim serves on, Linux'"'"'s or lwIP, the X4'"'"'s own; times in ms;\n'
  printf ' median and best wall time of the runs; unused: connections without a\n'
  printf ' request per sync; 5s: how many of them the device dropped after its 5 s\n'
  printf ' wait, in all runs; held: device time they held, per sync; worst: the most\n'
  printf ' one sync held; longest: the longest single hold; waited: the most that one\n'
  printf ' sync'"'"'s held while a request had come and waited behind them; dup: requests\n'
  printf ' sent twice, in all runs (by what the line recorded or the device saw);\n'
  printf ' conns: connections the device took in the best run; fail: syncs that\n'
  printf ' failed, left out of the other columns; rows: syncs of the programs that\n'
  printf ' went through but posted other rows than every book with its stats and\n'
  printf ' position; hs-ms: the longest a connection waited on its handshake in any\n'
  printf ' sync, and repl: handshakes replaced per sync, from the trace lines the\n'
  printf ' client writes with VARNEL_XTEINK_SYNC_TRACE=1 (– where it writes none). A\n'
  printf ' refused connection took %s on the clean line.\n' \
    "$(for stack in $stacks; do printf '%s ms on %s, ' "${seen_ms[$stack]:-?}" "$stack"; done |
      sed 's/, $//')"
  printf ' All clients sent the device on each stack the same bytes; the programs'"'"'\n'
  printf ' times include their upload to varnel-sim on loopback, the Windows clients'"'"'\n'
  printf ' their start under Wine)\n\n'
  printf 'Targets (clean link: best times; lossy links: medians):\n%s\n' "$verdicts"
}

# row_verdicts LINK LOSS JITTER STACK CLIENTS...: the targets of a row whose
# clients ran, on STACK. Clean link: the program at most 0.72 of the
# sequential client's time and 1.10 of the early one's; the exe under Wine
# at most 0.80 of the native sequential client's and 1.10 of raw-sync.exe
# connecting early. At 1% loss: the program (and the exe) at most 0.85 of
# the sequential client's median. At 3% loss on Linux's stack: at most 0.5 s
# of device time held per sync. On clean, 1% and 3% links, with or without
# jitter, for the program and the exe: the rows exact in every sync that
# went through and none failed, no request twice, no 5 s hold, no connection
# that waited more than 1.5 s on its handshake (where it writes trace
# lines), and on lwIP at most 0.3 s of device time held in any sync while a
# request waited behind it.
row_verdicts() {
  local link=$1 loss=$2 jitter=$3 stack=$4 c key
  shift 4
  local row=" $* " on="$link, $stack"
  # ran CLIENT...: whether all of them ran in this row.
  ran() {
    local r
    for r in "$@"; do [[ $row == *" $r "* ]] || return 1; done
  }
  if [ "$loss" = 0 ] && [ "$jitter" = 0 ]; then
    if ran program sequential; then
      ratio_verdict "$on: program / raw sequential" "${best[$stack:program]:-}" \
        "${best[$stack:sequential]:-}" 0.72
    fi
    if ran program early; then
      ratio_verdict "$on: program / raw early" "${best[$stack:program]:-}" \
        "${best[$stack:early]:-}" 1.10
    fi
    if ran exe sequential; then
      ratio_verdict "$on: exe / raw sequential (native)" "${best[$stack:exe]:-}" \
        "${best[$stack:sequential]:-}" 0.80
    fi
    if ran exe raw.exe-early; then
      ratio_verdict "$on: exe / raw.exe early" "${best[$stack:exe]:-}" \
        "${best[$stack:raw.exe-early]:-}" 1.10
    fi
    if ran raw.exe-early raw.exe-sequential; then
      ratio_verdict "$on: raw.exe early / raw.exe sequential" "${best[$stack:raw.exe-early]:-}" \
        "${best[$stack:raw.exe-sequential]:-}" ""
    fi
  elif [ "$loss" = 1 ]; then
    for c in program exe; do
      ran "$c" sequential && [ -n "${medians[$stack:$c]:-}" ] || continue
      ratio_verdict "$on: $c / raw sequential (medians)" "${medians[$stack:$c]}" \
        "${medians[$stack:sequential]:-}" 0.85
    done
  elif [ "$loss" = 3 ] && [ "$stack" = linux ]; then
    for c in program exe; do
      ran "$c" && [ -n "${medians[$stack:$c]:-}" ] || continue
      verdict "$on: $c, at most 500 ms held in any sync" \
        "$([ "${held_worst[$stack:$c]:-0}" -le 500000 ] && echo 1)"
    done
  fi
  case $loss in 0 | 1 | 3) ;; *) return ;; esac
  for c in program exe; do
    ran "$c" || continue
    key=$stack:$c
    verdict "$on: $c, every book with its position, no sync failed" \
      "$([ "${fails[$key]:-0}" -eq 0 ] && [ "${inexacts[$key]:-0}" -eq 0 ] && echo 1)"
    [ -n "${medians[$key]:-}" ] || continue
    verdict "$on: $c, no request twice" "$([ "${dups[$key]:-0}" -eq 0 ] && echo 1)"
    verdict "$on: $c, no 5 s hold" "$([ "${dropped_sum[$key]:-0}" -eq 0 ] && echo 1)"
    if [ "${traced_in[$key]:-0}" = 1 ]; then
      verdict "$on: $c, no handshake waited on over 1.5 s (longest ${hs_worst[$key]:-0} ms)" \
        "$([ "${hs_worst[$key]:-0}" -le 1500 ] && echo 1)"
    else
      verdicts="$verdicts$(printf '%-78s %s' "$on: $c, no handshake waited on over 1.5 s" \
        "(no trace lines)")
"
    fi
    if [ "$stack" = lwip ]; then
      verdict "$on: $c, at most 300 ms held while a request waited, in any sync" \
        "$([ "${asked_worst[$key]:-0}" -le 300000 ] && echo 1)"
    fi
  done
}

# ratio_verdict TEXT A B LIMIT: the ratio A / B against LIMIT ("" for none).
ratio_verdict() {
  local text ratio met
  if [ -z "$2" ] || [ -z "$3" ]; then
    verdict "$1: no sync succeeded" 0
    return
  fi
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.3f", a / b }')
  if [ -z "$4" ]; then
    verdicts="$verdicts$(printf '%-78s %s' "$1: $ratio" "(no target)")
"
    return
  fi
  met=$(awk -v r="$ratio" -v l="$4" 'BEGIN { print (r <= l ? 1 : 0) }')
  text=$(printf '%s: %s, at most %s' "$1" "$ratio" "$4")
  verdict "$text" "$met"
}

grid_part() {
  local r w stack
  line_prepare
  printf 'Sync of %d books through a delay line, x4-sim as the X4: best wall time of %d\n' \
    "$books" "$repeat"
  printf 'runs each, taken in turns, and the connections the device took in that run\n\n'
  printf '%-5s %4s %5s %7s %9s %9s %9s %8s %8s %8s %13s\n' stack rtt work seen program \
    sequential early "p/seq" "p/early" "e/seq" "connections"
  for stack in $stacks; do
    for r in 0 2 5 10; do
      for w in 0 5 15; do
        seen_ms=()
        line_row "$r" "$w" 0 0 0 "$repeat" "$stack" program sequential early
        awk -v stack="$stack" -v r="$r" -v w="$w" -v seen="${seen_ms[$stack]}" \
          -v p="${best[$stack:program]}" -v s="${best[$stack:sequential]}" \
          -v e="${best[$stack:early]}" -v cp="${opened_in[$stack:program]}" \
          -v cs="${opened_in[$stack:sequential]}" -v ce="${opened_in[$stack:early]}" 'BEGIN {
            printf "%-5s %4d %5d %7.2f %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f %13s\n", stack, r, w,
              seen, p / 1000, s / 1000, e / 1000, p / s, p / e, e / s, cp "/" cs "/" ce
          }'
      done
    done
  done
  printf '(stack: what x4-sim serves on; rtt: the round trip in ms; work: the device'"'"'s\n'
  printf ' work per request in ms; seen: the median time a refused connection took;\n'
  printf ' times in ms; p: the program, seq and e: raw-sync connecting late and early;\n'
  printf ' connections: program/sequential/early; all sent the device the same bytes,\n'
  printf ' %d requests each)\n' "$device_requests"
}

# dup_check: fails the benchmark when any client sent a request twice, or
# the program (natively or under Wine) failed a sync on Linux's stack (on
# lwIP a failed sync is judged, not fatal).
dup_check() {
  if [ -n "$duplicates" ]; then
    echo "sync_bench: requests were sent twice (stack:client:count):$duplicates" >&2
    exit 1
  fi
  if [ -n "$failures" ]; then
    echo "sync_bench: syncs failed on lossy links:$failures" >&2
    exit 1
  fi
}
# ---- A long sync ----

# long_part: one sync of `long_books` books (folders named as the device
# names them: epub_ and 10 digits, 96 bytes of folder entries each) against
# x4-sim with the SD card's cost at `sd_kb` KB/s and 20 ms of other work per
# request, on loopback. The program writes its trace lines; every line it
# writes is stamped as it arrives, and each estimate of the time left at
# 10%, 50% and 90% of the books is set against the time that really
# remained, up to its "Found N book(s) with stats" line, which comes once
# the last book is read. Beside it, the pace so far: what a book has taken
# on average since "X4 status: ok", times the books left.
long_part() {
  local long_device=$work_dir/x4-long x4 x4_pid varnel varnel_pid rc=0 t0 t1
  make_device "$long_device" "$long_books" 'epub_%010d'
  start x4-sim --root "$long_device" --sd-kb-per-s "$sd_kb" --delay-ms 20
  x4=$url
  x4_pid=$pid
  start varnel-sim
  varnel=$url
  varnel_pid=$pid
  t0=${EPOCHREALTIME/[.,]/}
  VARNEL_XTEINK_SYNC_TRACE=1 "$program" --varnel "$varnel" --host "$x4" --no-pause </dev/null 2>&1 |
    while IFS= read -r l; do printf '%s %s\n' "${EPOCHREALTIME/[.,]/}" "$l"; done \
      >"$work_dir/long.out" || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  stop "$x4_pid"
  stop "$varnel_pid"
  if [ "$rc" -ne 0 ] || ! grep -q " Synced $long_books book(s)" "$work_dir/long.out"; then
    echo "sync_bench: the long sync failed (exit code $rc):" >&2
    grep -v ' trace: ' "$work_dir/long.out" >&2
    exit 1
  fi
  printf 'Long sync of %d books on the device'"'"'s per-file cost: x4-sim --sd-kb-per-s %d\n' \
    "$long_books" "$sd_kb"
  printf '(each download scans /.crosspoint up to its folder, twice), 20 ms of other work\n'
  printf 'per request, on loopback\n\n'
  awk -v books="$long_books" -v wall="$((t1 - t0))" '
    $2 == "X4" && $3 == "status:" { start = $1 }
    $2 == "Found" { end = $1 }
    $2 == "trace:" && $3 == "time-left" {
      split($4, d, "="); split($6, l, "=")
      for (k = 1; k <= 3; k++) {
        if (!(k in at) && d[2] >= int(books * share[k] / 100)) {
          at[k] = $1; done[k] = d[2]; told[k] = l[2] * 1000
        }
      }
    }
    BEGIN { share[1] = 10; share[2] = 50; share[3] = 90 }
    END {
      printf "%-4s %6s %8s %9s %9s %7s %9s %7s\n", "at", "books", "time s", "told s",
        "left s", "off", "pace s", "off"
      for (k = 1; k <= 3; k++) {
        if (!(k in at)) { printf "%-4s no estimate\n", share[k] "%"; continue }
        left = end - at[k]
        pace = (at[k] - start) / done[k] * (books - done[k])
        printf "%-4s %6d %8.1f %9.1f %9.1f %+6.1f%% %9.1f %+6.1f%%\n", share[k] "%", done[k],
          (at[k] - start) / 1e6, told[k] / 1e6, left / 1e6, (told[k] / left - 1) * 100,
          pace / 1e6, (pace / left - 1) * 100
      }
      printf "(time: since \"X4 status: ok\"; told: the time left the program worked out;\n"
      printf " left: the time the rest of the books really took; pace: the time per book so\n"
      printf " far times the books left, for comparison; the books were read in %.1f s, the\n", (end - start) / 1e6
      printf " whole sync took %.1f s)\n\n", wall / 1e6
    }' "$work_dir/long.out"
}

# ---- The program's own cost ----

refused_part() {
  # varnel-sim knows no /api/status: the device's check fails at once with
  # its 404, which, being an answer, starts no search of the network (a
  # refused connection would: 1.5 s of broadcasts).
  local sim_pid
  start varnel-sim --port 0
  sim_pid=$pid
  local answering=$url
  "$program" --varnel http://127.0.0.1:9 --host "$answering" --no-pause </dev/null \
    >"$work_dir/refused.out" 2>&1 || true
  if ! grep -q "^Cannot reach X4: HTTP 404" "$work_dir/refused.out"; then
    echo "sync_bench: the run against a device answering 404 did not fail as expected:" >&2
    cat "$work_dir/refused.out" >&2
    exit 1
  fi
  : >"$work_dir/walls"
  times >"$work_dir/cpu0"
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/[.,]/}
    "$program" --varnel http://127.0.0.1:9 --host "$answering" --no-pause </dev/null \
      >/dev/null 2>&1 || true
    t1=${EPOCHREALTIME/[.,]/}
    echo $((t1 - t0)) >>"$work_dir/walls"
  done
  times >"$work_dir/cpu1"
  cpu_used_us=$(($(cpu_us "$work_dir/cpu1") - $(cpu_us "$work_dir/cpu0")))
  sort -n "$work_dir/walls" | awk -v runs="$runs" -v cpu="$cpu_used_us" '{ t[NR] = $1 } END {
    median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "Start to exit, the device check failing at once (%d runs): best %.1f ms, median %.1f ms, CPU %.1f ms a run\n",
      runs, t[1] / 1000, median / 1000, cpu / runs / 1000
  }'
  stop "$sim_pid"
}

if [ "${VXS_PRIVATE_NETWORK:-}" = 1 ]; then
  line_ok=1
else
  line_ok=0
  why="no private network namespace could be made here"
fi

if [ "$long_only" = 1 ]; then
  long_part
  exit 0
fi
if [ "$grid" = 1 ]; then
  if [ "$line_ok" = 0 ]; then
    echo "sync_bench: $why, so there is no delay line for --grid" >&2
    exit 1
  fi
  grid_part
  dup_check
  exit 0
fi
if [ "$line_only" = 1 ] && [ "$line_ok" = 0 ]; then
  echo "sync_bench: $why, so there is no delay line for --line-only" >&2
  exit 1
fi
[ "$line_only" = 1 ] || loopback_part
if [ "$line_ok" = 1 ]; then
  line_part
else
  printf 'No delay line: %s.\n\n' "$why"
fi
[ "$line_only" = 1 ] || long_part
[ "$line_only" = 1 ] || refused_part
dup_check
