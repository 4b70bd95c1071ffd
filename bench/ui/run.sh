#!/usr/bin/env bash
# Page benchmarks under Xvfb: time from start to the first render of the page, and resident memory
# of the whole program (its process and every WebKit child) after 30 s idle, for the program's bar
# window and for an empty WebKitGTK window (the floor).
#   bench/ui/run.sh [build-dir]      (default: build)
# The program's first render is the page's console line "[Page] First render of the bar", which
# the shell writes to standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
IDLE_S=${OSTREL_BENCH_IDLE_S:-30}
tmp=$(mktemp -d)
trap 'kill "${xvfb:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT

Xvfb :97 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:97
sleep 1

# Resident memory in KiB of a process and all its descendants.
tree_rss() {
  local pids=("$1") all=() p kids rss=0
  while ((${#pids[@]})); do
    p=${pids[0]}; pids=("${pids[@]:1}"); all+=("$p")
    kids=$(ps -o pid= --ppid "$p" 2>/dev/null || true)
    for k in $kids; do pids+=("$k"); done
  done
  for p in "${all[@]}"; do
    rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$rss"
}

# measure <name> <marker regex> <command...>: prints start-to-render ms and RSS after the idle time.
measure() {
  local name=$1 marker=$2; shift 2
  local out="$tmp/$name.out" start_ns render_ms=""
  start_ns=$(date +%s%N)
  env XDG_DATA_HOME="$tmp/$name-data" XDG_CONFIG_HOME="$tmp/$name-config" APPDATA="$tmp/$name-db" "$@" >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if grep -qE "$marker" "$out"; then
      render_ms=$(( ($(date +%s%N) - start_ns) / 1000000 )); break
    fi
    sleep 0.05
  done
  sleep "$IDLE_S"
  local rss; rss=$(tree_rss "$pid")
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  printf '%-8s first render: %6s ms   resident after %ss: %6d KiB\n' "$name" "${render_ms:-n/a}" "$IDLE_S" "$rss"
}

[[ -x "$BUILD/bench/bench_webkit_floor" ]] || cmake --build "$BUILD" --target bench_webkit_floor
measure floor '^first_render_ms' "$BUILD/bench/bench_webkit_floor"
if [[ -x "$BUILD/ostrel" ]]; then
  measure program '\[Page\] First render of the bar' dbus-run-session -- "$BUILD/ostrel"
else
  echo "program  not built ($BUILD/ostrel missing)"
fi
