#!/bin/bash
# The real program's bar page in WebKitGTK: on a first run it renders, asks the native side for the
# installed models and the three access checks, and on their answers asks for the setup window,
# which the native side handles. No page command fails on the way.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp" OSTREL_WEBKIT_CONSOLE=1
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for() {
  for _ in $(seq 300); do grep -q "$1" "$tmp/run.log" && return 0; sleep 0.1; done
  return 1
}
fail=0
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
# The page asks for the setup window only once the four checks before it have answered.
wait_for '\[Window\] The setup wizard is not part of this build' ||
  { echo "the page's first-run commands were not answered"; fail=1; }
sleep 0.5
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "the program ended with $status"; fail=1; }
# Commands of modules this build does not have yet answer "not available in this build".
not_yet='Command (start_meeting_detection) is not available in this build'
if grep -E 'CONSOLE.*(ERROR|Failed to)' "$tmp/run.log" | grep -Ev "$not_yet"; then
  echo "the page reported errors"; fail=1
fi
[ "$fail" -eq 0 ] || cat "$tmp/run.log"
exit "$fail"
