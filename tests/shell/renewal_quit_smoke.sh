#!/bin/bash
# The real program quit while the sign-in's renewal is held by the identity provider (a local one
# that takes the refresh request and answers only after 90 s): the program ends within a few
# seconds of the quit, as it does without a renewal, and the stored sign-in is kept, so the next
# run can renew it. The keychain is a gnome-keyring Secret Service on the test's session bus.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
kill_at_exit idp
idp_port=$(free_port)
export OSTREL_IDP_URL="http://127.0.0.1:$idp_port"
private_runtime_dir
printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
  { echo "no Secret Service"; exit 1; }
# An expired sign-in whose refresh token is "refresh-1".
printf '%s' '{"access_token":"old-access","refresh_token":"refresh-1","expiry":"2020-01-01T00:00:00Z","use_staging":false}' |
  secret-tool store --label=Ostrel service com.ostrel.recorder account auth_tokens ||
  { echo "the sign-in could not be stored"; exit 1; }
# The provider: logs each token request's form, then holds its answer for 90 s.
python3 - "$idp_port" >"$tmp/idp.log" 2>&1 <<'EOF' &
import http.server, json, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        form = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        print("token request:", form, flush=True)
        time.sleep(90)
        data = json.dumps({"access_token": "new-access", "token_type": "Bearer", "expires_in": 3600,
                           "refresh_token": "refresh-2"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
idp=$!
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; cat "$tmp/run.log"; exit 1; }
# The Account tab's check finds the sign-in expired and starts its renewal.
in_window main "(window.webkit.messageHandlers.ostrel.postMessage({cmd: 'get_auth_status', args: {}}), true)" >/dev/null
for _ in $(seq 200); do grep -q 'refresh_token=refresh-1' "$tmp/idp.log" && break; sleep 0.1; done
grep -q 'refresh_token=refresh-1' "$tmp/idp.log" || { echo "no renewal reached the provider"; cat "$tmp/run.log"; exit 1; }
sleep 1
quit_at=$(date +%s%N)
kill -TERM "$pid"
wait "$pid"
status=$?
took_ms=$(( ($(date +%s%N) - quit_at) / 1000000 ))
[ "$status" -eq 0 ] || { echo "the program ended with $status"; fail=1; }
# Without a renewal the program ends in about 2 s; the bound leaves room for a loaded machine.
[ "$took_ms" -lt 8000 ] || { echo "the program took ${took_ms} ms to end after the quit"; fail=1; }
record=$(secret-tool lookup service com.ostrel.recorder account auth_tokens 2>/dev/null)
echo "$record" | grep -q '"refresh_token":"refresh-1"' || { echo "the sign-in was not kept: '$record'"; fail=1; }
[ "$(grep -c 'token request' "$tmp/idp.log")" -eq 1 ] || { echo "the renewal was sent more than once"; fail=1; }
[ "$fail" -eq 0 ] || cat "$tmp/run.log"
exit "$fail"
