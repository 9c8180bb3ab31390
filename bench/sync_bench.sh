#!/usr/bin/env bash
# Benchmark of one sync against the simulators on loopback. It serves a
# device folder of N books with x4-sim, made as slow as the device on Wi-Fi
# (a delay per request and one per new connection), runs the real program
# against it and varnel-sim (same delays), and compares the wall time with
# the floor: the sum of the delays that no client can avoid. That is done for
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
# Each model is run several times, and the best wall time counts, since other
# work on the machine only ever adds to it. Last it times the program's own
# cost: a run against a device that refuses at once.
#
# Usage: bench/sync_bench.sh [--books N] [--delay-ms D] [--connect-delay-ms C]
#                            [--repeat K] [--runs R] [BUILD_DIR]
#   --repeat K  syncs per model (default 3)   --runs R  refused runs (default 20)
# BUILD_DIR (default build-bench) holds varnel-xteink-sync, x4-sim and
# varnel-sim; build it first (make bench does both).
set -euo pipefail

books=200
delay=5
connect_delay=5
repeat=3
runs=20
build="build-bench"

# usage CODE: prints the usage lines above and exits with CODE.
usage() {
  sed -n '/^# Usage:/,/^# varnel-sim;/s/^# \{0,1\}//p' "$0" >&2
  exit "$1"
}

while [ $# -gt 0 ]; do
  case $1 in
    --books) books=${2:?}; shift 2 ;;
    --delay-ms) delay=${2:?}; shift 2 ;;
    --connect-delay-ms) connect_delay=${2:?}; shift 2 ;;
    --repeat) repeat=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) echo "sync_bench: unknown option $1" >&2; usage 2 ;;
    *) build=$1; shift ;;
  esac
done
for n in "$books" "$delay" "$connect_delay" "$repeat" "$runs"; do
  case $n in '' | *[!0-9]*) echo "sync_bench: not a count: $n" >&2; exit 2 ;; esac
done
if [ "$repeat" -eq 0 ] || [ "$runs" -eq 0 ]; then
  echo "sync_bench: --repeat and --runs must be at least 1" >&2
  exit 2
fi

# GNU time reports the peak resident memory; install it when missing.
"$(dirname "$0")/../scripts/install-packages.sh" time

for exe in varnel-xteink-sync x4-sim varnel-sim; do
  if [ ! -x "$build/$exe" ]; then
    echo "sync_bench: $build/$exe is missing; build it first (make bench)" >&2
    exit 1
  fi
done
program=$build/varnel-xteink-sync

work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# le32 VALUE: the printf escapes of VALUE as 4 little-endian bytes.
le32() {
  local v=$1
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) \
    $((v >> 16 & 255)) $((v >> 24 & 255))
}

# Every book has valid stats and a position, so each costs two downloads.
device=$work/x4
mkdir -p "$device/.crosspoint"
for ((i = 1; i <= books; i++)); do
  dir=$(printf '%s/.crosspoint/epub_%05d' "$device" "$i")
  mkdir "$dir"
  # shellcheck disable=SC2059
  printf "TIME\\x01\\x00\\x00\\x00$(le32 $((i * 61)))$(le32 $((i % 17 + 1)))" \
    >"$dir/reading_stats.bin"
  # shellcheck disable=SC2059
  printf "\\x$(printf %02x $((i % 30)))\\x00\\x$(printf %02x $((i % 200)))\\x00" \
    >"$dir/progress.bin"
done

# start NAME ARGS...: starts simulator NAME in the background, sets `url` from
# the line it prints once it listens and `pid` to its process.
start() {
  local name=$1 tries=0
  shift
  : >"$work/$name.out"
  "$build/$name" "$@" >>"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids="$pids $pid"
  url=""
  while :; do
    url=$(sed -n '1s/^.* listening on \(http:\/\/[^ ]*\)$/\1/p' "$work/$name.out")
    [ -n "$url" ] && return
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "sync_bench: $name did not start" >&2
      cat "$work/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# stop PID: ends a simulator and waits for it.
stop() {
  kill -TERM "$1"
  wait "$1" 2>/dev/null || true
  pids=${pids/ $1/}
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

# The requests every sync must make: status, listing, two downloads a book,
# and the upload.
device_requests=$((2 + 2 * books))

printf 'Sync of %d books; %d ms per request, %d ms per new connection\n\n' \
  "$books" "$delay" "$connect_delay"
printf '%-11s %9s %9s %11s %9s %7s %7s %9s\n' model "wall ms" requests connections \
  "floor ms" ratio "CPU ms" "peak RSS"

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

  times >"$work/cpu0"
  t0=${EPOCHREALTIME/[.,]/}
  /usr/bin/time -f %M -o "$work/rss" "$program" --varnel "$varnel" --host "$x4" --no-pause \
    </dev/null >"$work/sync.out" 2>&1 || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  times >"$work/cpu1"
  stop "$x4_pid"
  stop "$varnel_pid"
  if [ "$rc" -ne 0 ] || ! grep -q "^Synced $books book(s)" "$work/sync.out"; then
    echo "sync_bench: the sync against the $model model failed (exit code $rc):" >&2
    cat "$work/sync.out" >&2
    exit 1
  fi
  wall_us=$((t1 - t0))
  cpu_used_us=$(($(cpu_us "$work/cpu1") - $(cpu_us "$work/cpu0")))
  rss_kb=$(tail -n 1 "$work/rss")
  # "x4-sim: N requests, M connections", written when it stops.
  made="" opened=""
  read -r made opened < <(sed -n \
    's/^x4-sim: \([0-9]*\) requests, \([0-9]*\) connections$/\1 \2/p' "$work/x4-sim.err") || true
  if [ -z "$opened" ]; then
    echo "sync_bench: x4-sim did not report its counts:" >&2
    cat "$work/x4-sim.err" >&2
    exit 1
  fi
}

# bench_model MODEL: the best of `repeat` syncs against MODEL, as a line of
# the table.
bench_model() {
  local model=$1 best_us=0 best_cpu_us=0 peak_kb=0 k
  for ((k = 0; k < repeat; k++)); do
    sync_once "$model"
    if [ "$best_us" -eq 0 ] || [ "$wall_us" -lt "$best_us" ]; then
      best_us=$wall_us
      best_cpu_us=$cpu_used_us
    fi
    if [ "$rss_kb" -gt "$peak_kb" ]; then peak_kb=$rss_kb; fi
  done
  # Each connection costs its delay once; with keep-alive one serves the
  # device's requests and another the upload.
  local needed_connections=$((device_requests + 1))
  case $model in ka-*) needed_connections=2 ;; esac
  local floor_us=$(((device_requests + 1) * delay * 1000 + needed_connections * connect_delay * 1000))
  awk -v model="$model" -v wall="$best_us" -v floor="$floor_us" -v rss="$peak_kb" \
    -v cpu="$best_cpu_us" \
    -v req="$((made + 1))" -v con="$((opened + 1))" -v needreq="$((device_requests + 1))" \
    -v needcon="$needed_connections" 'BEGIN {
      printf "%-11s %9.1f %9s %11s %9.1f %7.3f %7.1f %6.1f MB\n", model, wall / 1000,
        req "/" needreq, con "/" needcon, floor / 1000, (floor > 0 ? wall / floor : 0),
        cpu / 1000, rss / 1024
    }'
}

bench_model x4
bench_model x4-older
bench_model ka-nodelay
bench_model ka-nagle
printf '(best wall time of %d syncs each; requests and connections: made/needed,\n' "$repeat"
printf ' the upload included)\n\n'

# The program's own cost from start to exit: nothing listens on port 9, so
# the device refuses at once.
"$program" --varnel http://127.0.0.1:9 --host http://127.0.0.1:9 --no-pause </dev/null \
  >"$work/refused.out" 2>&1 || true
if ! grep -q "^Cannot reach X4" "$work/refused.out"; then
  echo "sync_bench: the run against a refusing device did not fail as expected:" >&2
  cat "$work/refused.out" >&2
  exit 1
fi
: >"$work/walls"
times >"$work/cpu0"
for ((i = 0; i < runs; i++)); do
  t0=${EPOCHREALTIME/[.,]/}
  "$program" --varnel http://127.0.0.1:9 --host http://127.0.0.1:9 --no-pause </dev/null \
    >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME/[.,]/}
  echo $((t1 - t0)) >>"$work/walls"
done
times >"$work/cpu1"
cpu_used_us=$(($(cpu_us "$work/cpu1") - $(cpu_us "$work/cpu0")))
sort -n "$work/walls" | awk -v runs="$runs" -v cpu="$cpu_used_us" '{ t[NR] = $1 } END {
  median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
  printf "Start to exit, device refusing (%d runs): best %.1f ms, median %.1f ms, CPU %.1f ms a run\n",
    runs, t[1] / 1000, median / 1000, cpu / runs / 1000
}'
