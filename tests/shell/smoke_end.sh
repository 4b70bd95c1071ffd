# The shared ending of the WebKitGTK smoke scripts, sourced by them. They set `pid` (the program),
# `tmp` (whose run.log holds the program's output, and run-*.log that of earlier runs) and `fail`;
# `finish_smoke` ends the program, checks that it ended cleanly and that its pages reported no
# errors in any run (but those matching SMOKE_EXPECTED_ERRORS, when set), and exits with the verdict.
finish_smoke() {
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" -eq 0 ] || { echo "the program ended with $status"; fail=1; }
  # A build without an update address answers the page's update check that updates are not configured.
  local not_yet='\[Updater\] Failed to check for updates: CommandError: Updates are not configured in this build'
  if cat "$tmp"/run*.log | grep -E 'CONSOLE.*(ERROR|Failed to)' | grep -Ev "$not_yet" |
    grep -Ev "${SMOKE_EXPECTED_ERRORS:-^\$}"; then
    echo "the page reported errors"; fail=1
  fi
  [ "$fail" -eq 0 ] || cat "$tmp"/run*.log
  exit "$fail"
}
