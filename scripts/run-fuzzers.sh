#!/usr/bin/env bash
# Runs every libFuzzer target over its seed corpus (tests/fuzz/corpus/<name>)
# with its dictionary (tests/fuzz/dict/<name>.dict) for SECONDS_EACH seconds,
# JOBS targets at a time; any crash fails and its log is shown.
#   run-fuzzers.sh BUILD_DIR [SECONDS_EACH] [JOBS]
set -euo pipefail
BUILD_DIR=$1
SECONDS_EACH=${2:-5}
JOBS=${3:-1}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
export LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
trap 'rm -rf "$work"' EXIT

run_one() {
  local fuzzer=$1 name corpus dict=()
  name=$(basename "$fuzzer")
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d "$ROOT/tests/fuzz/corpus/$name" ]]; then cp "$ROOT/tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  if [[ -f "$ROOT/tests/fuzz/dict/$name.dict" ]]; then dict=(-dict="$ROOT/tests/fuzz/dict/$name.dict"); fi
  if "$fuzzer" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=1 "${dict[@]}" "$corpus" \
    >"$corpus.log" 2>&1; then
    echo "fuzz: $name ran ${SECONDS_EACH}s clean: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$corpus.log" | grep -o '[0-9]*$') executions"
  else
    echo "fuzz: $name FAILED"; tail -60 "$corpus.log"; return 1
  fi
}

status=0
pids=()
for fuzzer in "$BUILD_DIR"/*_fuzz; do
  [[ -x "$fuzzer" ]] || continue
  run_one "$fuzzer" &
  pids+=($!)
  if (( ${#pids[@]} >= JOBS )); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
# A tree without the targets (not a clang one) must not pass as fuzzed.
if ! compgen -G "$BUILD_DIR/*_fuzz" >/dev/null; then
  echo "fuzz: no *_fuzz targets in $BUILD_DIR (the sanitized tree must be built with clang)"
  exit 1
fi
exit $status
