#!/usr/bin/env bash
# The target that ./scripts/run.sh builds holds the program, llama-run and libTessary.so, each at
# the place the program looks for it; and a program of this build (the test bridge, which has the
# program's dispatcher) answers the availability questions from that library.
# Usage: run_build_test.sh SOURCE_DIR BUILD_DIR BRIDGE
set -euo pipefail
src=$1 build=$2 bridge=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

target=$(sed -n 's/^cmake --build build .*--target \([A-Za-z0-9_]*\).*/\1/p' "$src/scripts/run.sh")
[[ -n $target ]] || fail "scripts/run.sh builds no named target"
# The commands that build the target from nothing: each file is written into the build folder.
commands=$(ninja -C "$build" -t commands "$target")
grep -q -- " -o ostrel " <<<"$commands" || fail "$target does not link $build/ostrel"
grep -q -- " -o libTessary.so " <<<"$commands" || fail "$target does not link $build/libTessary.so"
grep -q -- "--target llama-run .* $build/llama-run\$" <<<"$commands" || fail "$target does not build $build/llama-run"

tmp=$(mktemp -d)
pid=
cleanup() {
  local rc=$?
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
# Every call to the bridge carries its secret.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
XDG_DATA_HOME=$tmp HOME=$tmp APPDATA=$tmp/db XDG_CONFIG_HOME=$tmp/config \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus SPDLOG_LEVEL=info OSTREL_BRIDGE_TOKEN=$token \
  "$bridge" >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$tmp/out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n ${port:-} ]] || fail "the bridge did not start: $(cat "$tmp/out")"
invoke() {
  curl -sS --max-time 30 -H 'content-type: application/json' -H "X-Ostrel-Token: $token" -d "{\"cmd\":\"$1\",\"args\":{},\"label\":\"main\"}" \
    "http://127.0.0.1:$port/invoke"
}
not_eligible='{"available":false,"status":"device_not_eligible","reason":"Device not eligible (Linux has no on-device AI models)"}'
got=$(invoke check_tessary_availability)
[[ $got == "{\"ok\":true,\"value\":{\"llm\":$not_eligible,\"speech\":$not_eligible}}" ]] || fail "availability: $got"
got=$(invoke get_llm_backend)
[[ $got == '{"ok":true,"value":"llama_run"}' ]] || fail "backend: $got"
grep -qF "Loaded Tessary from build output: $build/libTessary.so" "$tmp/out" || fail "library not loaded from the build: $(cat "$tmp/out")"
echo "ok"
