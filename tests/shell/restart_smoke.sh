#!/bin/bash
# The real program restarted from its dashboard, as the tray's Restart does, after a recording had
# started its transcription service: the new run (the same process, executed again) holds nothing
# of the old one, no listener on 127.0.0.1:8765 among it, and its next recording's start serves
# live transcription there again. Recordings use a private PulseAudio server.
set -u
prog="$1"
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'kill "${pid:-}" "${pulse:-}" 2>/dev/null; rm -rf "$tmp"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

source "$here/smoke_remote.sh"
start_private_pulse

export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp" OSTREL_WEBKIT_CONSOLE=1
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
fail=0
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

wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }
record_and_stop "first run"
in_window main "$(call open_dashboard_window)" >/dev/null || { echo "the dashboard did not open"; fail=1; }
# The restart answers nothing: the page that asked is gone with the run.
in_window dashboard "$(call 'plugin:process|restart')" 5 >/dev/null
wait_count '\[Page\] First render of the bar' 2 || { echo "the program did not start again"; fail=1; }
[ -d "/proc/$pid" ] || { echo "the restarted program is not the same process"; fail=1; }
listening=$(ss -Hltnp 'sport = :8765')
[ -z "$listening" ] || { echo "the new run listens on 8765 before any recording: $listening"; fail=1; }
record_and_stop "after the restart"
source "$here/smoke_end.sh"
finish_smoke
