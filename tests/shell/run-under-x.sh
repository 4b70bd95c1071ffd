#!/bin/sh
# Runs a test program inside its own session bus and X server, as CI has neither.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
