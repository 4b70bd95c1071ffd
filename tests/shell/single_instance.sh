#!/bin/bash
# The real program under X and a session bus: it starts, builds its tray, and a second launch
# hands over to the first (the dashboard opens) and ends.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp"
"$prog" >"$tmp/first.log" 2>&1 &
first=$!
# The tray is the last step of start-up; without a tray host it says the icon is not visible.
tray='\[Tray\] (System tray created successfully|No system tray host is running)'
for _ in $(seq 100); do grep -Eq "$tray" "$tmp/first.log" && break; sleep 0.1; done
grep -Eq "$tray" "$tmp/first.log" || { echo "first instance did not start"; cat "$tmp/first.log"; kill "$first"; exit 1; }
timeout 20 "$prog" >"$tmp/second.log" 2>&1
second=$?
for _ in $(seq 50); do grep -q "The program was started again, opening the dashboard" "$tmp/first.log" && break; sleep 0.1; done
kill -TERM "$first"
wait "$first"
status=$?
fail=0
[ "$second" -eq 0 ] || { echo "second launch ended with $second"; fail=1; }
grep -q "The program was started again, opening the dashboard (has_visible_windows: true)" "$tmp/first.log" || { echo "no dock re-open in the first instance"; fail=1; }
[ "$status" -eq 0 ] || { echo "first instance ended with $status"; fail=1; }
[ "$fail" -eq 0 ] || { echo "--- first"; cat "$tmp/first.log"; echo "--- second"; cat "$tmp/second.log"; }
[ -n "${SHOW_LOGS:-}" ] && cat "$tmp/first.log"
exit "$fail"
