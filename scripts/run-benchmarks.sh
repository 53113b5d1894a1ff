#!/usr/bin/env bash
# Runs every benchmark binary; each prints its ratio against a named peer.
# The MariaDB and PostgreSQL benchmarks need the servers of services.sh, so
# the run goes under it unless the servers' coordinates are already set (or
# KAVRIN_BENCH_NO_SERVICES=1; those benchmarks then say they were skipped).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${1:-build}
if [[ -z "${KAVRIN_TEST_MYSQL_HOST:-}" && -z "${KAVRIN_BENCH_NO_SERVICES:-}" ]] &&
  command -v mariadbd >/dev/null && compgen -G "/usr/lib/postgresql/*/bin/pg_ctl" >/dev/null; then
  exec "$HERE/services.sh" "$HERE/run-benchmarks.sh" "$BUILD_DIR"
fi
found=0
for bench in "$BUILD_DIR"/bench_*; do
  [[ -x "$bench" ]] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench"
done
if [[ -x "$BUILD_DIR/kavrin" && -x "$BUILD_DIR/peer_blank_webview" ]]; then
  found=1
  echo "== desktop"
  node "$(dirname "$0")/../bench/desktop/bench_desktop.mjs" "$BUILD_DIR"
fi
if ((found == 0)); then echo "no benchmarks built"; fi
