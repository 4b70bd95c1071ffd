#!/bin/bash
# The real program on a 1024 x 600 screen under a window manager (openbox) with no tray, from a cold
# start, with the keyboard alone (xdotool key): the setup wizard's steps, each opening with the focus on its heading; "Start
# Using Ostrel" hands the focus to the recorder bar, which the window list (Alt+Tab) names; the bar
# starts and stops a recording with the focus kept on its button; the dashboard that the stop opens
# is closed with Alt+F4 and Ctrl+W and each time found again from the bar; the dashboard's search,
# a recording opened, renamed and deleted, Back by Escape and Alt+Left, each leaving the focus on
# the new view's first control or heading; the collapsed bar's Expand is reached by Tab. The pages
# are read through WebKit's remote inspector, the windows from the X server. No control that takes the
# focus is covered (by the wizard's Back and Continue, which stay at the bottom of a step that scrolls).
prog="$1"
if [ -z "${ENTRY_SMOKE_INNER:-}" ]; then
  export ENTRY_SMOKE_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1024x600x24" "$0" "$@"
fi
source "$(dirname "$0")/smoke_start.sh"
start_private_pulse
start_window_manager
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!

# The focused element of a page: its name (aria-label, else title, else text), or "none" when the
# page's body has the focus.
FOCUSED="(() => { const e = document.activeElement; if (!e || e === document.body) return 'none';
  return (e.getAttribute('aria-label') || e.getAttribute('title') || e.textContent.trim()).slice(0, 40); })()"
focused_in() { in_window "$1" "$FOCUSED" 5 | tr -d '"'; }
# Whether the focused element of a page shows at its centre, or what covers it.
COVERED="(() => { const e = document.activeElement; if (!e || e === document.body) return 'clear';
  const r = e.getBoundingClientRect(); const x = Math.min(Math.max((r.left + r.right) / 2, 0), innerWidth - 1);
  const y = Math.min(Math.max((r.top + r.bottom) / 2, 0), innerHeight - 1); const h = document.elementFromPoint(x, y);
  return h && (h === e || e.contains(h)) ? 'clear' : 'covered by ' + (h ? h.tagName + '.' + h.className : 'nothing'); })()"
uncovered() {
  local c
  c=$(in_window "$1" "$COVERED" 5 | tr -d '"')
  [ "$c" = clear ] || { echo "$1: the focused '$2' is $c"; fail=1; }
}
key() {
  xdotool key --clearmodifiers "$@"
  sleep 0.3
}
# Presses Tab in the window labelled $1 until its focused element's name matches $2 (an extended
# regular expression, whole name).
tab_to() {
  local f=""
  for _ in $(seq 40); do
    key Tab
    f=$(focused_in "$1")
    [ "$1" = setup ] && uncovered "$1" "$f"
    echo "$f" | grep -Eqx "$2" && { uncovered "$1" "$f"; return 0; }
  done
  echo "$1: Tab never reached $2 (last: $f)"
  fail=1
  return 1
}
# The focus in window $1 comes to rest on an element named $2 (a regular expression) after: $3.
focus_lands() {
  local f=""
  for _ in $(seq 20); do
    f=$(focused_in "$1")
    echo "$f" | grep -Eqx "$2" && { uncovered "$1" "$f"; return 0; }
    sleep 0.25
  done
  echo "$1: after $3 the focus is on '$f', not $2"
  fail=1
}
active_is() {
  for _ in $(seq 30); do [ "$(xdotool getactivewindow 2>/dev/null)" = "$2" ] && return 0; sleep 0.2; done
  echo "after $3 the active window is $(xdotool getactivewindow getwindowname 2>/dev/null), not the $1"
  fail=1
}
hidden() {
  for _ in $(seq 30); do xdotool search --onlyvisible --name "$2" 2>/dev/null | grep -qx "$1" || return 0; sleep 0.2; done
  echo "window $1 is still shown after $3"
  fail=1
}

wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
bar=$(find_window '^Recorder$' '350x60') || { echo "no recorder bar"; cat "$tmp/run.log"; exit 1; }
setup=$(find_window '^Ostrel - Setup$' '[0-9]+x[0-9]+') || { echo "a cold start opened no setup wizard"; cat "$tmp/run.log"; exit 1; }
# A speech model is in place (no download here), so the model step lets the wizard go on.
mkdir -p "$XDG_DATA_HOME/com.ostrel.recorder/models"
head -c 4096 /dev/zero >"$XDG_DATA_HOME/com.ostrel.recorder/models/ggml-base.en.bin"
in_window setup "document.querySelector('[data-step=welcome] .wizard-close')" 20 >/dev/null || { echo "the wizard did not render"; fail=1; }
active_is "setup wizard" "$setup" "a cold start"
xprop -id "$bar" _NET_WM_STATE | grep -q SKIP_TASKBAR && { echo "with no tray the bar is left out of the window list"; fail=1; }

tab_to setup 'Get Started' && key Return
focus_lands setup 'Permissions' 'Get Started'
for step in 'AI Models' 'Appearance' 'Ready to Go'; do
  tab_to setup 'Continue' && key Return
  focus_lands setup "$step" "Continue to $step"
  top=$(in_window setup "document.querySelector('.wizard-body').scrollTop === 0 ? 'top' : 'scrolled'" 5 | tr -d '"')
  [ "$top" = top ] || { echo "the step $step opened scrolled past its heading"; fail=1; }
done
tab_to setup 'Start Using Ostrel' && key Return
hidden "$setup" '^Ostrel - Setup$' "Start Using Ostrel"
active_is "recorder bar" "$bar" "Start Using Ostrel"

tab_to main 'Start Recording' && key Return
in_window main "document.querySelector('.floating-bar[data-status=recording]')" 10 >/dev/null || { echo "Enter on Start Recording started nothing"; fail=1; }
focus_lands main 'Stop recording' 'the start'
sleep 2
key Return
wait_for 'session-stopped\|Recording stopped\|recording-stopped' 100 >/dev/null
dash=$(for _ in $(seq 100); do xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null | grep -vx "$bar" && break; sleep 0.1; done | head -n 1)
[ -n "$dash" ] || { echo "the stop opened no dashboard"; cat "$tmp/run.log"; exit 1; }
active_is dashboard "$dash" "the stop"
in_window dashboard "document.querySelector('.titlebar')" 20 >/dev/null || { echo "the dashboard did not render"; fail=1; }
sleep 1

# Closed and found again: Alt+F4, then the bar's Recent Recordings; Alt+Tab between the two.
key alt+F4
hidden "$dash" '^Recorder$' "Alt+F4"
active_is "recorder bar" "$bar" "Alt+F4 on the dashboard"
tab_to main 'Recent Recordings' && key Return
active_is dashboard "$dash" "Recent Recordings on the bar"
key alt+Tab
active_is "recorder bar" "$bar" "Alt+Tab from the dashboard"
key alt+Tab
active_is dashboard "$dash" "Alt+Tab from the bar"

# A recording shown after the stop goes Back with Escape.
if in_window dashboard "document.querySelector('.recording-detail')" 3 >/dev/null; then
  key Escape
  in_window dashboard "!document.querySelector('.recording-detail')" 5 >/dev/null || { echo "Escape did not go Back"; fail=1; }
  focus_lands dashboard 'Coming Soon' 'Back by Escape'
fi
tab_to dashboard '.*Recordings' && key Return
in_window dashboard "document.querySelector('.row[data-id^=recording_]')" 10 >/dev/null || { echo "the recordings list shows no recording"; fail=1; }
tab_to dashboard 'Search recordings'
xdotool type --delay 60 'Recording'
sleep 1
key Down
focus_lands dashboard 'Recording .*' 'Down from the search field'
key Return
in_window dashboard "document.querySelector('.recording-detail[data-mode=playback]')" 10 >/dev/null || { echo "Enter on the first result did not open it"; fail=1; }
focus_lands dashboard 'Rename' 'opening a recording'
key Return
key ctrl+a
xdotool type --delay 40 'Keys call'
key Return
in_window dashboard "document.querySelector('.detail-title')?.textContent === 'Keys call'" 10 >/dev/null || { echo "the rename was not saved"; fail=1; }
focus_lands dashboard 'Rename' 'a saved rename'
key alt+Left
in_window dashboard "!document.querySelector('.recording-detail')" 5 >/dev/null || { echo "Alt+Left did not go Back"; fail=1; }
focus_lands dashboard 'All' 'Back by Alt+Left'
tab_to dashboard 'Search recordings'
key ctrl+a
xdotool type --delay 60 'Keys'
key Return
in_window dashboard "document.querySelector('.recording-detail[data-mode=playback] .detail-title')?.textContent === 'Keys call'" 10 >/dev/null ||
  { echo "Enter in the search field did not open the first result"; fail=1; }
focus_lands dashboard 'Rename' 'Enter in the search field'
tab_to dashboard 'Delete recording' && key Return
sleep 1
key alt+o
in_window dashboard "!document.querySelector('.recording-detail')" 10 >/dev/null || { echo "the deletion did not go back to the list"; fail=1; }
focus_lands dashboard 'All' 'a delete'

key ctrl+w
hidden "$dash" '^Recorder$' "Ctrl+W"
active_is "recorder bar" "$bar" "Ctrl+W on the dashboard"

# The collapsed bar: Expand is one Tab away from Start and the focus follows the toggle.
tab_to main 'Collapse' && key Return
focus_lands main 'Expand' 'Collapse'
[ "$(xdotool getwindowgeometry "$bar" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')" = 100 ] || { echo "the collapsed bar with the focus is not 100 wide"; fail=1; }
key shift+Tab
focus_lands main 'Start Recording' 'Shift+Tab from Expand'
key Tab
focus_lands main 'Expand' 'Tab from Start'
key Return
focus_lands main 'Collapse' 'Expand'
[ -n "${SMOKE_SHOT:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1024x600 -i "$DISPLAY" -frames:v 1 "$SMOKE_SHOT"
finish_smoke
