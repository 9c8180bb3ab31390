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
# network namespace, joined by delay-line (a TUN device in each and a fixed
# delay each way, as a Wi-Fi round trip), and x4-sim serves as the X4 on the
# device's address, port 80, with a delay per request as the device's work
# and none per connection. Three clients sync the same books in turn: the
# program (varnel-sim takes its upload on the computer's loopback, without
# delays), raw-sync connecting for each request once the one before is done,
# and raw-sync connecting for the next request right after sending one. The
# delay line records what each client sent the device, and the three must
# have sent the same bytes. It prints their wall times, the requests and the
# connections the device took, and the program's ratios to the two others
# against the targets (at most 0.72 of the sequential client's time, at most
# 1.10 of the early one's). --grid runs that comparison alone over round
# trips of 0, 2, 5 and 10 ms by device work of 0, 5 and 15 ms.
#
# Every time is the best of several runs, since other work on the machine
# only ever adds to it. Last it times the program's own cost: a run against a
# device that refuses at once. The whole benchmark runs inside a private
# network namespace (scripts/in-private-network.sh); where none can be made,
# the loopback part runs outside one and the delay line is left out.
#
# Usage: bench/sync_bench.sh [--books N] [--delay-ms D] [--connect-delay-ms C]
#                            [--rtt-ms R] [--work-ms W] [--grid]
#                            [--repeat K] [--runs R] [BUILD_DIR]
#   --books N   books on the made-up device (default 200)
#   --delay-ms D, --connect-delay-ms C  the loopback part's delays (5, 5)
#   --rtt-ms R, --work-ms W  the delay line's round trip and the device's work
#                            per request (5, 5)
#   --grid      only the delay-line comparison, over the grid of round trips
#               and device work
#   --repeat K  runs per model or client (default 3)
#   --runs R    refused runs (default 20)
# BUILD_DIR (default build-bench) holds varnel-xteink-sync, x4-sim,
# varnel-sim, raw-sync and delay-line; build it first (make bench does both).
set -euo pipefail

books=200
delay=5
connect_delay=5
rtt=5
work=5
grid=0
repeat=3
runs=20
build="build-bench"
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
    --repeat) repeat=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) echo "sync_bench: unknown option $1" >&2; usage 2 ;;
    *) build=$1; shift ;;
  esac
done
for n in "$books" "$delay" "$connect_delay" "$rtt" "$work" "$repeat" "$runs"; do
  case $n in '' | *[!0-9]*) echo "sync_bench: not a count: $n" >&2; exit 2 ;; esac
done
if [ "$repeat" -eq 0 ] || [ "$runs" -eq 0 ]; then
  echo "sync_bench: --repeat and --runs must be at least 1" >&2
  exit 2
fi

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

# Every book has valid stats and a position, so each costs two downloads.
device=$work_dir/x4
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
  kill -TERM "$1"
  wait "$1" 2>/dev/null || true
  pids=${pids/ $1/}
}

# x4_counts: sets `made` (requests) and `opened` (connections) from what
# x4-sim wrote when it stopped: "x4-sim: N requests, M connections".
x4_counts() {
  made="" opened=""
  read -r made opened < <(sed -n \
    's/^x4-sim: \([0-9]*\) requests, \([0-9]*\) connections$/\1 \2/p' "$work_dir/x4-sim.err") || true
  if [ -z "$opened" ]; then
    echo "sync_bench: x4-sim did not report its counts:" >&2
    cat "$work_dir/x4-sim.err" >&2
    exit 1
  fi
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
holder=""
line_varnel=""

# line_prepare: the device's namespace, held by a process, and varnel-sim on
# the computer's loopback, without delays.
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
  start varnel-sim
  line_varnel=$url
}

# line_up RTT_MS: a delay line with that round trip; sets line_pid and
# seen_ms, the median time a connection to a port where nothing listens on
# the device took to be refused (one round trip).
line_up() {
  start delay-line --device-netns "/proc/$holder/ns/net" --delay-us $(($1 * 500)) \
    --computer "$computer_address" --device "$device_address" --record "$work_dir/sent"
  line_pid=$pid
  "$build/raw-sync" --host "$device_address" --port 9 --rtt 20 >"$work_dir/rtt.out"
  seen_ms=$(sed -n 's/^.* median \([0-9.]*\) ms.*$/\1/p' "$work_dir/rtt.out")
}

# line_once CLIENT WORK_MS: one sync by CLIENT (program, sequential or early)
# through the delay line against x4-sim with that work per request; sets
# wall_us, made and opened. What the client sent the device must be what the
# program sent in the first run.
line_once() {
  local client=$1 x4_pid rc=0 t0 t1 expect
  launch="nsenter --net=/proc/$holder/ns/net"
  start x4-sim --root "$device" --address "$device_address" --port 80 --delay-ms "$2"
  launch=""
  x4_pid=$pid
  : >"$work_dir/sent"
  if [ "$client" = program ]; then
    expect="^Synced $books book(s)"
    t0=${EPOCHREALTIME/[.,]/}
    env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY \
      "$program" --varnel "$line_varnel" --host "$device_address" --no-pause \
      </dev/null >"$work_dir/line.out" 2>&1 || rc=$?
    t1=${EPOCHREALTIME/[.,]/}
  else
    expect="^raw-sync: $device_requests requests, "
    t0=${EPOCHREALTIME/[.,]/}
    "$build/raw-sync" --host "$device_address" --mode "$client" \
      </dev/null >"$work_dir/line.out" 2>&1 || rc=$?
    t1=${EPOCHREALTIME/[.,]/}
  fi
  stop "$x4_pid"
  if [ "$rc" -ne 0 ] || ! grep -q "$expect" "$work_dir/line.out"; then
    echo "sync_bench: the $client client failed through the delay line (exit code $rc):" >&2
    cat "$work_dir/line.out" >&2
    exit 1
  fi
  wall_us=$((t1 - t0))
  x4_counts
  if [ "$(grep -c '^GET ' "$work_dir/sent" || true)" -ne "$device_requests" ]; then
    echo "sync_bench: the delay line did not record the $client client's $device_requests requests" >&2
    exit 1
  fi
  if [ ! -s "$work_dir/sent.program" ]; then
    cp "$work_dir/sent" "$work_dir/sent.program"
  elif ! cmp -s "$work_dir/sent" "$work_dir/sent.program"; then
    echo "sync_bench: the $client client sent the device other bytes than the program did:" >&2
    cmp "$work_dir/sent" "$work_dir/sent.program" >&2 || true
    exit 1
  fi
}

# line_cell RTT_MS WORK_MS: the three clients, `repeat` times in turns; sets
# best[CLIENT] to each one's best wall time (us), and opened[CLIENT] and
# made[CLIENT] to the connections and requests the device counted in that run.
declare -A best opened_in made_in
line_cell() {
  local client k
  line_up "$1"
  best=() opened_in=() made_in=()
  for ((k = 0; k < repeat; k++)); do
    for client in program sequential early; do
      line_once "$client" "$2"
      if [ -z "${best[$client]:-}" ] || [ "$wall_us" -lt "${best[$client]}" ]; then
        best[$client]=$wall_us
        opened_in[$client]=$opened
        made_in[$client]=$made
      fi
    done
  done
  stop "$line_pid"
}

line_part() {
  line_prepare
  line_cell "$rtt" "$work"
  printf 'Sync of %d books through a delay line: a round trip of %d ms (%s ms each way;\n' \
    "$books" "$rtt" "$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')"
  printf 'a refused connection took %s ms), %d ms of device work per request, x4-sim as the X4\n\n' \
    "$seen_ms" "$work"
  printf '%-15s %9s %9s %11s\n' client "wall ms" requests connections
  local client name
  for client in program sequential early; do
    case $client in
      program) name=program ;;
      *) name="raw $client" ;;
    esac
    awk -v name="$name" -v t="${best[$client]}" -v req="${made_in[$client]}/$device_requests" \
      -v con="${opened_in[$client]}" 'BEGIN { printf "%-15s %9.1f %9s %11s\n", name, t / 1000, req, con }'
  done
  printf '(best wall time of %d runs each, taken in turns; requests: made/needed and\n' "$repeat"
  printf ' connections, as the device counted them; the three sent the device the same\n'
  printf ' bytes; the program'"'"'s time includes its upload to varnel-sim on loopback,\n'
  printf ' without delays, which the raw clients do not make)\n'
  awk -v p="${best[program]}" -v s="${best[sequential]}" -v e="${best[early]}" 'BEGIN {
    printf "program / raw sequential  %6.3f  target at most 0.72: %s\n", p / s, (p <= 0.72 * s ? "met" : "missed")
    printf "program / raw early       %6.3f  target at most 1.10: %s\n", p / e, (p <= 1.10 * e ? "met" : "missed")
  }'
  echo
}

grid_part() {
  local r w
  line_prepare
  printf 'Sync of %d books through a delay line, x4-sim as the X4: best wall time of %d\n' \
    "$books" "$repeat"
  printf 'runs each, taken in turns, and the connections the device took in that run\n\n'
  printf '%4s %5s %7s %9s %9s %9s %8s %8s %8s %13s\n' rtt work seen program sequential early \
    "p/seq" "p/early" "e/seq" "connections"
  for r in 0 2 5 10; do
    for w in 0 5 15; do
      line_cell "$r" "$w"
      awk -v r="$r" -v w="$w" -v seen="$seen_ms" -v p="${best[program]}" \
        -v s="${best[sequential]}" -v e="${best[early]}" -v cp="${opened_in[program]}" \
        -v cs="${opened_in[sequential]}" -v ce="${opened_in[early]}" 'BEGIN {
          printf "%4d %5d %7.2f %9.1f %9.1f %9.1f %8.3f %8.3f %8.3f %13s\n", r, w, seen,
            p / 1000, s / 1000, e / 1000, p / s, p / e, e / s, cp "/" cs "/" ce
        }'
    done
  done
  printf '(rtt: the round trip in ms; work: the device'"'"'s work per request in ms; seen: the\n'
  printf ' median time a refused connection took; times in ms; p: the program, seq and e:\n'
  printf ' raw-sync connecting late and early; connections: program/sequential/early;\n'
  printf ' all sent the device the same bytes, %d requests each)\n' "$device_requests"
}

# ---- The program's own cost ----

refused_part() {
  # Nothing listens on port 9, so the device refuses at once.
  "$program" --varnel http://127.0.0.1:9 --host http://127.0.0.1:9 --no-pause </dev/null \
    >"$work_dir/refused.out" 2>&1 || true
  if ! grep -q "^Cannot reach X4" "$work_dir/refused.out"; then
    echo "sync_bench: the run against a refusing device did not fail as expected:" >&2
    cat "$work_dir/refused.out" >&2
    exit 1
  fi
  : >"$work_dir/walls"
  times >"$work_dir/cpu0"
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/[.,]/}
    "$program" --varnel http://127.0.0.1:9 --host http://127.0.0.1:9 --no-pause </dev/null \
      >/dev/null 2>&1 || true
    t1=${EPOCHREALTIME/[.,]/}
    echo $((t1 - t0)) >>"$work_dir/walls"
  done
  times >"$work_dir/cpu1"
  cpu_used_us=$(($(cpu_us "$work_dir/cpu1") - $(cpu_us "$work_dir/cpu0")))
  sort -n "$work_dir/walls" | awk -v runs="$runs" -v cpu="$cpu_used_us" '{ t[NR] = $1 } END {
    median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "Start to exit, device refusing (%d runs): best %.1f ms, median %.1f ms, CPU %.1f ms a run\n",
      runs, t[1] / 1000, median / 1000, cpu / runs / 1000
  }'
}

if [ "${VXS_PRIVATE_NETWORK:-}" = 1 ]; then
  line_ok=1
else
  line_ok=0
  why="no private network namespace could be made here"
fi

if [ "$grid" = 1 ]; then
  if [ "$line_ok" = 0 ]; then
    echo "sync_bench: $why, so there is no delay line for --grid" >&2
    exit 1
  fi
  grid_part
  exit 0
fi
loopback_part
if [ "$line_ok" = 1 ]; then
  line_part
else
  printf 'No delay line: %s.\n\n' "$why"
fi
refused_part
