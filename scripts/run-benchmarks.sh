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
if ((found == 0)); then echo "no benchmarks built"; fi
