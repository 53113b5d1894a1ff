#!/usr/bin/env bash
# The browser tests (Debian's Chromium, driven by playwright-core, against
# kavrin-headless) and the desktop app on a private X server, under node's
# own test runner. `make test` runs it under scripts/services.sh, so the
# MariaDB and PostgreSQL cases run too; without the servers they skip.
#   run-e2e.sh [BUILD_DIR] [TEST_FILE...]
# Files run KAVRIN_E2E_JOBS at a time (2 by default): each starts its own
# core, browser or X server in private folders and names its databases
# uniquely. A file that cannot share the machine goes in ALONE: those run
# afterwards, one at a time.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build/sanitize}" && pwd)
shift || true
# A file is named from here (tests/e2e/x.test.mjs) or by its name alone.
files=()
for f in "$@"; do
  if [[ -f "$f" ]]; then files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); else files+=("$ROOT/tests/e2e/$f"); fi
done
cd "$ROOT/tests/e2e"
export KAVRIN_HEADLESS="$BUILD_DIR/kavrin-headless"
export KAVRIN_DESKTOP="$BUILD_DIR/kavrin"
ALONE=()

if ((${#files[@]} == 0)); then files=(./*.test.mjs); fi
together=() alone=()
for f in "${files[@]}"; do
  name=$(basename "$f")
  if [[ " ${ALONE[*]} " == *" $name "* ]]; then alone+=("$f"); else together+=("$f"); fi
done
# A test that hangs fails after ten minutes (the longest takes under two on
# a busy machine) rather than holding the run until CI gives up on it.
TIMEOUT=--test-timeout=${KAVRIN_E2E_TEST_TIMEOUT_MS:-600000}
status=0
if ((${#together[@]})); then
  node --test "$TIMEOUT" --test-concurrency="${KAVRIN_E2E_JOBS:-2}" "${together[@]}" || status=1
fi
if ((${#alone[@]})); then
  node --test "$TIMEOUT" --test-concurrency=1 "${alone[@]}" || status=1
fi
exit $status
