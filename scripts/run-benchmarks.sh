#!/usr/bin/env bash
# Runs every benchmark binary; each prints its ratio against a named peer.
set -euo pipefail
BUILD_DIR=${1:-build}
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
