# Helpers of the scripts that watch the program fail to start, sourced by them: its dialog, and
# what the desktop's accessibility layer (AT-SPI) shows of it; they need the X server and the
# session bus that run-under-x.sh gives.

# The dialog's window once the program $1 shows it (at most 15 s), or nothing when it ends first.
start_failure_dialog() {
  local w
  for _ in $(seq 150); do
    w=$(xdotool search --onlyvisible --name '^Ostrel Recorder cannot start$' 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Closes the dialog $1 as the user does, with its default button.
close_dialog() { xdotool windowfocus --sync "$1" key Return; }

# The accessibility bus's address (started on demand by the session bus).
a11y_address() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress |
    sed -E "s/^\('(.*)',\)$/\1/"
}

# Every name of the accessible objects below (bus name $2, object path $3) on the bus at $1, one
# per line: window titles, labels' texts, buttons' names.
a11y_names() {
  local addr=$1 bus=$2 path=$3 child
  gdbus call --address "$addr" --dest "$bus" --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
    org.a11y.atspi.Accessible Name 2>/dev/null | sed -E "s/^\(<'(.*)'>,\)$/\1/"
  gdbus call --address "$addr" --dest "$bus" --object-path "$path" --method org.a11y.atspi.Accessible.GetChildren \
    2>/dev/null | grep -oE "'[^']+', (objectpath )?'/[^']*'" | sed -E "s/'([^']+)', (objectpath )?'([^']+)'/\1 \3/" |
    while read -r cbus cpath; do a11y_names "$addr" "$cbus" "$cpath"; done
}

# Every name that the running programs' accessible objects show.
a11y_all_names() {
  local addr
  addr=$(a11y_address) || return 1
  a11y_names "$addr" org.a11y.atspi.Registry /org/a11y/atspi/accessible/root
}
