#!/usr/bin/env bash
# Runs every libFuzzer target with its dictionary (tests/fuzz/dict/<name>.dict),
# JOBS targets at a time; any crash fails and its log is shown.
#   run-fuzzers.sh BUILD_DIR runs [RUNS] [JOBS]       what `make test` runs
#   run-fuzzers.sh BUILD_DIR seconds SECONDS [JOBS]   random exploration (`make fuzz-long`)
# "runs" first replays every committed input of tests/fuzz/corpus/<name> (the
# seeds and the reproducers of past findings), then mutates them RUNS times
# from the fixed seed FUZZ_SEED: the result depends on the code alone. A slow
# target runs fewer times (SLOW below), so each takes a few seconds.
# "seconds" runs each target SECONDS long from a random seed.
# A finding is written into the target's corpus folder (crash-*, leak-*,
# timeout-*, oom-*): commit it once fixed, and every later run replays it.
set -euo pipefail
BUILD_DIR=$1
MODE=${2:-runs}
JOBS=${4:-1}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $MODE in
  runs) AMOUNT=${3:-10000} ;;
  seconds) AMOUNT=${3:-600} ;;
  *) echo "run-fuzzers.sh: MODE is runs or seconds, not '$MODE'" >&2; exit 2 ;;
esac
SEED=${FUZZ_SEED:-1}
# Targets whose inputs cost far more than most: runs out of every 10000.
declare -A SLOW=([server_values_fuzz]=300 [tokenizer_json_fuzz]=400 [model_reply_fuzz]=2000
  [ipc_arguments_fuzz]=2000 [record_reader_fuzz]=2000 [pretokenizer_fuzz]=5000)
work=$(mktemp -d)
export LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
trap 'rm -rf "$work"' EXIT

run_one() {
  local fuzzer=$1 name committed fresh log dict=() options
  name=$(basename "$fuzzer")
  committed="$ROOT/tests/fuzz/corpus/$name"
  fresh="$work/$name"
  log="$work/$name.log"
  mkdir -p "$committed" "$fresh"
  if [[ -f "$ROOT/tests/fuzz/dict/$name.dict" ]]; then dict=(-dict="$ROOT/tests/fuzz/dict/$name.dict"); fi
  options=(-max_len=4096 -print_final_stats=1 -artifact_prefix="$committed/" "${dict[@]}")
  if [[ $MODE == runs ]]; then
    if ! "$fuzzer" -runs=0 "${options[@]}" "$committed" >"$log" 2>&1; then
      echo "fuzz: $name FAILED on a committed input"; tail -60 "$log"; return 1
    fi
    local runs=$AMOUNT
    if [[ -n "${SLOW[$name]:-}" ]]; then runs=$((AMOUNT * SLOW[$name] / 10000)); fi
    # New inputs go to the first folder, a scratch one; the committed folder stays as it is.
    if ! "$fuzzer" -seed="$SEED" -runs="$runs" "${options[@]}" "$fresh" "$committed" >"$log" 2>&1; then
      echo "fuzz: $name FAILED (seed $SEED, $runs runs)"; tail -60 "$log"; return 1
    fi
    echo "fuzz: $name clean: committed inputs replayed, then $runs runs from seed $SEED"
  else
    if ! "$fuzzer" -max_total_time="$AMOUNT" "${options[@]}" "$fresh" "$committed" >"$log" 2>&1; then
      echo "fuzz: $name FAILED"; tail -60 "$log"; return 1
    fi
    echo "fuzz: $name ran ${AMOUNT}s clean: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
      grep -o '[0-9]*$') executions"
  fi
}

# A tree without the targets (not a clang one) must not pass as fuzzed.
if ! compgen -G "$BUILD_DIR/*_fuzz" >/dev/null; then
  echo "fuzz: no *_fuzz targets in $BUILD_DIR (the sanitized tree must be built with clang)"
  exit 1
fi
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
exit $status
