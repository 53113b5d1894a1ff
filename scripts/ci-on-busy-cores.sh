#!/usr/bin/env bash
# Runs `.ci/run` as CI runs it, on a fresh clone of the committed HEAD with an
# empty compiler cache, pinned to two processors while the others are kept
# busy (as a laptop running a browser and an IDE is), and prints the time of
# each stage. Repeat it to check that `make test` passes on a busy machine.
#   ci-on-busy-cores.sh [--cores 0,1] [--load LIST] [--runs N] [--keep]
# --load names the processors to load (default: all but the pinned ones).
# The load: one spinning process per other processor and one writer that
# rewrites a 256 MB file with fsyncs, at normal priority, all bounded to the
# length of the run. stress-ng does the same when it is installed.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1
load=
runs=1
keep=0
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores LIST] [--load LIST] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

# Every online processor outside the pinned list gets a share of the load.
expand() { awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); if (n == 2) for (c = r[1]; c <= r[2]; c++) print c; else print $i } }' <<<"$1"; }
pinned=$(expand "$cores" | paste -sd,)
others=()
for cpu in $(expand "${load:-$(cat /sys/devices/system/cpu/online)}"); do
  [[ ",$pinned," == *",$cpu,"* ]] || others+=("$cpu")
done

load_pids=()
start_load() {
  local dir=$1
  if ((${#others[@]} == 0)); then return; fi
  local list
  list=$(IFS=,; echo "${others[*]}")
  if command -v stress-ng >/dev/null; then
    taskset -c "$list" stress-ng --cpu "${#others[@]}" --hdd 1 --hdd-bytes 256M --temp-path "$dir" --quiet &
    load_pids+=($!)
  else
    for cpu in "${others[@]}"; do
      taskset -c "$cpu" bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
    taskset -c "$list" bash -c 'while :; do dd if=/dev/zero of="$0/load.bin" bs=1M count=256 conv=fsync status=none; done' "$dir" &
    load_pids+=($!)
  fi
}
stop_load() {
  for pid in "${load_pids[@]}"; do pkill -P "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  wait "${load_pids[@]}" 2>/dev/null
  load_pids=()
}
trap 'stop_load' EXIT

status=0
for run in $(seq 1 "$runs"); do
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-busy-ci.XXXXXX")
  # The database servers run as their own users and look into the clone.
  chmod 755 "$work"
  # The branch checked out here, as committed (a worktree's own, too).
  git clone --quiet --no-hardlinks --branch "$(git -C "$ROOT" rev-parse --abbrev-ref HEAD)" "$ROOT" "$work/kavrin"
  echo "== run $run of $runs: $(git -C "$work/kavrin" log -1 --format='%h %s' | cut -c1-80)"
  echo "   pinned to processors $pinned; load on ${others[*]:-none}"
  start_load "$work"
  (
    cd "$work/kavrin" &&
      CCACHE_DISABLE=1 KAVRIN_CI_LOG="$work/ci.log" taskset -c "$pinned" scripts/ci-times.sh >"$work/out.log" 2>&1
  )
  rc=$?
  stop_load
  # The table ci-times.sh prints at the end of its output.
  sed -n '/^== make test stage times/,$p' "$work/out.log"
  if ((rc != 0)); then
    status=1
    echo "-- run $run failed ($rc); its last lines:"
    grep -E "not ok|FAILED|Error|error:" "$work/out.log" | head -20
    echo "   (the whole output: $work/out.log)"
    keep=1
  fi
  if ((keep == 0)); then rm -rf "$work"; else echo "   kept: $work"; fi
done
exit $status
