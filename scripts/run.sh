#!/usr/bin/env bash
# Installs what is needed, makes a clang Release build of the engine and the
# desktop application (its web UI included) and runs the engine, or with
# "app" as first argument the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# clang is the only compiler: a build directory first configured with
# another one is configured anew (CMake keeps the compiler of its cache).
if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
CC=clang CXX=clang++ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF
cmake --build build -j "$(nproc)" --target veltrane-core tamrix
if [ "${1:-}" = "app" ]; then
  shift
  exec ./build/app/tamrix "$@"
fi
exec ./build/core/veltrane-core "$@"
