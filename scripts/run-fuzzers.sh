#!/usr/bin/env bash
# Runs every libFuzzer target briefly over its seed corpus; any crash fails.
set -euo pipefail
BUILD_DIR=$1
SECONDS_EACH=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for fuzzer in "$BUILD_DIR"/*_fuzz; do
  [[ -x "$fuzzer" ]] || continue
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  if [[ -d "$ROOT/tests/fuzz/corpus/$name" ]]; then cp "$ROOT/tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  echo "fuzz: $name for ${SECONDS_EACH}s"
  "$fuzzer" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
    tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
