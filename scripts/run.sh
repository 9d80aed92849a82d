#!/usr/bin/env bash
# Installs what is needed, makes a Release build of the engine and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF
cmake --build build -j "$(nproc)" --target veltrane-core
exec ./build/core/veltrane-core "$@"
