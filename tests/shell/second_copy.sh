#!/bin/bash
# The real program, then a second copy of it from another desktop session (its own session bus,
# where the single-instance check does not reach) on the same data folder while the first has a
# recording under way with audio files not kept: the second says why in a dialog and ends once it
# is closed, and the first one's recording keeps its row without an end and its audio files.
set -u
prog="$1"
source "$(cd "$(dirname "$0")" && pwd)/start_failure.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp"
app="$XDG_DATA_HOME/com.ostrel.recorder"
mkdir -p "$app"
echo '{"keep_audio_files": false}' >"$app/settings.json"
"$prog" >"$tmp/first.log" 2>&1 &
first=$!
tray='\[Tray\] (System tray created successfully|No system tray host is running)'
for _ in $(seq 100); do grep -Eq "$tray" "$tmp/first.log" && break; sleep 0.1; done
grep -Eq "$tray" "$tmp/first.log" || { echo "first instance did not start"; cat "$tmp/first.log"; kill "$first"; exit 1; }

# What the first copy's recording looks like on disk while it runs: a row with a start and no
# end, and its two WAV files being written.
id=recording_20261217_101500
db="$XDG_DATA_HOME/ostrel-recorder/recordings.db"
sqlite3 "$db" "INSERT INTO recordings (id, created_at, visited_at, title, record_start)
  VALUES ('$id', '2026-12-17T10:15:00+00:00', '2026-12-17T10:15:00+00:00', 'Live', '2026-12-17T10:15:00+00:00');"
mkdir -p "$app/recordings/$id"
sox -n -r 48000 -c 1 -b 16 "$app/recordings/$id/mixed_audio.wav" synth 2 sine 440
sox -n -r 48000 -c 1 -e floating-point -b 32 "$app/recordings/$id/mixed_audio_f32.wav" synth 2 sine 440

timeout 20 dbus-run-session -- "$prog" >"$tmp/second.log" 2>&1 &
second_pid=$!
dialog=$(start_failure_dialog "$second_pid")
[ -n "$dialog" ] && close_dialog "$dialog"
wait "$second_pid"
second=$?
kill -0 "$first" 2>/dev/null; alive=$?
end=$(sqlite3 "$db" "SELECT ifnull(record_end, 'none') FROM recordings WHERE id = '$id';")
kill -TERM "$first"
wait "$first"
fail=0
[ -n "$dialog" ] || { echo "the second copy showed no dialog"; fail=1; }
[ "$second" -eq 1 ] || { echo "second copy ended with $second, not 1"; fail=1; }
grep -q "Ostrel Recorder is already running (process $first) with the data folder $app" "$tmp/second.log" ||
  { echo "the second copy did not say why it ends"; fail=1; }
[ "$alive" -eq 0 ] || { echo "the first copy did not survive the second"; fail=1; }
[ "$end" = none ] || { echo "the second copy finished the first one's live recording (end $end)"; fail=1; }
for f in mixed_audio.wav mixed_audio_f32.wav; do
  [ -f "$app/recordings/$id/$f" ] || { echo "the second copy deleted the live recording's $f"; fail=1; }
done
[ "$fail" -eq 0 ] || { echo "--- first"; cat "$tmp/first.log"; echo "--- second"; cat "$tmp/second.log"; }
exit "$fail"
