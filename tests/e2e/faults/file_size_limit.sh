#!/usr/bin/env bash
# A full disk during a change, as a file size limit (ulimit -f): the pass
# stops with its report, the rewrite that failed is noted, and vtrel-undo
# puts every balance back. (A report on a file system that fills up is
# full_disk_e2e.sh.)
# Usage: file_size_limit.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/full" 20000
balances "$WORK/full" > "$WORK/before.txt"
(cd "$WORK/full" && ulimit -f 2048 && exec "$BIN/vtrel" +1 > "$WORK/report.txt" 2>"$WORK/full.err")
status=$?
check "full disk: fatal stop" 90 "$status"
check_contains "full disk: the report names the operation" "BTRIEVE UPDATE ERROR" "$(cat "$WORK/full.err")"
check "full disk: file passes the check" ok "$("$BIN/rmutil" check "$WORK/full/bbsusr.dat")"
balances "$WORK/full" > "$WORK/after.txt"
check "full disk: balances agree with the report" agree "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/report.txt")"
check "full disk: the failed rewrite is noted" 1 "$(grep -c 'not changed: its rewrite failed$' "$WORK/report.txt")"
check "full disk: the report says exactly what changed" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/report.txt")"
(cd "$WORK/full" && "$BIN/vtrel-undo" "$WORK/report.txt" > "$WORK/undo.txt" 2>"$WORK/undo.err")
check "full disk: the run undone" 0 "$?"
check_contains "full disk: the account whose rewrite failed counts as undone" \
  ", 1 already there, 0 left alone" "$(cat "$WORK/undo.err")"
check "full disk: the run undone, every balance as before" "" \
  "$(balances "$WORK/full" | diff "$WORK/before.txt" -)"

finish
