#!/usr/bin/env bash
# Installs what is needed, makes a Release build of the engine and the
# desktop application (its web UI included) and runs the engine, or with
# "app" as first argument the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF
cmake --build build -j "$(nproc)" --target veltrane-core tamrix
if [ "${1:-}" = "app" ]; then
  shift
  exec ./build/app/tamrix "$@"
fi
exec ./build/core/veltrane-core "$@"
