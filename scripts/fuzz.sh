#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for the given
# number of seconds (default 60) on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRANE_FUZZ=ON -DVELTRANE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all
mkdir -p fuzz/artifacts
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work"
  echo "== $name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/artifacts/${name}-" "$work" $( [ -d "$corpus" ] && echo "$corpus" ) \
      >"build-fuzz/$name.log" 2>&1; then
    echo "$name found a failure:"; tail -40 "build-fuzz/$name.log"; status=1
  fi
done
exit $status
