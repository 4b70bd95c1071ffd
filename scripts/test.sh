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
./scripts/bootstrap.sh --tests
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=ON
cmake --build build -j "$jobs"
# The ThreadSanitizer build (the runtime and its tests only) is made while the suite runs, at a
# lower priority: it takes the cores the suite leaves idle (the suite's last minutes run few tests)
# instead of slowing the browser runs at its start.
tsan_log=$(mktemp)
trap 'rm -f "$tsan_log"' EXIT
(cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON &&
  nice -n 15 cmake --build build-tsan -j 2 --target runtime_tests) >"$tsan_log" 2>&1 &
tsan_build=$!
status=0
# A failing test fails the suite on its first run: no test is run again.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || status=$?
if ! wait "$tsan_build"; then
  cat "$tsan_log" >&2
  echo "test.sh: the ThreadSanitizer build failed" >&2
  exit 1
fi
((status == 0)) || exit "$status"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build-tsan/tests/runtime/runtime_tests
