#!/usr/bin/env bash
# The log written over with its own older copy (cp) while a pass runs: the
# pass stops (never ends 0 as if all went well) and a second pass started
# meanwhile is refused. What the file holds afterwards is not asserted: a
# checkpoint under way while cp writes can copy what cp left.
# Usage: log_copied_over.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/cpwal" 100000
start_pass "$WORK/cpwal"
wait_for '[ "$(wc -l < "$WORK/cpwal/report.txt")" -ge 20000 ]' 60
cp "$WORK/cpwal/bbsusr.dat-wal" "$WORK/wal.copy"
# The copy must be older than the log it is put back over: wait for commits.
lines=$(wc -l < "$WORK/cpwal/report.txt")
wait_for '[ "$(wc -l < "$WORK/cpwal/report.txt")" -ge $((lines + 1000)) ]' 60
cp "$WORK/wal.copy" "$WORK/cpwal/bbsusr.dat-wal"
(cd "$WORK/cpwal" && "$BIN/vtrel" +1 > /dev/null 2>"$WORK/cpwal/second.err")
check "log written over: a second pass is refused" 90 $?
wait $pass
check "log written over: the pass stops" 90 $?
check_contains "log written over: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/cpwal/pass.err")"

finish
