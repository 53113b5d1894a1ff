#!/usr/bin/env bash
# Runs `make test` (or make $KAVRIN_CI_TARGET) and prints what each stage cost: wall time and the CPU
# time (user + system) of everything the stage ran, then the time of each
# ctest group. Extra arguments go to make (e.g. JOBS=2).
#   ci-times.sh [MAKE_ARG...]
# The full output of the run goes to stdout as usual; KAVRIN_CI_LOG keeps a
# copy (default: a temporary file, removed at the end).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
times_file=$(mktemp)
log=${KAVRIN_CI_LOG:-$(mktemp)}
cleanup() {
  rm -f "$times_file"
  [[ -n "${KAVRIN_CI_LOG:-}" ]] || rm -f "$log"
}
trap cleanup EXIT

target=${KAVRIN_CI_TARGET:-test}
ccache_state=on
if [[ -n "${CCACHE_DISABLE:-}" ]] || ! command -v ccache >/dev/null; then ccache_state=off; fi

start=$EPOCHREALTIME
KAVRIN_STAGE_TIMES=$times_file make -C "$ROOT" "$target" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
end=$EPOCHREALTIME

minutes() { awk -v s="$1" 'BEGIN { printf "%d:%04.1f", s / 60, s - int(s / 60) * 60 }'; }
{
  echo
  echo "== make $target stage times ($(nproc) cores, ccache $ccache_state)"
  printf '%-14s %10s %10s %10s  %s\n' stage wall cpu-user cpu-sys status
  while IFS=$'\t' read -r name wall user sys rc; do
    printf '%-14s %10s %10s %10s  %s\n' "$name" "$(minutes "$wall")" "$(minutes "$user")" "$(minutes "$sys")" \
      "$([[ $rc == 0 ]] && echo ok || echo "failed ($rc)")"
  done <"$times_file"
  printf '%-14s %10s\n' total "$(minutes "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")"
  # ctest prints each group's own time: "  1/6 Test #5: server_mysql .....   Passed  93.21 sec"
  if grep -qE 'Test +#[0-9]+: ' "$log"; then
    echo "-- ctest groups (they run side by side)"
    grep -E 'Test +#[0-9]+: ' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec.*/\1 \2/' |
      while read -r group secs; do printf '%-14s %10s\n' "$group" "$(minutes "$secs")"; done
  fi
} | tee -a "$log"
exit "$status"
