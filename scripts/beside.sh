#!/usr/bin/env bash
# Runs COMMAND at the lowest CPU priority while TEST_COMMAND runs, then waits
# for it: `make test` builds the shipped programs in the time the tests leave
# the processors idle (waiting on the browser, the servers, the X server). A
# failure of either fails; COMMAND's output is shown once the tests are done.
# When the tests fail or are stopped, COMMAND is stopped with them.
#   beside.sh "COMMAND" TEST_COMMAND [ARG...]
set -uo pipefail
background=$1
shift
log=$(mktemp)
# A session of its own, so the whole build (make, ninja, the compilers) can be stopped at once.
# With autogrouping (Linux's default for desktops) a session gets a fair share of the processors
# whatever its processes' nice value, so the session's own group is set to the lowest priority.
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 bash -c "$0"' "$background" >"$log" 2>&1 &
pid=$!
stop_background() { kill -- "-$pid" 2>/dev/null || true; }
trap 'stop_background; rm -f "$log"' EXIT
trap 'exit 130' INT TERM
"$@"
status=$?
if ((status != 0)); then
  stop_background
  wait "$pid" 2>/dev/null
  echo "beside.sh: the tests failed; '$background' was stopped"
  exit $status
fi
wait "$pid"
background_status=$?
cat "$log"
if ((background_status != 0)); then echo "beside.sh: '$background' failed ($background_status)"; fi
exit $background_status
