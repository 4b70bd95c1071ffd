#!/bin/bash
# The real program under a window manager (openbox) with a private PulseAudio server: the dashboard
# follows a recording; at the stop its view turns to playback and the bottom bar's Transcript and AI
# toggles keep their place while the audio file is looked for (they moved by about 70 px when the
# player's position appeared, so a click just after the stop missed them); a real click on "AI" at
# once opens the assistant. Then the recording opened from the list with a real click on its row
# opens its transcript with a real click on "Transcript" as soon as the toggle shows. The page is
# read through WebKit's remote inspector; clicks go to the X window with xdotool.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
start_private_pulse
start_window_manager
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }

# The centre of the element the page expression $1 gives in the dashboard, as "x y".
centre() {
  in_window dashboard "(() => { const b = $1; if (!b) return false; const r = b.getBoundingClientRect();
    return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })()" "${2:-10}" | tr -d '"'
}
click_at() {
  xdotool mousemove --window "$dash" $1
  sleep 0.1
  xdotool click 1
}

in_window main "$(call start_recording '{ micMuted: false, speakerMuted: false }')" >/dev/null || { echo "no start"; fail=1; }
in_window main "$(call open_dashboard_window)" >/dev/null || { echo "open_dashboard_window failed"; fail=1; }
dash=$(find_window '^Recorder$' '9[0-9][0-9]x6[0-9][0-9]') || { echo "no dashboard window"; exit 1; }
in_window dashboard "document.querySelector('.recording-detail[data-mode=live] .bottom-bar')" 20 >/dev/null ||
  { echo "the dashboard did not follow the recording"; fail=1; }
# The toggles' left edges at every frame once the view is playback.
in_window dashboard "(window.__toggles = new Set(), (function frame() {
  if (document.querySelector('.recording-detail[data-mode=playback]'))
    window.__toggles.add([...document.querySelectorAll('.bottom-bar .toggle')].map((b) => Math.round(b.getBoundingClientRect().left)).join('/'));
  requestAnimationFrame(frame);
})(), 1)" >/dev/null
sleep 2
in_window main "$(call stop_recording)" >/dev/null || { echo "no stop"; fail=1; }
toggles="[...document.querySelectorAll('.recording-detail[data-mode=playback] .bottom-bar .toggle')]"
ai=$(centre "$toggles[1]")
click_at "$ai"
in_window dashboard "$toggles[1].classList.contains('active')" 5 >/dev/null ||
  { echo "a click on AI just after the stop did not open the assistant"; fail=1; }
in_window dashboard "document.querySelector('[data-player]')" 10 >/dev/null || { echo "the player never got the audio"; fail=1; }
sleep 1
moves=$(in_window dashboard "[...window.__toggles].join(' ')")
[ "$(echo "$moves" | tr -d '"' | wc -w)" = 1 ] || { echo "the toggles moved after the stop: $moves"; fail=1; }

# The recording opened from the Recordings list with a real click on its row.
click_at "$(centre "document.querySelector('.sidebar-entry[data-tab=recordings]')")"
click_at "$(centre "document.querySelector('.row-open')")"
click_at "$(centre "$toggles[0]")"
in_window dashboard "$toggles[0].classList.contains('active') && document.querySelector('.with-panel')" 5 >/dev/null ||
  { echo "a click on Transcript as soon as the view showed did not open the transcript"; fail=1; }
[ -n "${SMOKE_SHOT:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i "$DISPLAY" -frames:v 1 "$SMOKE_SHOT"
finish_smoke
