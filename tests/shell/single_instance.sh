#!/bin/bash
# The real program under X and a session bus, on a desktop with no tray host (no
# StatusNotifierWatcher, no XEmbed tray) and with the bar hidden until a meeting: it starts, builds
# its tray and keeps the bar hidden; a second launch hands over to the first and ends, and the first
# opens the dashboard and shows the bar, as the tray's menu cannot be reached. Settings says beside
# "Hide until meeting" that hiding needs a tray here.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
kill_at_exit first
mkdir -p "$XDG_DATA_HOME/com.ostrel.recorder"
echo '{"menu_bar_mode":true}' >"$XDG_DATA_HOME/com.ostrel.recorder/settings.json"
"$prog" >"$tmp/first.log" 2>&1 &
first=$!
# The tray is the last step of start-up; without a tray host it says the icon is not visible.
tray='\[Tray\] (System tray created successfully|No system tray host is running)'
for _ in $(seq 100); do grep -Eq "$tray" "$tmp/first.log" && break; sleep 0.1; done
grep -Eq "$tray" "$tmp/first.log" || { echo "first instance did not start"; cat "$tmp/first.log"; kill "$first"; exit 1; }
grep -q 'No system tray host is running' "$tmp/first.log" || { echo "the tray was reported visible"; fail=1; }
# The visible window titled "Recorder" whose size matches $1, if any.
visible_sized() {
  for w in $(xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" | grep -Eq "Geometry: $1" && { echo "$w"; return 0; }
  done
  return 1
}
sleep 1
visible_sized '350x60' >/dev/null && { echo "the bar is shown although hidden until a meeting"; fail=1; }
timeout 20 "$prog" >"$tmp/second.log" 2>&1
second=$?
for _ in $(seq 50); do grep -q "No tray on this desktop: showing the recorder bar" "$tmp/first.log" && break; sleep 0.1; done
[ "$second" -eq 0 ] || { echo "second launch ended with $second"; fail=1; }
grep -q "The program was started again, opening the dashboard" "$tmp/first.log" ||
  { echo "no dock re-open in the first instance"; fail=1; }
bar=""
dash=""
for _ in $(seq 100); do
  bar=$(visible_sized '350x60')
  dash=$(visible_sized '9[0-9][0-9]x6[0-9][0-9]')
  [ -n "$bar" ] && [ -n "$dash" ] && break
  sleep 0.1
done
[ -n "$bar" ] || { echo "the second launch did not show the bar"; fail=1; }
[ -n "$dash" ] || { echo "the second launch did not open the dashboard"; fail=1; }

# Settings, General tab: the note beside "Hide until meeting".
note="document.querySelector('[data-note=no-tray]')?.textContent"
in_window main "$(call open_settings_window)" >/dev/null || { echo "open_settings_window failed"; fail=1; }
shown=$(in_window dashboard "$note" 20) || shown=""
[ "$shown" = '"Hiding needs a tray on this desktop, and none is running: while the bar is hidden, start Ostrel Recorder again to show it."' ] ||
  { echo "the note beside Hide until meeting: $shown"; fail=1; }

kill -TERM "$first"
wait "$first"
status=$?
[ "$status" -eq 0 ] || { echo "first instance ended with $status"; fail=1; }
[ "$fail" -eq 0 ] || { echo "--- first"; cat "$tmp/first.log"; echo "--- second"; cat "$tmp/second.log"; }
[ -n "${SHOW_LOGS:-}" ] && cat "$tmp/first.log"
exit "$fail"
