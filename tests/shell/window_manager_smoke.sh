#!/bin/bash
# The real program under a window manager (openbox) with an XEmbed system tray (trayer), as on a
# desktop: the tray reports its icon visible; the recorder bar is left out of the window list and
# comes back at its place when it is hidden and shown; the dashboard has one title bar, the page's,
# and the window buttons over it maximise, minimise and close it while its empty part drags it; the
# setup window has the page's title bar only; the notch bar is 300 x 38 at the top centre, also when
# shown after a restart with the bar hidden until a meeting. The bar's page calls the window
# commands through WebKit's remote inspector; clicks go to the X windows with xdotool.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
kill_at_exit tray
start_window_manager
trayer --edge bottom --widthtype request --heighttype pixel --height 24 --SetDockType true >"$tmp/tray.log" 2>&1 &
tray=$!
for _ in $(seq 100); do [ -n "$(xdotool search --name '^panel$' 2>/dev/null)" ] && break; sleep 0.1; done
sleep 0.5
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
geometry() { xdotool getwindowgeometry "$1" | tr '\n' ' '; }
y_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Position: [0-9-]*,\([0-9-]*\).*/\1/p'; }
x_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Position: \([0-9-]*\),.*/\1/p'; }
width_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }
# The colour at window coordinates ($2, $3) of window $1, as "r g b" from 0 to 255.
pixel() {
  local wx wy
  wx=$(x_of "$1")
  wy=$(y_of "$1")
  ffmpeg -loglevel error -f x11grab -video_size 1x1 -i "$DISPLAY+$((wx + $2)),$((wy + $3))" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 - | od -An -tu1 | xargs
}
click_at() {
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.2
  xdotool click 1
}

wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
wait_for '\[Tray\] System tray created successfully' 50 || { echo "the tray did not see the XEmbed tray"; fail=1; }
grep -q 'the tray icon is not visible' "$tmp/run.log" && { echo "the tray said its icon is not visible"; fail=1; }

bar=$(find_window '^Recorder$' '350x60') || { echo "no recorder bar"; fail=1; }
if [ -n "$bar" ]; then
  # With the tray to bring it back, the bar is left out of the window list.
  xprop -id "$bar" _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR || { echo "with a tray the bar is in the window list"; fail=1; }
  [ "$(y_of "$bar")" = 60 ] || { echo "the bar starts at $(geometry "$bar")"; fail=1; }
  # Hidden and shown again (the tray's Close Window, then Show Recorder), it comes back at its place.
  for round in 1 2; do
    in_window main "$(call hide_main_window)" >/dev/null || { echo "hide_main_window failed"; fail=1; }
    for _ in $(seq 50); do xdotool search --onlyvisible --name '^Recorder$' | grep -qx "$bar" || break; sleep 0.1; done
    in_window main "$(call show_main_window)" >/dev/null || { echo "show_main_window failed"; fail=1; }
    bar=$(find_window '^Recorder$' '350x60') || { echo "the bar did not come back"; fail=1; break; }
    sleep 0.5
    [ "$(y_of "$bar")" = 60 ] || { echo "round $round: the bar came back at $(geometry "$bar")"; fail=1; }
  done
fi

in_window main "$(call open_dashboard_window)" >/dev/null || { echo "open_dashboard_window failed"; fail=1; }
dash=$(find_window '^Recorder$' '9[0-9][0-9]x6[0-9][0-9]') || { echo "no dashboard window"; fail=1; }
if [ -n "$dash" ]; then
  in_window dashboard "document.querySelector('.titlebar')" 20 >/dev/null || { echo "the dashboard did not render"; fail=1; }
  sleep 1
  # One title bar: the page's fills the window from its top edge; no frame of the window manager.
  layout=$(in_window dashboard "[window.innerWidth, window.innerHeight, document.querySelector('.titlebar').getBoundingClientRect().top]")
  [ "$layout" = "[900,650,0]" ] || { echo "the page's viewport and bar: $layout"; fail=1; }
  extents=$(xprop -id "$dash" _NET_FRAME_EXTENTS 2>/dev/null)
  echo "$extents" | grep -q '= 0, 0, 0, 0' || { echo "the window manager frames the dashboard: $extents"; fail=1; }
  read -r r g b <<<"$(pixel "$dash" 300 10)"
  [ $((r + g + b)) -lt 240 ] || { echo "the top of the dashboard is light ($r $g $b), not the page's dark bar"; fail=1; }
  read -r r g b <<<"$(pixel "$dash" 20 26)"
  [ "$r" -gt 200 ] && [ "$g" -lt 140 ] || { echo "no close button at (14, 20): $r $g $b"; fail=1; }
  # Maximise and back.
  click_at "$dash" 60 26
  for _ in $(seq 50); do [ "$(width_of "$dash")" = 1920 ] && break; sleep 0.1; done
  [ "$(width_of "$dash")" = 1920 ] || { echo "maximise gave $(geometry "$dash")"; fail=1; }
  click_at "$dash" 60 26
  for _ in $(seq 50); do [ "$(width_of "$dash")" = 900 ] && break; sleep 0.1; done
  [ "$(width_of "$dash")" = 900 ] || { echo "restoring gave $(geometry "$dash")"; fail=1; }
  sleep 0.5
  # Dragging the empty part of the page's bar moves the window.
  x0=$(x_of "$dash")
  y0=$(y_of "$dash")
  xdotool mousemove --window "$dash" 720 14
  sleep 0.2
  xdotool mousedown 1
  sleep 0.3
  for step in $(seq 10); do xdotool mousemove_relative -- 12 8; sleep 0.05; done
  sleep 0.2
  xdotool mouseup 1
  sleep 0.5
  dx=$(($(x_of "$dash") - x0))
  dy=$(($(y_of "$dash") - y0))
  [ "$dx" -ge 100 ] && [ "$dx" -le 140 ] && [ "$dy" -ge 60 ] && [ "$dy" -le 100 ] ||
    { echo "dragging the bar moved the window by $dx, $dy"; fail=1; }
  # Minimise: the window leaves the screen and the window manager marks it hidden.
  click_at "$dash" 40 26
  for _ in $(seq 50); do xprop -id "$dash" _NET_WM_STATE | grep -q HIDDEN && break; sleep 0.1; done
  xprop -id "$dash" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN || { echo "minimise did not iconify"; fail=1; }
  # Opened again and closed with its button: hidden, as its close is.
  in_window main "$(call open_dashboard_window)" >/dev/null || { echo "open_dashboard_window failed"; fail=1; }
  dash=$(find_window '^Recorder$' '9[0-9][0-9]x6[0-9][0-9]') || { echo "the dashboard did not come back"; fail=1; }
  sleep 0.5
  [ -n "$dash" ] && click_at "$dash" 20 26
  wait_for "Close requested for 'dashboard', hiding instead" 50 || { echo "the close button did nothing"; fail=1; }
fi
in_window main "$(call is_tray_available)" | grep -q '"value":true' || { echo "the tray was not reported available"; fail=1; }

# The setup window has one title bar too, the page's header with its close button: the window asks
# for no decorations (_MOTIF_WM_HINTS: flags, functions, decorations = 0) and has no frame.
in_window main "$(call open_setup_window)" >/dev/null || { echo "open_setup_window failed"; fail=1; }
setup=$(find_window '^Ostrel - Setup$' '500x680') || { echo "no setup window"; fail=1; }
if [ -n "$setup" ]; then
  hints=$(xprop -id "$setup" _MOTIF_WM_HINTS 2>/dev/null)
  [ "$(echo "$hints" | sed -n 's/.*= *\([^,]*\), *\([^,]*\), *\([^,]*\).*/\3/p')" = 0x0 ] ||
    { echo "the setup window's decorations hint: $hints"; fail=1; }
  sleep 0.5
  extents=$(xprop -id "$setup" _NET_FRAME_EXTENTS 2>/dev/null)
  echo "$extents" | grep -q '= 0, 0, 0, 0' || { echo "the window manager frames the setup window: $extents"; fail=1; }
  # The page fills the window, its header at the top (within a pixel).
  layout=$(in_window setup "document.querySelector('.wizard-close') && [window.innerWidth, window.innerHeight, document.querySelector('.wizard-header').getBoundingClientRect().top <= 1]" 20)
  [ "$layout" = "[500,680,true]" ] || { echo "the setup page's viewport and header: $layout"; fail=1; }
fi

# Notch mode: the bar is 300 x 38, centred at the top edge, on the X server.
notch_at_top() {
  local w
  w=$(find_window '^Recorder$' '300x38') || { echo "no 300x38 notch bar ($1)"; fail=1; return; }
  for _ in $(seq 30); do [ "$(x_of "$w"),$(y_of "$w")" = "810,0" ] && break; sleep 0.1; done
  [ "$(x_of "$w"),$(y_of "$w")" = "810,0" ] || { echo "$1: the notch bar is at $(geometry "$w")"; fail=1; }
}
in_window main "(localStorage.setItem('window_style', 'notch'), 1)" >/dev/null
in_window main "$(call set_notch_mode '{enabled: true}')" >/dev/null || { echo "set_notch_mode failed"; fail=1; }
notch_at_top "notch mode"
# With hide until meeting on as well, after a restart the bar starts hidden and, shown, is the
# notch bar at the top edge again.
in_window main "$(call set_menu_bar_mode '{enabled: true}')" >/dev/null || { echo "set_menu_bar_mode failed"; fail=1; }
kill -TERM "$pid"
wait "$pid" || { echo "the first run ended with $?"; fail=1; }
mv "$tmp/run.log" "$tmp/run-1.log"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Notch\] Enabled notch mode' || { echo "the restarted bar did not enter notch mode"; fail=1; }
sleep 1
xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: (300x38|350x60)' && echo "$w"
done | grep -q . && { echo "the bar is shown although hidden until a meeting"; fail=1; }
in_window main "$(call show_main_window)" >/dev/null || { echo "show_main_window failed"; fail=1; }
notch_at_top "after a restart, hidden until a meeting"
[ -n "${SMOKE_SHOT:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 "$SMOKE_SHOT"
finish_smoke
