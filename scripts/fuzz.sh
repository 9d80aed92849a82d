#!/usr/bin/env bash
# Runs each libFuzzer target for the given number of seconds (default 60) on
# its seed corpus. FUZZ_BUILD names a build directory that already holds the
# targets (scripts/test.sh passes its own); otherwise they are built here
# with clang in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
# Per input. Every seed runs well under a second even in the sanitizer
# build, so an input that keeps a parser busy for seconds fails the run
# (CI's runs are a few seconds long: a longer limit would let it pass).
per_input="${FUZZ_TIMEOUT:-2}"
build="${FUZZ_BUILD:-}"
if [ -z "$build" ]; then
  build=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRANE_FUZZ=ON -DVELTRANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target fuzz_all
fi
mkdir -p fuzz/artifacts
# Targets run side by side, one per core (at most 8: each may hold up to
# its RSS limit), so CI's short runs cost seconds × targets / cores.
jobs="${FUZZ_JOBS:-$(nproc)}"
[ "$jobs" -gt 8 ] && jobs=8
[ "$jobs" -lt 1 ] && jobs=1
run_one() {
  local bin=$1 name corpus work
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="$build/corpus/${name#fuzz_}"
  mkdir -p "$work"
  if "$bin" -max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/artifacts/${name}-" "$work" $( [ -d "$corpus" ] && echo "$corpus" ) \
      >"$build/$name.log" 2>&1; then
    echo "== $name (${seconds}s): clean"
  else
    # One write, so parallel targets' lines do not interleave with it.
    printf '%s found a failure:\n%s\n' "$name" "$(tail -40 "$build/$name.log")"
    return 1
  fi
}
status=0
running=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
