#!/bin/bash
# The real program's notes, live-transcript and Recent Recordings windows in WebKitGTK: the bar's
# page calls each window's open command (driven through WebKit's remote inspector, as nothing in
# the page opens them), and each window appears on the X server under its title, renders its page
# from its mount commands' answers and has a command of its own answered.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
sqlite3 -cmd ".timeout 5000" "$XDG_DATA_HOME/ostrel-recorder/recordings.db" "INSERT INTO recordings
  (id, created_at, visited_at, title, duration, audio_path, notes, is_favorite) VALUES
  ('rec_smoke', '$now', '$now', 'Smoke test call', 2, '', '', 0)"

# label, command, window title, what its page shows once its mount commands have answered
check_window() {
  local label=$1 cmd=$2 title=$3 rendered=$4
  in_window main "$(call "$cmd")" >/dev/null || { echo "$cmd was not answered in the bar"; fail=1; return; }
  local seen=""
  for _ in $(seq 100); do
    seen=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1)
    [ -n "$seen" ] && break
    sleep 0.1
  done
  [ -n "$seen" ] || { echo "no visible window titled $title"; fail=1; }
  in_window "$label" "$rendered" >/dev/null || { echo "the $label window did not render its page"; fail=1; }
  local answer
  answer=$(in_window "$label" "$(call test_command).then((r) => r.value)") || answer=""
  [ "$answer" = '"Test successful!"' ] || { echo "the $label window's command got: $answer"; fail=1; }
}
check_window notes open_notes_window "Ostrel - Notes" \
  "[...document.querySelectorAll('textarea')].some((t) => t.placeholder.startsWith('# Start writing your note...'))"
check_window transcript open_transcript_window "Ostrel - Live Transcript" \
  "[...document.querySelectorAll('h2, h3')].some((h) => h.textContent === 'No AI Models Installed')"
check_window recordings open_recordings_window "Ostrel - Recent Recordings" \
  "document.querySelector('[data-page=RecentRecordings] h2')?.textContent === 'Recent Recordings' && document.querySelector('[data-group]')?.textContent.includes('1')"
finish_smoke
