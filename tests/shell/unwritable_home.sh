#!/bin/bash
# The real program with HOME on a read-only disk and no XDG folders set: it cannot make its data
# folder, says so in a dialog that names the folder it cannot write, and ends with status 1 once
# the dialog is closed. The read-only disk is a bind mount in a mount namespace of the script's own.
set -u
prog="$1"
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${UNWRITABLE_HOME_INSIDE:-}" ]; then
  exec env UNWRITABLE_HOME_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi
source "$here/start_failure.sh"
tmp=$(mktemp -d)
home="$tmp/home"
mkdir -p "$home"
trap 'kill "${pid:-}" 2>/dev/null; umount "$home" 2>/dev/null; rm -rf "$tmp"' EXIT
mount --bind "$home" "$home" && mount -o remount,bind,ro "$home" || { echo "cannot make $home read-only"; exit 1; }
# The accessibility bus, which the session bus starts on demand, keeps its socket in a folder of
# this test's own rather than in the account's home shared with other tests.
mkdir -m 700 "$tmp/run"
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{'XDG_RUNTIME_DIR': '$tmp/run', 'HOME': '$tmp/run'}" >/dev/null
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME APPDATA
export HOME="$home"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
fail=0
dialog=$(start_failure_dialog "$pid")
if [ -z "$dialog" ]; then
  echo "no dialog appeared"; fail=1
else
  want="Ostrel Recorder cannot write to the folder $home (Read-only file system), so it cannot create its data folder $home/.local/share/com.ostrel.recorder."
  shown=""
  for _ in $(seq 50); do
    shown=$(a11y_all_names)
    grep -qF "$want" <<<"$shown" && break
    sleep 0.2
  done
  grep -qF "$want" <<<"$shown" || { echo "the dialog does not say which folder cannot be written; it shows:"; echo "$shown"; fail=1; }
  kill -0 "$pid" 2>/dev/null || { echo "the program did not wait for the dialog to be closed"; fail=1; }
  close_dialog "$dialog"
fi
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"
status=$?
pid=""
[ "$status" -eq 1 ] || { echo "the program ended with $status, not 1"; fail=1; }
[ "$fail" -eq 0 ] || cat "$tmp/run.log"
exit "$fail"
