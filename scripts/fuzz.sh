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
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="$build/corpus/${name#fuzz_}"
  mkdir -p "$work"
  echo "== $name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/artifacts/${name}-" "$work" $( [ -d "$corpus" ] && echo "$corpus" ) \
      >"$build/$name.log" 2>&1; then
    echo "$name found a failure:"; tail -40 "$build/$name.log"; status=1
  fi
done
exit $status
