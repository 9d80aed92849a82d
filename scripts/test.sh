#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs each fuzz target
# for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure
# The shared containers' 8-thread stress tests under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_TSAN=ON -DVELTRANE_APP=OFF >/dev/null
tsan_tests=(unit_xsync_test unit_lru_test unit_arc_test unit_singleflight_test)
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  bin=$(find build-tsan/core -name "$t" -type f | head -n 1)
  TSAN_OPTIONS="halt_on_error=1" "$bin" --gtest_filter='*Stress*'
done
./scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
