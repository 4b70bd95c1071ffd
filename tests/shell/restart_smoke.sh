#!/bin/bash
# The real program restarted from its dashboard, as the tray's Restart does, after a recording had
# started its transcription service: the new run (the same process, executed again) holds nothing
# of the old one, no listener on 127.0.0.1:8765 among it, and its next recording's start serves
# live transcription there again. Recordings use a private PulseAudio server. After three restarts
# the program's children are those of one run: the replaced runs' web processes have ended and been
# reaped, none is left a zombie.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
start_private_pulse
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
# Waits until the log has at least $2 lines matching $1.
wait_count() {
  for _ in $(seq 300); do [ "$(grep -c "$1" "$tmp/run.log")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
health() { curl -s --max-time 3 http://127.0.0.1:8765/health; }
start='{ micMuted: false, speakerMuted: false }'
# The service answers once the start that started it has answered.
record_and_stop() {
  in_window main "$(call start_recording "$start")" >/dev/null || { echo "start_recording was not answered ($1)"; fail=1; }
  [ "$(health)" = OK ] || { echo "no transcription service on 127.0.0.1:8765 ($1)"; fail=1; }
  in_window main "$(call stop_recording)" >/dev/null || { echo "stop_recording was not answered ($1)"; fail=1; }
}

# The program's children: "<pid> <state> <name>" a line.
children() { ps -o pid=,stat=,comm= --ppid "$pid"; }
# The children of the runs replaced so far, by process id.
replaced=""
restart() {
  in_window main "$(call open_dashboard_window)" >/dev/null || { echo "the dashboard did not open (run $1)"; fail=1; }
  in_window dashboard "document.querySelector('.titlebar')" 20 >/dev/null || { echo "no dashboard (run $1)"; fail=1; }
  replaced="$replaced $(children | awk '{print $1}')"
  # The restart answers nothing: the page that asked is gone with the run.
  in_window dashboard "$(call 'plugin:process|restart')" 5 >/dev/null
  wait_count '\[Page\] First render of the bar' "$1" || { echo "the program did not start again (run $1)"; fail=1; }
}

wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }
record_and_stop "first run"
restart 2
[ -d "/proc/$pid" ] || { echo "the restarted program is not the same process"; fail=1; }
listening=$(ss -Hltnp 'sport = :8765')
[ -z "$listening" ] || { echo "the new run listens on 8765 before any recording: $listening"; fail=1; }
record_and_stop "after the restart"
restart 3
restart 4
# The replaced runs' children: still children of the program (a zombie among them) or not.
left_over() { for p in $replaced; do children | awk -v p="$p" '$1 == p'; done; children | awk '$2 ~ /^Z/'; }
# They end as the exec closes their connections; any that linger are ended after a grace of seconds.
for _ in $(seq 300); do [ -z "$(left_over)" ] && break; sleep 0.1; done
if [ -n "$(left_over)" ]; then
  echo "after three restarts the replaced runs left these children:"; left_over
  echo "all children:"; children; fail=1
fi
finish_smoke
