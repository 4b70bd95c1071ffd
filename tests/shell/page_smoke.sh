#!/bin/bash
# The real program's bar page in WebKitGTK: on a first run it renders, asks the native side for the
# installed models and the three access checks, and on their answers opens the setup window, whose
# wizard renders and has a command answered. No page command fails on the way.
prog="$1"
source "$(dirname "$0")/smoke_start.sh"
"$prog" >"$tmp/run.log" 2>&1 &
pid=$!
wait_for '\[Page\] First render of the bar' || { echo "the bar's page never rendered"; fail=1; }
# The page asks for the setup window only once the four checks before it have answered.
wait_for '\[WindowRouter\] Window label: setup' ||
  { echo "the first run did not open the setup window"; fail=1; }
wait_for '\[SetupWizard\] Shown, version 0\.1\.38' ||
  { echo "the setup wizard did not render or its version query was not answered"; fail=1; }
sleep 0.5
finish_smoke
