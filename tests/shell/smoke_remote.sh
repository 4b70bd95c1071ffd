# Helpers of the WebKitGTK smoke scripts that drive the real program, sourced by smoke_start.sh,
# which sets `tmp` (whose run.log holds the program's output), `port` (WebKit's remote inspector)
# and `here`.

# Waits until the program's log has a line matching $1 (at most $2 tenths of a second).
wait_for() {
  for _ in $(seq "${2:-300}"); do grep -q "$1" "$tmp/run.log" && return 0; sleep 0.1; done
  return 1
}
# Evaluates in the window labelled $1 until the expression $2 is truthy (at most $3 seconds).
in_window() { node --experimental-websocket "$here/webkit_remote.mjs" "$port" "$1" "$2" "${3:-15}"; }
# The page expression that calls command $1 with the arguments $2 (default none): the answer
# object when it succeeded, else false.
call() {
  echo "window.webkit.messageHandlers.ostrel.postMessage({ cmd: '$1', args: ${2:-{\}} })" \
    ".then((r) => (typeof r === 'string' ? JSON.parse(r) : r)).then((r) => r.ok && r)"
}
# Starts a private PulseAudio server (its process id in `pulse`) with a speaker sink "spk" and a
# microphone "testmic" fed by the sink "micsink", makes it the clients' server and the default
# source. The server is ended at exit.
start_private_pulse() {
  mkdir -m 700 "$tmp/pulse"
  HOME="$tmp/pulse" XDG_RUNTIME_DIR="$tmp/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr --log-level=error -L "module-native-protocol-unix socket=$tmp/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=spk rate=48000 format=float32le channels=2 sink_properties=device.description=TestSpeakers" \
    -L "module-null-sink sink_name=micsink rate=48000 format=float32le channels=1 sink_properties=device.description=MicFeed" \
    -L "module-remap-source master=micsink.monitor source_name=testmic channels=1 source_properties=device.description=TestMic" \
    2>"$tmp/pulse.log" &
  pulse=$!
  kill_at_exit pulse
  export PULSE_SERVER="unix:$tmp/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-source testmic
}
# Starts openbox (its process id in `wm`, ended at exit) and waits until it manages the screen.
start_window_manager() {
  openbox --sm-disable >"$tmp/wm.log" 2>&1 &
  wm=$!
  kill_at_exit wm
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
}
# The window titled $1 whose size matches the pattern $2, shown on the screen.
find_window() {
  for _ in $(seq 100); do
    for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
      xdotool getwindowgeometry "$w" | grep -Eq "Geometry: $2" && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
