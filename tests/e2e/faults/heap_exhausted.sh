#!/usr/bin/env bash
# Memory exhausted while the file is opened, through the heap's test seam
# (VANTREL_HEAP_FAIL_AFTER): the out-of-memory report, its advice and one log
# line, and nothing changed.
# Usage: heap_exhausted.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/memory" 10
balances "$WORK/memory" > "$WORK/before.txt"
for successes in 0 1 2 3; do
  rm -f "$WORK/memory/CATASTRO.TXT"
  (cd "$WORK/memory" && VANTREL_HEAP_FAIL_AFTER=$successes "$BIN/vtrel" +1 > /dev/null 2>"$WORK/memory.err" </dev/null)
  status=$?
  check "memory $successes: exit 90" 90 "$status"
  check_contains "memory $successes: the report" "There is not enough memory to continue." "$(cat "$WORK/memory.err")"
  check_contains "memory $successes: the advice" "or install more memory, and try again." "$(cat "$WORK/memory.err")"
  check "memory $successes: one log line" 1 "$(wc -l < "$WORK/memory/CATASTRO.TXT")"
done
check "memory: nothing changed" "" "$(balances "$WORK/memory" | diff "$WORK/before.txt" -)"

finish
