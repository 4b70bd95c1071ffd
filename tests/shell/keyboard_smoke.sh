#!/bin/bash
# The real program's dashboard in WebKitGTK under a window manager (openbox), driven with keys
# through the X server (xdotool key): Tab reaches the start button and the sidebar with a focus
# ring drawn, Enter opens the recordings and a recording, Shift+F10 and the Menu key open a row's
# own menu, and the web view's menu (Back, Forward, Reload...) never maps, on a row or elsewhere; the
# recording's long transcript scrolls by keys.
# The page is read through WebKit's remote inspector.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
start_window_manager
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!

# Mapped menus of the toolkit: a web view's own context menu is one.
toolkit_menus() {
  local n=0
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_POPUP_MENU' && n=$((n + 1))
  done
  echo "$n"
}
# The focused element of the dashboard's page: its text and whether a ring is drawn around it.
FOCUSED="(() => { const e = document.activeElement; if (!e || e === document.body) return 'none';
  const s = getComputedStyle(e); return (e.getAttribute('aria-label') || e.textContent.trim()) + '|' +
  (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 ? 'ring' : 'no ring'); })()"
# Presses Tab until the focused element's text matches $1 (an extended regular expression).
tab_to() {
  for _ in $(seq 40); do
    xdotool key --clearmodifiers Tab
    sleep 0.15
    local f
    f=$(in_window dashboard "$FOCUSED" 5)
    if echo "$f" | grep -Eq "^\"$1\|"; then
      echo "$f" | grep -q '|ring"' || { echo "$f: no focus ring"; fail=1; }
      return 0
    fi
  done
  echo "Tab never reached $1 (last: $f)"
  fail=1
  return 1
}

wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
db="$XDG_DATA_HOME/ostrel-recorder/recordings.db"
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
# Far more transcript lines than its panel shows.
transcript=$(for i in $(seq 60); do printf '[Mic] line %s of the call\n' "$i"; done)
sqlite3 -cmd ".timeout 5000" "$db" "INSERT INTO recordings (id, created_at, visited_at, title, duration, audio_path, notes, is_favorite, transcript)
  VALUES ('rec_keys', '$now', '$now', 'Keyboard call', 60, '', '', 0, '$transcript')"
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
in_window main "$(call open_dashboard_window)" >/dev/null || { echo "open_dashboard_window failed"; fail=1; }
dash=$(find_window '^Recorder$' '9[0-9][0-9]x6[0-9][0-9]') || { echo "no dashboard window"; exit 1; }
in_window dashboard "document.querySelector('.titlebar')" 20 >/dev/null || { echo "the dashboard did not render"; fail=1; }
xdotool windowactivate --sync "$dash" 2>/dev/null || xdotool windowfocus --sync "$dash"
sleep 1

# Nothing of the page has the focus: the web view's own menu would open here.
for key in shift+F10 Menu; do
  xdotool key --clearmodifiers "$key"
  sleep 0.8
  [ "$(toolkit_menus)" = 0 ] || { echo "$key on the page mapped the web view's own menu"; fail=1; xdotool key Escape; }
done

tab_to 'Start Recording' || true
tab_to '.*Recordings' || true
xdotool key --clearmodifiers Return
in_window dashboard "document.querySelector('.row[data-id=rec_keys]')" 10 >/dev/null || { echo "Enter did not show the recordings"; fail=1; }
tab_to 'Keyboard call.*' || true
for key in shift+F10 Menu; do
  xdotool key --clearmodifiers "$key"
  in_window dashboard "document.activeElement && document.activeElement.getAttribute('role') === 'menuitem'" 5 >/dev/null ||
    { echo "$key on a row did not open its menu"; fail=1; }
  [ "$(toolkit_menus)" = 0 ] || { echo "$key on a row mapped the web view's own menu"; fail=1; }
  xdotool key --clearmodifiers Escape
  in_window dashboard "!document.querySelector('.context-menu') && document.activeElement.closest('.row[data-id=rec_keys]')" 5 >/dev/null ||
    { echo "Escape did not close the row's menu back onto the row"; fail=1; }
done
xdotool key --clearmodifiers Return
in_window dashboard "document.querySelector('.recording-detail[data-id=rec_keys]')" 10 >/dev/null || { echo "Enter did not open the recording"; fail=1; }

# The transcript panel, opened by keys, scrolls by keys: Home to its first line, End to its last.
tab_to 'Transcript.*' || true
xdotool key --clearmodifiers Return
in_window dashboard "document.querySelector('.transcript-body')?.dataset.lines === '60'" 10 >/dev/null || { echo "Enter did not open the transcript"; fail=1; }
for _ in $(seq 40); do
  xdotool key --clearmodifiers Tab
  sleep 0.15
  in_window dashboard "document.activeElement.matches('.transcript-body')" 2 >/dev/null && break
done
in_window dashboard "document.activeElement.matches('.transcript-body')" 2 >/dev/null || { echo "Tab never reached the transcript"; fail=1; }
SCROLL="(() => { const e = document.querySelector('.transcript-body'); return e.scrollTop <= 0 ? 'top' : e.scrollTop + e.clientHeight >= e.scrollHeight - 2 ? 'end' : 'between ' + e.scrollTop + '/' + e.scrollHeight; })()"
for step in "Home top" "End end" "Prior between" "Home top" "Next between"; do
  set -- $step
  xdotool key --clearmodifiers "$1"
  sleep 0.8
  at=$(in_window dashboard "$SCROLL" 3 | tr -d '"')
  [ "${at%% *}" = "$2" ] || { echo "$1 in the transcript left it at the $at, not the $2"; fail=1; }
done

finish_smoke
