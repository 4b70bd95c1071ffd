#!/usr/bin/env bash
# Installs what the program needs, builds it (without the tests) with what ships beside it
# (llama-run, libTessary.so) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)" --target ostrel_app
exec ./build/ostrel "$@"
