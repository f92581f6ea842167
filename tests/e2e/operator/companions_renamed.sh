#!/usr/bin/env bash
# The log renamed away while a pass runs (mv keeps its links): the pass stops
# before its next change, as for a removed log. Had it gone on, its changes
# would go to a log no longer beside the file, and a kill would lose them
# while its report says them. Afterwards the file passes the check and every
# report line is true.
# Usage: companions_renamed.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/mv" 20000
balances "$WORK/mv" > "$WORK/before.txt"
start_pass "$WORK/mv"
wait_for '[ "$(wc -l < "$WORK/mv/report.txt")" -ge 2000 ]' 60
# The log may be gone for a moment while the pass restarts it: try again.
moved=0
for _ in $(seq 500); do
  mv "$WORK/mv/bbsusr.dat-wal" "$WORK/moved-wal" 2>/dev/null && { moved=1; break; }
  kill -0 $pass 2>/dev/null || break
  sleep 0.01
done
wait $pass
status=$?
[ $moved = 1 ] || skip "the pass ended before its log could be renamed"
check "renamed log: the pass stops" 90 $status
check_contains "renamed log: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/mv/pass.err")"
check "renamed log: the file passes the check" ok "$("$R" check "$WORK/mv/bbsusr.dat")"
balances "$WORK/mv" > "$WORK/after.txt"
check "renamed log: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/mv/report.txt")"

finish
