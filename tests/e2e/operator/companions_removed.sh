#!/usr/bin/env bash
# The log and shared-memory companions removed while a pass runs: the pass
# stops before its next change, with a report; a second pass started
# meanwhile does not write beside it; afterwards the file passes the check
# and every report line is true.
# Usage: companions_removed.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/rm" 20000
balances "$WORK/rm" > "$WORK/before.txt"
start_pass "$WORK/rm"
wait_for '[ "$(wc -l < "$WORK/rm/report.txt")" -ge 2000 ]' 60
rm -f "$WORK/rm/bbsusr.dat-wal" "$WORK/rm/bbsusr.dat-shm"
(cd "$WORK/rm" && "$BIN/vtrel" +1 > /dev/null 2>"$WORK/rm/second.err")
check "removed log: a second pass is refused" 90 $?
check_contains "removed log: with 'in use'" "BTRIEVE OPEN ERROR 85" "$(cat "$WORK/rm/second.err")"
wait $pass
check "removed log: the pass stops" 90 $?
check_contains "removed log: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/rm/pass.err")"
check "removed log: the file passes the check" ok "$("$R" check "$WORK/rm/bbsusr.dat")"
balances "$WORK/rm" > "$WORK/after.txt"
check "removed log: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/rm/report.txt")"

finish
