#!/usr/bin/env bash
# First play and later plays in WebKitGTK: the time from the click (or play()) to the position
# advancing, for
#   floor   a plain <audio> on the recording's WAV file (file://), in a bare WebKitGTK window;
#   media   the same element on the program's media server (bench_media_server), the address the
#           program's player uses;
#   program the real program's dashboard: its player on a seeded recording, its play button clicked.
# Each starts a fresh web process, so its first play is a first play after start-up. Sound goes to
# a private PulseAudio server's null sink (whose first stream takes a while to start: that is in
# the floor too). The program's window is driven through WebKit's remote inspector.
#   bench/ui/first_play.sh [build-dir]      (default: build)
set -euo pipefail
# One session bus for the program and its second launch, which finds the first through it.
[[ -n "${OSTREL_BENCH_BUS:-}" ]] || OSTREL_BENCH_BUS=1 exec dbus-run-session -- "$0" "$@"
cd "$(dirname "$0")/../.."
root=$PWD
BUILD=${1:-build}
LATER=${OSTREL_BENCH_LATER:-3}
tmp=$(mktemp -d)
trap 'kill ${prog:-} ${ms:-} ${pulse:-} ${xvfb:-} 2>/dev/null || true; rm -rf "$tmp"' EXIT
for t in bench_webkit_page bench_media_server; do
  [[ -x "$BUILD/bench/$t" ]] || cmake --build "$BUILD" --target "$t"
done

Xvfb :96 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:96
mkdir -p "$tmp/pulse"
HOME="$tmp/pulse" XDG_RUNTIME_DIR="$tmp/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target=stderr --log-level=error -L "module-native-protocol-unix socket=$tmp/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=spk rate=48000 format=float32le channels=2" \
  -L "module-null-sink sink_name=micsink" -L "module-remap-source source_name=mic master=micsink.monitor" >/dev/null 2>&1 &
pulse=$!
for _ in $(seq 100); do [[ -S "$tmp/pulse/native" ]] && break; sleep 0.05; done
export PULSE_SERVER="unix:$tmp/pulse/native"
sleep 1

# A recording's audio as the recorder writes it: 21 s, 48 kHz.
rec="$tmp/data/com.ostrel.recorder/recordings/rec_bench"
mkdir -p "$rec"
sox -n -r 48000 -c 1 -b 16 "$rec/mixed_audio.wav" synth 21 sine 440 vol 0.1 2>/dev/null

# One play, as a function body for bench_webkit_page: waits for the element's metadata, plays,
# and answers the milliseconds until its position moves (null after 25 s), then pauses.
play_js='const a = document.getElementById("a"); await new Promise((r) => (a.readyState >= 1 ? r() : a.addEventListener("loadedmetadata", r, { once: true }))); const t0 = performance.now(); a.play(); const ok = await new Promise((r) => { const f = () => (a.currentTime > 0 ? r(true) : performance.now() - t0 > 25000 ? r(false) : requestAnimationFrame(f)); f(); }); const ms = performance.now() - t0; a.pause(); a.currentTime = 0; return ok ? Math.round(ms) : null;'

# element <name> <src>: one first play and $LATER later plays of a plain <audio> on <src>.
element() {
  echo "<!doctype html><audio id=\"a\" src=\"$2\" preload=\"metadata\"></audio>" >"$tmp/$1.html"
  # The input stays open until every answer is in: the window ends with its input.
  local out="$tmp/$1.out"
  : >"$out"
  (
    for _ in $(seq $((LATER + 1))); do echo "$play_js"; done
    for _ in $(seq 900); do
      (($(grep -cE '^(ok|error)' "$out") >= LATER + 1)) && break
      sleep 0.1
    done
  ) | "$BUILD/bench/bench_webkit_page" "file://$tmp/$1.html" 400 200 >"$out" 2>/dev/null
  report "$1" $(sed -n 's/^ok //p' "$out")
}

# report <name> <first> <later...>
report() {
  local name=$1 first=${2:-n/a}; shift; shift || true
  printf '%-8s first play: %6s ms   later plays: %s ms\n' "$name" "$first" "$*"
}

element floor "file://$rec/mixed_audio.wav"
coproc MS { "$BUILD/bench/bench_media_server" "$tmp/data/com.ostrel.recorder/recordings"; }
ms=$MS_PID
read -r base <&"${MS[0]}"
element media "$base$rec/mixed_audio.wav"
kill "$ms" 2>/dev/null || true

if [[ ! -x "$BUILD/ostrel" ]]; then
  echo "program  not built ($BUILD/ostrel missing)"
  exit 0
fi
port=$((20000 + RANDOM % 20000))
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp" APPDATA="$tmp/db"
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" OSTREL_WEBKIT_CONSOLE=1
# A user whose setup is done: a speech model installed, onboarding seen.
mkdir -p "$tmp/data/com.ostrel.recorder/models"
: >"$tmp/data/com.ostrel.recorder/models/ggml-tiny.bin"
"$BUILD/ostrel" >"$tmp/run.log" 2>&1 &
prog=$!
for _ in $(seq 300); do grep -q 'Database initialized successfully' "$tmp/run.log" && break; sleep 0.1; done
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
sqlite3 -cmd ".timeout 5000" "$tmp/db/recordings.db" "INSERT INTO recordings (id, created_at, visited_at, title, duration,
  audio_path, notes, is_favorite) VALUES ('rec_bench', '$now', '$now', 'Bench call', 21, '$rec/mixed_audio.wav', '', 1)"
timeout 20 "$BUILD/ostrel" >/dev/null 2>&1 || true
in_window() {
  node --experimental-websocket "$root/tests/shell/webkit_remote.mjs" "$port" dashboard "$1" "${2:-30}" ||
    { echo "the dashboard did not answer: $1" >&2; tail -20 "$tmp/run.log" >&2; exit 1; }
}
# Open the recording, as a click on its row in Recordings does.
in_window 'document.querySelector("[data-tab=recordings]")?.click() || true' >/dev/null
in_window '(document.querySelector(".row[data-id=rec_bench] .row-open")?.click(), !!document.querySelector(".recording-detail[data-mode=playback] audio[data-player]"))' >/dev/null
# The dashboard's X window (900 x 650 of page); clicks go to it as the user's, since the web view
# starts audio only from a user's gesture.
win=""
for _ in $(seq 100); do
  for w in $(xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: 9[0-9][0-9]x[67][0-9][0-9]' && win=$w
  done
  [[ -n "$win" ]] && break
  sleep 0.1
done
[[ -n "$win" ]] || { echo "program  no dashboard window"; exit 1; }
probe() { node --experimental-websocket "$root/tests/shell/webkit_remote.mjs" "$port" dashboard "$1" 2 2>/dev/null || true; }
click_at() {
  local xy
  xy=$(in_window "(() => { const r = document.querySelector(\"$1\").getBoundingClientRect(); return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2); })()")
  xy=${xy//\"/}
  xdotool mousemove --window "$win" ${xy% *} ${xy#* }
  sleep 0.2
  xdotool mousemove_relative 1 0 click 1
}
# Each play: from the press on the play button (the page's own time of the event) to the element's
# position moving; the result waits in a global, read back until it is there.
watch_js='(() => { window.__play = undefined; window.__pressed = false; const a = document.querySelector("audio[data-player]"); document.addEventListener("pointerdown", () => { window.__pressed = true; const t0 = performance.now(); const f = () => (a.currentTime > 0 ? (window.__play = Math.round(performance.now() - t0)) : performance.now() - t0 > 25000 ? (window.__play = -1) : requestAnimationFrame(f)); f(); }, { capture: true, once: true }); return true; })()'
stop_js='(() => { document.querySelector("[aria-label=\"Stop playback\"]").click(); return true; })()'
results=()
for n in $(seq $((LATER + 1))); do
  in_window "$watch_js" >/dev/null
  # The first click after the window appears can be lost while the pointer enters it.
  for _ in 1 2 3; do
    click_at ".play-btn"
    [[ $(probe 'window.__pressed') == true ]] && break
  done
  results+=("$(in_window 'window.__play' 40)")
  # Pause with the play button, then back to the start.
  click_at ".play-btn"
  in_window "$stop_js" >/dev/null
  sleep 0.5
done
report program "${results[@]}"
