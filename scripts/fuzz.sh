#!/bin/sh
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ and runs each one for a
# bounded time on a scratch copy of its seed corpus, so the corpus in the
# repository never grows. Prints, per target, the executions done and whether
# it found anything; exits non-zero when any target crashed, leaked, tripped a
# sanitizer or timed out on an input. Inputs that broke a target are kept in
# build-fuzz/findings/<target>/.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# Environment: FUZZ_BUILD (build directory, default build-fuzz), CURL_PREFIX
# (the static libcurl that every build links, default .deps/linux-curl; built
# by scripts/build-linux-curl.sh when missing).
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-build-fuzz}
targets="fuzz_reader fuzz_config fuzz_listing fuzz_answer fuzz_stats fuzz_flags fuzz_encoder"
started=$(date +%s)

# Tools: clang with libc++ and libFuzzer, and what the program's modules need:
# the program's own libcurl among them.
scripts/install-packages.sh cmake make clang-16 libc++-16-dev libc++abi-16-dev \
  libfuzzer-16-dev libclang-rt-16-dev nlohmann-json3-dev libssl-dev zlib1g-dev
curl=${CURL_PREFIX:-.deps/linux-curl}
scripts/build-linux-curl.sh "$curl"
curl=$(cd "$curl" && pwd)

if ! grep -qsx "VXS_CURL_PREFIX:PATH=$curl" "$build/CMakeCache.txt"; then
  CXX=clang++-16 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVXS_CURL_PREFIX:PATH="$curl"
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

failed=0
printf '%-14s %14s  %s\n' target executions result
for t in $targets; do
  work="$scratch/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$t"/* "$work/corpus/"
  rc=0
  # An input that takes 10 s is a hang for any of these targets.
  "$build/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  if [ -z "$execs" ]; then
    execs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$work/log" | tail -n 1)
  fi
  found=$(find "$work/artifacts" -type f | wc -l)
  if [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]; then
    printf '%-14s %14s  %s\n' "$t" "${execs:-?}" "nothing found"
    continue
  fi

  failed=1
  keep="$build/findings/$t"
  mkdir -p "$keep"
  [ "$found" -gt 0 ] && cp "$work/artifacts"/* "$keep/"
  cp "$work/log" "$keep/log.txt"
  printf '%-14s %14s  %s\n' "$t" "${execs:-?}" "FOUND A FAULT (exit $rc); inputs and log in $keep/"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)' "$work/log" | head -n 5 | sed 's/^/    /'
done

echo "total time: $(( $(date +%s) - started )) s"
exit "$failed"
