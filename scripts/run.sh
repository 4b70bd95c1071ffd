#!/usr/bin/env bash
# Installs everything, builds the program with what ships beside it (llama-run, libTessary.so)
# and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target ostrel_app
exec ./build/ostrel "$@"
