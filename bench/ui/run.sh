#!/usr/bin/env bash
# Page benchmarks under Xvfb: time from start to the first render of the page, and resident memory
# of the whole program (its process and every WebKit child) after 30 s idle, for an empty WebKitGTK
# window (the floor) and for the program's bar, each as a ratio to the floor. The program is
# measured on a first run (fresh data folders: the setup window opens beside the bar) and apart on
# a later run of a user whose setup is done (a speech model installed, a sound server and the
# display reachable), where only the bar opens.
#   bench/ui/run.sh [build-dir]      (default: build)
# The program's first render is the page's console line "[Page] First render of the bar", which
# the shell writes to standard output when OSTREL_WEBKIT_CONSOLE is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
IDLE_S=${OSTREL_BENCH_IDLE_S:-30}
START_GOAL=1.5
MEMORY_GOAL=1.25
tmp=$(mktemp -d)
trap 'kill "${xvfb:-}" "${pulse:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT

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

# measure <name> <data-name> <marker regex> <command...>: sets RENDER_MS, RSS_KIB and WEB_PROCESSES
# and prints them; the data folders are "$tmp/<data-name>-*", so two runs can share them.
measure() {
  local name=$1 data=$2 marker=$3; shift 3
  local out="$tmp/$name.out" start_ns
  RENDER_MS=""
  start_ns=$(date +%s%N)
  env OSTREL_WEBKIT_CONSOLE=1 XDG_DATA_HOME="$tmp/$data-data" XDG_CONFIG_HOME="$tmp/$data-config" \
      APPDATA="$tmp/$data-db" "$@" >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if grep -qE "$marker" "$out"; then
      RENDER_MS=$(( ($(date +%s%N) - start_ns) / 1000000 )); break
    fi
    sleep 0.05
  done
  sleep "$IDLE_S"
  RSS_KIB=$(tree_rss "$pid")
  WEB_PROCESSES=$(pgrep -c -f WebKitWebProcess -P "$(pgrep -d, -P "$pid"),$pid" 2>/dev/null || echo 0)
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  printf '%-10s first render: %6s ms   resident after %ss: %7d KiB   web processes: %s\n' \
    "$name" "${RENDER_MS:-n/a}" "$IDLE_S" "$RSS_KIB" "$WEB_PROCESSES"
}

# ratio <name> <value> <floor> [goal]
ratio() {
  if [[ -z "$2" || -z "$3" || "$3" == 0 ]]; then printf '  %-28s n/a\n' "$1"; return; fi
  if [[ -z "$4" ]]; then
    awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "  %-28s %.2fx (no goal; with the setup window)\n", n, a / b }'
    return
  fi
  awk -v n="$1" -v a="$2" -v b="$3" -v g="$4" \
    'BEGIN { r = a / b; printf "  %-28s %.2fx (goal <= %.2fx) %s\n", n, r, g, (r <= g ? "met" : "NOT met") }'
}

[[ -x "$BUILD/bench/bench_webkit_floor" ]] || cmake --build "$BUILD" --target bench_webkit_floor
# One unmeasured start first, so neither side pays for a cold file cache.
IDLE_S=0 measure warm-up warm-up '^first_render_ms' "$BUILD/bench/bench_webkit_floor" >/dev/null
measure floor floor '^first_render_ms' "$BUILD/bench/bench_webkit_floor"
floor_ms=$RENDER_MS floor_kib=$RSS_KIB
if [[ ! -x "$BUILD/ostrel" ]]; then
  echo "program    not built ($BUILD/ostrel missing)"
  exit 0
fi
marker='\[Page\] First render of the bar'
measure first-run program "$marker" dbus-run-session -- "$BUILD/ostrel"
first_ms=$RENDER_MS first_kib=$RSS_KIB
# The later run: a private sound server with one output and one input, and an installed model.
mkdir -p "$tmp/pulse" "$tmp/later-data/com.ostrel.recorder/models"
: >"$tmp/later-data/com.ostrel.recorder/models/ggml-tiny.bin"
HOME="$tmp/pulse" XDG_RUNTIME_DIR="$tmp/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target=stderr --log-level=error -L "module-native-protocol-unix socket=$tmp/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=spk" -L "module-null-source source_name=mic" >/dev/null 2>&1 &
pulse=$!
for _ in $(seq 1 100); do [[ -S "$tmp/pulse/native" ]] && break; sleep 0.05; done
measure bar later "$marker" env PULSE_SERVER="unix:$tmp/pulse/native" dbus-run-session -- "$BUILD/ostrel"
echo "Ratios to the empty WebKitGTK window:"
ratio "bar start" "$RENDER_MS" "$floor_ms" "$START_GOAL"
ratio "bar idle memory" "$RSS_KIB" "$floor_kib" "$MEMORY_GOAL"
# The first run is shown apart: the setup window's own web process comes on top of the bar's.
ratio "first run start" "$first_ms" "$floor_ms" ""
ratio "first run idle memory" "$first_kib" "$floor_kib" ""
