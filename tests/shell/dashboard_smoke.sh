#!/bin/bash
# The real program's dashboard in WebKitGTK over a seeded library: a second launch opens the
# dashboard, whose sidebar lists the favourite recording; choosing it opens it, and its player
# loads the WAV file through the shell's media server and learns its duration. Clicks go to the X
# window with xdotool.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
db="$XDG_DATA_HOME/ostrel-recorder/recordings.db"
wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
rec="$XDG_DATA_HOME/com.ostrel.recorder/recordings/rec_smoke"
mkdir -p "$rec"
sox -n -r 16000 -c 1 -b 16 "$rec/mixed_audio.wav" synth 2 sine 440 2>/dev/null
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
sqlite3 -cmd ".timeout 5000" "$db" "INSERT INTO recordings (id, created_at, visited_at, title, duration, audio_path, notes, is_favorite)
  VALUES ('rec_smoke', '$now', '$now', 'Smoke test call', 2, '$rec/mixed_audio.wav', '', 1)"
timeout 20 "$prog" >"$tmp/second.log" 2>&1
wait_for 'opening the dashboard' || { echo "the dashboard was not opened"; fail=1; }
win=""
for _ in $(seq 100); do
  for w in $(xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null); do
    # 900 × 650 of page.
    xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: 9[0-9][0-9]x[67][0-9][0-9]' && win=$w
  done
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || {
  echo "no dashboard window"; fail=1
  for w in $(xdotool search --name 'Recorder' 2>/dev/null); do xdotool getwindowname "$w"; xdotool getwindowgeometry "$w"; done
}
sleep 3
# The sidebar: Home, Recordings, Favorites, then the favourite recording beneath.
click() {
  xdotool mousemove --window "$win" "$1" "$2"
  sleep 0.2
  xdotool mousemove_relative 1 0
  sleep 0.1
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
}
if [ -n "$win" ]; then
  # Window coordinates: the page fills the window from its top left corner (its own title bar is
  # the window's only one). The first clicks after the window appears can be lost while the
  # pointer enters it.
  for _ in 1 2 3 4 5; do
    click 90 144
    wait_for 'Found in database: .*rec_smoke' 20 && break
  done
  wait_for 'Found in database: .*rec_smoke' 10 || { echo "choosing the favourite did not open it"; fail=1; }
  wait_for 'Audio loaded: 2 s' 100 || { echo "the player did not get the recording's duration"; fail=1; }
fi
[ -n "${SMOKE_SHOT:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 "$SMOKE_SHOT"
finish_smoke
