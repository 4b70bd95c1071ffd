#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the whole suite through CTest, then the
# runtime primitives again under ThreadSanitizer.
# With --quick: only the unit and integration suites (CTest labels), on the tree already built in
# build/ (rebuilt where sources changed), without the package install, the GUI and page tests or
# the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--quick" ]]; then
  if [[ ! -f build/CMakeCache.txt ]]; then
    echo "test.sh --quick needs a built tree: run ./scripts/test.sh once first" >&2
    exit 2
  fi
  cmake --build build -j "$(nproc)"
  exec ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 -L '^(unit|integration)$'
fi
./scripts/bootstrap.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON
cmake --build build-tsan -j "$jobs" --target runtime_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build-tsan/tests/runtime/runtime_tests
