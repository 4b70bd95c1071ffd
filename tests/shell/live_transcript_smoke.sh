#!/bin/bash
# The real program's live-transcript window in WebKitGTK through a long meeting: the bar's page
# emits 2,000 "transcript" events at 20 a second through the native side, which delivers them to
# every window as it does each recognised line. The window's web process (its memory read from
# /proc) grows by at most 30 MiB over them, and its page answers within 2 s of the last, showing it
# in view. Then the reader scrolls up: "↓ Latest" shows and the pane stays where the reader is
# while lines come; the button brings the newest line back into view and the pane follows again.
# The page is read through WebKit's remote inspector.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
# A speech model present, so that the window shows the transcript rather than the notice.
mkdir -p "$XDG_DATA_HOME/com.ostrel.recorder/models"
: >"$XDG_DATA_HOME/com.ostrel.recorder/models/ggml-tiny.bin"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }

# The WebKit web processes among the program's descendants.
web_processes() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$pid" '{ parent[$1] = $2; comm[$1] = $3 }
    END { for (p in comm) if (comm[p] ~ /^WebKitWebProces/) for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; break } }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Emits lines $1 to $2 - 1 from the bar at 20 a second; window.__fed counts those sent, and
# window.__lastSent is when the last was.
feed() {
  in_window main "(window.__fed = $1, window.__feed = setInterval(() => { const i = window.__fed; if (i >= $2) return clearInterval(window.__feed);
    window.__fed++; window.webkit.messageHandlers.ostrel.postMessage({ cmd: 'plugin:event|emit', args: { event: 'transcript', payload: {
      text: 'line ' + i + ' of the meeting: we went over the figures for the next quarter and agreed on the plan',
      source: i % 2 ? 'system' : 'mic', timestamp: Date.now(), is_final: true } } }); window.__lastSent = Date.now(); }, 50), true)" >/dev/null || { echo "the bar did not start the feed"; fail=1; }
  in_window main "window.__fed >= $2" $(( ($2 - $1) / 5 + 60 )) >/dev/null || { echo "the bar did not send lines $1 to $2"; fail=1; }
}
# Whether line $1 is the newest entry, in the pane's view, and the pane follows (no "↓ Latest").
newest_in_view() {
  echo "(() => { const pane = document.querySelector('.transcript-pane'), ps = pane.querySelectorAll('.entry p'), p = ps[ps.length - 1];
    if (!p || !p.textContent.startsWith('line $1 ') || window.latest()) return false;
    const r = p.getBoundingClientRect(), b = pane.getBoundingClientRect(); return r.top >= b.top && r.bottom <= b.bottom + 1; })()"
}

in_window main "$(call open_transcript_window)" >/dev/null || { echo "open_transcript_window was not answered"; exit 1; }
in_window transcript "document.querySelector('[data-count]')?.textContent === '0 entries'" 20 >/dev/null ||
  { echo "the window did not render its transcript"; cat "$tmp/run.log"; exit 1; }
# The window's web process is the one that works while its page does (the setup window, which a
# first run opens, and a spare that WebKit may start have one each too).
declare -A ticks
for p in $(web_processes); do ticks[$p]=$(cpu_ticks "$p"); done
in_window transcript "(() => { const t = Date.now(); while (Date.now() - t < 1500); return true; })()" >/dev/null
web="" most=0
for p in "${!ticks[@]}"; do
  d=$(( $(cpu_ticks "$p") - ticks[$p] ))
  [ "$d" -gt "$most" ] && { most=$d; web=$p; }
done
[ -n "$web" ] || { echo "no web process worked for the window's page"; exit 1; }
in_window transcript "(window.latest = () => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '↓ Latest'), true)" >/dev/null
# When the last line is in the window's page (its own clock, which the bar's shares): a page that
# still works through earlier lines has it later.
in_window transcript "(new MutationObserver((m, o) => { const ps = document.querySelectorAll('.transcript-pane .entry p');
  if (ps.length && ps[ps.length - 1].textContent.startsWith('line 1999 ')) { window.__arrived = Date.now(); o.disconnect(); } })
  .observe(document.querySelector('.transcript-pane'), { childList: true, subtree: true }), true)" >/dev/null
sleep 5
start_kib=$(rss_kib "$web")

feed 0 2000
in_window transcript "$(newest_in_view 1999)" 120 >/dev/null || { echo "line 1999 never came into view"; fail=1; }
answer_ms=$(in_window transcript "window.__arrived && String(window.__arrived - $(in_window main "window.__lastSent"))" 10 | tr -d '"')
count=$(in_window transcript "document.querySelector('[data-count]').textContent")
[ "$count" = '"1500 entries"' ] || { echo "the window counts $count after 2000 lines"; fail=1; }
sleep 3
grown_kib=$(( $(rss_kib "$web") - start_kib ))
echo "the window's web process grew $((grown_kib / 1024)) MiB over 2000 lines; its page answered ${answer_ms} ms after the last"
[ "$grown_kib" -le $((30 * 1024)) ] || { echo "its web process grew more than 30 MiB"; fail=1; }
[ -n "$answer_ms" ] && [ "$answer_ms" -le 2000 ] || { echo "its page answered later than 2 s after the last line"; fail=1; }

# The reader scrolls up: the pane stays there while lines come, under "↓ Latest".
in_window transcript "(document.querySelector('.transcript-pane').scrollTop = 0, true)" >/dev/null
in_window transcript "window.latest()" 10 >/dev/null || { echo "no \"↓ Latest\" once scrolled up"; fail=1; }
feed 2000 2040
in_window transcript "document.querySelector('.transcript-pane').scrollTop === 0 && window.latest()" >/dev/null ||
  { echo "the pane left the reader's place as lines came"; fail=1; }
in_window transcript "(window.latest().click(), true)" >/dev/null
in_window transcript "$(newest_in_view 2039)" 10 >/dev/null || { echo "\"↓ Latest\" did not bring the newest line into view"; fail=1; }
feed 2040 2060
in_window transcript "$(newest_in_view 2059)" 10 >/dev/null || { echo "the pane did not follow again after \"↓ Latest\""; fail=1; }
finish_smoke
