#!/bin/bash
# The real program on a small or scaled screen under a window manager (openbox):
#   window_fit_smoke.sh <program> <width>x<height> [GDK scale]
# The recorder bar sits 60 logical pixels below the top, centred, and keeps its centre when it
# collapses, is hovered and expands again. Every window the bar opens (dashboard, its settings
# dialog, notes, recordings, live transcript, setup) lies inside the screen with its frame, and no
# control or heading of its page lies under the bar; the setup wizard's Back and Continue can be
# reached. The notch bar's two bottom corners are rounded alike. Sizes come from the X server
# (xwininfo, _NET_FRAME_EXTENTS), controls from the pages through WebKit's remote inspector.
prog="$1"
size="$2"
scale="${3:-1}"
if [ -z "${FIT_SMOKE_INNER:-}" ]; then
  export FIT_SMOKE_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 ${size}x24" "$0" "$@"
fi
sw=${size%x*}
sh=${size#*x}
source "$(dirname "$0")/smoke_start.sh"
[ "$scale" != 1 ] && export GDK_SCALE="$scale"
start_window_manager
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!

# A window's frame on the screen as "x y width height" (physical pixels): its client area from
# xwininfo, grown by the frame the window manager reports.
frame_of() {
  local info l r t b
  info=$(xwininfo -id "$1")
  read -r l r t b <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')"
  python3 - "$info" "${l:-0}" "${r:-0}" "${t:-0}" "${b:-0}" <<'EOF'
import re, sys
info, l, r, t, b = sys.argv[1], *map(int, sys.argv[2:])
g = lambda k: int(re.search(k + r":\s*(-?\d+)", info).group(1))
print(g("Absolute upper-left X") - l, g("Absolute upper-left Y") - t, g("Width") + l + r, g("Height") + t + b)
EOF
}
client_of() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} /Height/{h=$2} END{print x, y, w, h}'; }
# The visible window titled $1 (the newest), other than the bar.
window_titled() {
  for _ in $(seq 100); do
    local w
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "${bar:-none}" | tail -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
# The page expression listing the visible controls and headings of a window's page, each as the
# part that its scrolling and clipping boxes leave in view: [left, top, right, bottom, name] in CSS
# pixels.
controls='JSON.stringify([...document.querySelectorAll("button, input, select, textarea, a[href], [role=button], [role=tab], h1, h2, h3")].flatMap((e) => {
  if (getComputedStyle(e).visibility === "hidden") return [];
  let { left: l, top: t, right: r, bottom: b } = e.getBoundingClientRect();
  for (let p = e.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const c = p.getBoundingClientRect();
    l = Math.max(l, c.left); t = Math.max(t, c.top); r = Math.min(r, c.right); b = Math.min(b, c.bottom);
  }
  l = Math.max(l, 0); t = Math.max(t, 0); r = Math.min(r, innerWidth); b = Math.min(b, innerHeight);
  const name = (e.getAttribute("title") || e.getAttribute("aria-label") || e.getAttribute("placeholder") || e.textContent || e.tagName + "." + e.className).trim().slice(0, 40);
  return r - l >= 1 && b - t >= 1 ? [[l, t, r, b, name]] : [];
}))'

wait_for 'Database initialized successfully' || { echo "no database"; cat "$tmp/run.log"; exit 1; }
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
bar=$(window_titled '^Recorder$') || { echo "no recorder bar"; cat "$tmp/run.log"; exit 1; }
bar_at() {
  local want_w=$1 x y w h
  for _ in $(seq 50); do
    read -r x y w h <<<"$(client_of "$bar")"
    [ "$w" = "$want_w" ] && [ $((x + w / 2)) = $((sw / 2)) ] && break
    sleep 0.1
  done
  [ "$w" = "$want_w" ] && [ "$h" = $((60 * scale)) ] && [ "$y" = $((60 * scale)) ] &&
    [ $((x + w / 2)) = $((sw / 2)) ] || { echo "$2: the bar is ${w}x$h at $x,$y, not $want_w wide, centred, $((60 * scale)) down"; fail=1; }
}
bar_at $((350 * scale)) "at start"
# Collapsed, hovered, left and expanded again through the bar's own buttons and the pointer.
in_window main "document.querySelector('button[title=Collapse]')?.click() || 1" >/dev/null
bar_at $((60 * scale)) "collapsed"
xdotool mousemove --window "$bar" $((20 * scale)) $((30 * scale))
bar_at $((100 * scale)) "collapsed and hovered"
xdotool mousemove 5 $((sh - 5))
bar_at $((60 * scale)) "collapsed, the pointer gone"
# The pointer passing over it again and again, faster than the window manager answers.
for _ in 1 2 3 4 5 6; do
  xdotool mousemove --window "$bar" $((20 * scale)) $((30 * scale))
  sleep 0.05
  xdotool mousemove 5 $((sh - 5))
  sleep 0.05
done
bar_at $((60 * scale)) "after the pointer passed over it quickly"
xdotool mousemove --window "$bar" $((20 * scale)) $((30 * scale))
bar_at $((100 * scale)) "hovered again"
in_window main "document.querySelector('button[title=Expand]')?.click() || 1" >/dev/null
xdotool mousemove 5 $((sh - 5))
bar_at $((350 * scale)) "expanded"
read -r bx by bw bh <<<"$(client_of "$bar")"

# Opens the window labelled $1 with the command $2 from the bar, waits for its page ($4 truthy)
# and checks its frame and controls against the screen and the bar.
check_window() {
  local label=$1 cmd=$2 title=$3 rendered=$4 w frame list
  in_window main "$(call "$cmd")" >/dev/null || { echo "$cmd was not answered"; fail=1; return; }
  w=$(window_titled "^$title\$") || { echo "no window titled $title"; fail=1; return; }
  in_window "$label" "$rendered" 20 >/dev/null || { echo "the $label window did not render"; fail=1; return; }
  sleep 0.5
  frame=$(frame_of "$w")
  list=$(in_window "$label" "$controls") || list='"[]"'
  python3 - "$label" "$frame" "$(client_of "$w")" "$list" "$sw $sh" "$bx $by $bw $bh" "$scale" <<'EOF' || fail=1
import json, sys
label, frame, client, listed, screen, bar, scale = sys.argv[1:]
fx, fy, fw, fh = map(int, frame.split()); cx, cy, cw, ch = map(int, client.split())
sw, sh = map(int, screen.split()); bx, by, bw, bh = map(int, bar.split()); s = float(scale)
bad = []
if fx < 0 or fy < 0 or fx + fw > sw or fy + fh > sh:
    bad.append(f"its frame {fw}x{fh} at {fx},{fy} leaves the {sw}x{sh} screen")
if fx < bx + bw and bx < fx + fw and fy < by + bh and by < fy + fh:
    bad.append(f"its frame {fw}x{fh} at {fx},{fy} lies under the bar {bw}x{bh} at {bx},{by}")
items = json.loads(json.loads(listed))
if not items:
    bad.append("its page shows no controls")
for l, t, r, b, name in items:
    l, t, r, b = cx + l * s, cy + t * s, cx + r * s, cy + b * s
    if l < bx + bw and bx < r and t < by + bh and by < b:
        bad.append(f"the bar covers {name!r} ({l:.0f},{t:.0f} to {r:.0f},{b:.0f})")
    if l < 0 or t < 0 or r > sw or b > sh:
        bad.append(f"{name!r} is off the screen ({l:.0f},{t:.0f} to {r:.0f},{b:.0f})")
for m in bad:
    print(f"{label}: {m}")
sys.exit(1 if bad else 0)
EOF
}
check_window dashboard open_dashboard_window Recorder "document.querySelector('.titlebar') && document.querySelector('input')"
check_window dashboard open_settings_window Recorder "[...document.querySelectorAll('h1, h2, h3')].some((h) => h.textContent.trim() === 'Settings')"
check_window notes open_notes_window "Ostrel - Notes" "document.querySelector('textarea')"
check_window recordings open_recordings_window "Ostrel - Recent Recordings" "document.querySelector('[data-page=RecentRecordings] h2')"
check_window transcript open_transcript_window "Ostrel - Live Transcript" "document.querySelector('h2, h3')"
check_window setup open_setup_window "Ostrel - Setup" "document.querySelector('.wizard-header')"
# The wizard's steps scroll inside the window, and Back and Continue of the permissions step stay
# in view at its bottom edge, on the screen, however far the step is scrolled.
in_window setup "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Get Started')?.click() || 1" >/dev/null
in_view='[...document.querySelectorAll("button")].filter((b) => ["Back", "Continue"].includes(b.textContent.trim())).every((x, _, all) => { const r = x.getBoundingClientRect(); return all.length === 2 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth && document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2) === x; })'
for end in 0 1; do
  in_window setup "(document.querySelector('.wizard-body').scrollTop = $end ? 1e6 : 0, $in_view)" 10 >/dev/null ||
    { echo "setup: Back and Continue are not in view (scrolled to the $([ $end = 1 ] && echo end || echo top))"; fail=1; }
done
check_window setup open_setup_window "Ostrel - Setup" "document.querySelector('[data-step=permissions]')"

# The notch bar in the light theme, switched to as the settings dialog does it: its two bottom
# corners are rounded alike (the screen's black shows in both), the edge between them is the bar's
# white.
in_window main "(localStorage.setItem('theme', 'light'), setTimeout(() => location.reload(), 200), 1)" >/dev/null
sleep 1
in_window main "document.querySelector('.floating-bar')" 20 >/dev/null || { echo "the bar did not come back"; fail=1; }
in_window main "$(call set_notch_mode '{enabled: true}')" >/dev/null || { echo "set_notch_mode failed"; fail=1; }
in_window main "$(call 'plugin:event|emit' "{event: 'window-style-changed', payload: {style: 'notch'}}")" >/dev/null ||
  { echo "window-style-changed was not sent"; fail=1; }
in_window main "document.querySelector('.notch-bar')" 20 >/dev/null || { echo "no notch bar"; fail=1; }
sleep 1
read -r nx ny nw nh <<<"$(client_of "$bar")"
pixel() {
  ffmpeg -loglevel error -f x11grab -video_size 1x1 -i "$DISPLAY+$1,$2" -frames:v 1 -f rawvideo -pix_fmt rgb24 - |
    od -An -tu1 | xargs
}
corner() { local r g b; read -r r g b <<<"$(pixel "$1" "$2")"; [ $((r + g + b)) -lt 200 ] && echo dark || echo light; }
bottom=$((ny + nh - 1))
shape="$(corner $((nx + 1)) "$bottom") $(corner $((nx + nw / 2)) "$bottom") $(corner $((nx + nw - 2)) "$bottom")"
[ "$nw" = $((300 * scale)) ] && [ "$nh" = $((38 * scale)) ] || { echo "the notch bar is ${nw}x$nh"; fail=1; }
[ "$shape" = "dark light dark" ] || { echo "the notch bar's bottom edge (left corner, middle, right corner): $shape"; fail=1; }
[ -n "${SMOKE_SHOT:-}" ] && ffmpeg -loglevel error -y -f x11grab -video_size "$size" -i "$DISPLAY" -frames:v 1 "$SMOKE_SHOT"
finish_smoke
