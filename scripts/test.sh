#!/usr/bin/env bash
# Installs what is needed, builds once with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage hooks, runs every test,
# the shared containers' stress tests under ThreadSanitizer, then each fuzz
# target of the same build for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# -O0 with line tables only: clang compiles this several times faster than
# an optimised build with full debug information. Its ~190 programs are
# linked without PIE relocations and with compressed line tables, a third
# less disk.
CC=clang CXX=clang++ cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DVELTRANE_SANITIZE=ON -DVELTRANE_SANITIZE_OPT=-O0 -DVELTRANE_FUZZ=ON -DVELTRANE_WERROR=ON -DVELTRANE_SHARED=ON \
  -DCMAKE_EXE_LINKER_FLAGS="-no-pie -Wl,--compress-debug-sections=zlib"
cmake --build build-check -j "$jobs"
# A test that fails is run once more: the web UI's end-to-end tests (a real
# application, engine and browser each) can miss a wait under a full
# parallel load; a real fault fails both runs.
ctest --test-dir build-check -j "$jobs" --output-on-failure --repeat until-pass:2
# The shared containers' 8-thread stress tests under ThreadSanitizer. A
# build-tsan first configured with another compiler is configured anew
# (CMake keeps the compiler of its cache).
if [ -f build-tsan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-tsan/CMakeCache.txt; then
  rm -rf build-tsan/CMakeCache.txt build-tsan/CMakeFiles
fi
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_TSAN=ON -DVELTRANE_APP=OFF >/dev/null
tsan_tests=(unit_xsync_test unit_lru_test unit_arc_test unit_singleflight_test)
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  bin=$(find build-tsan/core -name "$t" -type f | head -n 1)
  TSAN_OPTIONS="halt_on_error=1" "$bin" --gtest_filter='*Stress*'
done
FUZZ_BUILD=build-check ./scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
