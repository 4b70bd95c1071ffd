# The shared start of the smoke scripts that drive the real program, sourced by them once they have
# read their arguments. It gives them `here` (this folder); `tmp`, a private folder that holds the
# program's data, configuration and home (exported as XDG_DATA_HOME, XDG_CONFIG_HOME and HOME) and
# the logs; `port`, the program's WebKit remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER), with the
# pages' console in the program's output; `fail`, 0; and the helpers of smoke_remote.sh and
# smoke_end.sh. At exit the processes named with `kill_at_exit` (the program's `pid` from the
# start) are ended and `tmp` removed.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
smoke_processes=(pid)
# Ends, when the script exits, the processes whose ids the variables named $@ then hold.
kill_at_exit() { smoke_processes+=("$@"); }
end_smoke_processes() {
  local name ids=()
  for name in "${smoke_processes[@]}"; do [ -n "${!name:-}" ] && ids+=("${!name}"); done
  [ "${#ids[@]}" -eq 0 ] || kill "${ids[@]}" 2>/dev/null
  rm -rf "$tmp"
}
trap end_smoke_processes EXIT
# A private runtime folder (XDG_RUNTIME_DIR, mode 700), for a keyring or bus of the script's own.
private_runtime_dir() {
  export XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}
# A TCP port on 127.0.0.1 that nothing listens on.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" HOME="$tmp" OSTREL_WEBKIT_CONSOLE=1
export WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port"
fail=0
source "$here/smoke_remote.sh"
source "$here/smoke_end.sh"
