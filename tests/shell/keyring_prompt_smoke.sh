#!/bin/bash
# The real program's Account tab signing in with a pasted access token on a desktop whose
# gnome-keyring has no keyring yet, so that saving it asks for a new keyring's password (gcr's mock
# prompter answers, after a delay, as a user would; $2 runs it with the Secret Service). The first
# prompt is dismissed: the tab alerts that the token could not be saved, while the windows stayed
# live during the prompt. The second is answered: the token is stored, checked against a local
# workspace service, and the tab shows the user logged in. The program runs on throughout.
prog="$1"
prompter="$2"
source "$(dirname "$0")/smoke_start.sh"
kill_at_exit api
api_port=$(free_port)
export OSTREL_API_URL="http://127.0.0.1:$api_port"
private_runtime_dir
# The workspace service: one workspace for the token "pasted-token", an error for any other.
python3 - "$api_port" >"$tmp/api.log" 2>&1 <<'EOF' &
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        ok = self.headers.get("Authorization") == "Bearer pasted-token"
        body = [{"data": {"my_users": [{"id": 1, "organization": {"id": 7, "name": "Team", "segment_identifier": "team"}}]}}] \
            if ok else {"errors": [{"message": "invalid token"}]}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
api=$!
start_window_manager
coproc KEYRING { "$prompter"; }
read -r -t 20 ready <&"${KEYRING[0]}"
[ "${ready:-}" = ready ] || { echo "no Secret Service with the mock prompter"; exit 1; }
# Sends a command to the prompter and checks its answer.
tell() {
  local answer
  echo "$1" >&"${KEYRING[1]}"
  read -r -t 10 answer <&"${KEYRING[0]}"
  [ "$answer" = "${2:-ok}" ] || { echo "the prompter answered '$answer' to $1"; fail=1; }
}
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }
in_window main "$(call open_dashboard_window)" >/dev/null || { echo "open_dashboard_window failed"; fail=1; }
in_window dashboard "document.querySelector('.titlebar')" 20 >/dev/null || { echo "the dashboard did not render"; fail=1; }
in_window main "$(call 'plugin:event|emit' "{event: 'open-settings-modal', payload: {tab: 'account'}}")" >/dev/null
in_window dashboard "document.querySelector('[data-signed-in=false]')" 20 >/dev/null || { echo "no signed-out Account tab"; fail=1; }
click() { in_window dashboard "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '$1'); b?.click(); return !!b; })()" 10 >/dev/null || { echo "no button $1"; fail=1; }; }
click "Use access token instead"
in_window dashboard "(() => { const i = document.querySelector('input[placeholder=\"Access token...\"]'); if (!i) return false;
  i.value = 'pasted-token'; i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()" 10 >/dev/null ||
  { echo "no token input"; fail=1; }
tell "delay 3000"

# Login while the bar's page keeps calling a command: each call is answered within a second.
login_and_time() {
  in_window main "(window.__slowest = 0, window.__timer = setInterval(() => { const t = performance.now();
    window.webkit.messageHandlers.ostrel.postMessage({cmd: 'get_recording_status', args: {}})
      .then(() => { window.__slowest = Math.max(window.__slowest, performance.now() - t); }); }, 200), 1)" >/dev/null
  in_window dashboard "(() => { const b = document.querySelector('.token-form .btn.primary'); b?.click(); return !!b; })()" 10 >/dev/null ||
    { echo "no Login button in the token form"; fail=1; }
}
slowest() { in_window main "(clearInterval(window.__timer), Math.round(window.__slowest))"; }

# Dismissed: the tab alerts that the token could not be saved.
tell cancel
login_and_time
dialog=""
for _ in $(seq 150); do
  for w in $(xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" | grep -Eq 'Geometry: (350x60|9[0-9][0-9]x6[0-9][0-9])' || dialog=$w
  done
  [ -n "$dialog" ] && break
  sleep 0.1
done
[ -n "$dialog" ] || { echo "no alert after the dismissed prompt"; fail=1; }
wait_for 'CONSOLE ERROR Failed to save token: CommandError: Failed to save to keyring: ' 50 || { echo "no save failure"; fail=1; }
tell expecting 0
t=$(slowest)
[ "${t:-9999}" -lt 1000 ] || { echo "a call of the bar's page waited ${t} ms during the prompt"; fail=1; }
[ -n "$dialog" ] && { xdotool windowactivate --sync "$dialog" 2>/dev/null; xdotool key --clearmodifiers Return; }
for _ in $(seq 50); do xdotool search --onlyvisible --name '^Recorder$' 2>/dev/null | grep -qx "$dialog" || break; sleep 0.1; done

# Answered: the token is stored, checked and the tab shows the user logged in.
tell "password keyring-password"
login_and_time
in_window dashboard "document.querySelector('[data-signed-in=true]')?.textContent.includes('✓ Logged in')" 20 >/dev/null ||
  { echo "not logged in after the answered prompt"; fail=1; }
tell expecting 0
t=$(slowest)
[ "${t:-9999}" -lt 1000 ] || { echo "a call of the bar's page waited ${t} ms during the second prompt"; fail=1; }
secret-tool lookup service com.ostrel.recorder account auth_tokens 2>/dev/null | grep -q '"access_token":"pasted-token"' ||
  { echo "the token is not in the keyring"; fail=1; }
kill -0 "$pid" 2>/dev/null || { echo "the program ended"; cat "$tmp/run.log"; exit 1; }
# The dismissed save's failure is reported on purpose; no other page error is.
SMOKE_EXPECTED_ERRORS='CONSOLE ERROR Failed to save token: CommandError: Failed to save to keyring: '
finish_smoke
