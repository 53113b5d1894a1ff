#!/usr/bin/env bash
# Runs one stage of `make test` and, when KAVRIN_STAGE_TIMES names a file,
# adds a line to it: the stage, its wall time and the CPU time of everything
# it ran (user and system), in seconds.
#   stage-time.sh NAME COMMAND [ARG...]
set -uo pipefail
name=$1
shift
if [[ -z "${KAVRIN_STAGE_TIMES:-}" ]]; then exec "$@"; fi
start=$EPOCHREALTIME
"$@"
status=$?
end=$EPOCHREALTIME
# The second line of `times` is the children's user and system time; the
# builtin must run in this shell, not in a subshell, to see them.
tmp=$(mktemp)
times >"$tmp"
read -r user sys < <(sed -n 2p "$tmp")
rm -f "$tmp"
seconds() { awk -v t="$1" 'BEGIN { split(t, p, /[ms]/); printf "%.1f", p[1] * 60 + p[2] }'; }
printf '%s\t%.1f\t%s\t%s\t%s\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
  "$(seconds "$user")" "$(seconds "$sys")" "$status" >>"$KAVRIN_STAGE_TIMES"
exit $status
