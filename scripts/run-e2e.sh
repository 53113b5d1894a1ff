#!/usr/bin/env bash
# The browser tests (Debian's Chromium, driven by playwright-core, against
# kavrin-headless) and the desktop app on a private X server, under node's
# own test runner. `make test` runs it under scripts/services.sh, so the
# MariaDB and PostgreSQL cases run too; without the servers they skip.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build/sanitize}" && pwd)
cd "$ROOT/tests/e2e"
export KAVRIN_HEADLESS="$BUILD_DIR/kavrin-headless"
export KAVRIN_DESKTOP="$BUILD_DIR/kavrin"
exec node --test --test-concurrency=1 ./*.test.mjs
