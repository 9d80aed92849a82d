#!/usr/bin/env bash
# Installs what is needed, builds once with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage hooks, runs every test,
# the shared containers' stress tests under ThreadSanitizer, then each fuzz
# target of the same build for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's wall time, printed as it ends and again at the end.
stages=()
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$(printf '%-10s %5d s' "$name" $((SECONDS - start)))")
  echo "== stage $name took $((SECONDS - start)) s"
}
check_build() {
  CC=clang CXX=clang++ cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
    -DVELTRANE_SANITIZE=ON -DVELTRANE_SANITIZE_OPT=-O0 -DVELTRANE_UBSAN_SKIP=alignment,null \
    -DVELTRANE_TEST_FLAGS="-mllvm -asan-stack=0" -DVELTRANE_FUZZ=ON -DVELTRANE_WERROR=ON -DVELTRANE_SHARED=ON -DVELTRANE_PCH_CODEGEN=ON \
    -DCMAKE_EXE_LINKER_FLAGS="-no-pie -Wl,--compress-debug-sections=zlib"
  cmake --build build-check -j "$jobs"
}
tsan_stress() {
  # A build-tsan first configured with another compiler is configured anew
  # (CMake keeps the compiler of its cache).
  if [ -f build-tsan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-tsan/CMakeCache.txt; then
    rm -rf build-tsan/CMakeCache.txt build-tsan/CMakeFiles
  fi
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVELTRANE_TSAN=ON -DVELTRANE_APP=OFF >/dev/null
  local tsan_tests=(unit_xsync_test unit_lru_test unit_arc_test unit_singleflight_test) t bin
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
  for t in "${tsan_tests[@]}"; do
    bin=$(find build-tsan/core -name "$t" -type f | head -n 1)
    TSAN_OPTIONS="halt_on_error=1" "$bin" --gtest_filter='*Stress*'
  done
}
jobs=$(nproc)
# Tests spend part of their time waiting on peers and timers: two more
# than the cores keep the cores busy.
test_jobs=$((jobs + 2))
stage install ./scripts/install-deps.sh
# -O0 with line tables only: clang compiles this several times faster than
# an optimised build with full debug information; UBSan's null and
# alignment checks, and the stack checks of the test programs' own code,
# are left out, and the precompiled headers' code is compiled once, not in
# every file (see cmake/Veltrane.cmake). Its ~560
# programs are linked without PIE relocations and with compressed line
# tables, a third less disk.
stage build check_build
# No retry: a test that fails once in two runs has a fault to find.
stage tests ctest --test-dir build-check -j "$test_jobs" --output-on-failure
# The shared containers' 8-thread stress tests under ThreadSanitizer.
stage tsan tsan_stress
stage fuzz env FUZZ_BUILD=build-check ./scripts/fuzz.sh "${FUZZ_SECONDS:-2}"
printf '%s\n' "stages:" "${stages[@]}"
