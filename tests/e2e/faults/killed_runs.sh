#!/usr/bin/env bash
# vtrel +1 killed with SIGKILL at 20 random moments, each run restarting from
# the file as the last one left it; then the twenty killed runs undone with
# vtrel-undo, the last first.
# Usage: killed_runs.sh BIN_DIR [ACCOUNTS]
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
ACCOUNTS=${2:-100000}

fresh_file "$WORK/kill" "$ACCOUNTS"
balances "$WORK/kill" > "$WORK/after.0.txt"
for round in $(seq 1 20); do
  before=$WORK/after.$((round - 1)).txt after=$WORK/after.$round.txt  # as the last round left them
  killed_after "$(moment "$round" 0.05 1.5)" "$WORK/kill" "$WORK/report.$round.txt" "$BIN/vtrel" +1
  check "kill $round: file passes the check" ok "$("$BIN/rmutil" check "$WORK/kill/bbsusr.dat")"
  balances "$WORK/kill" > "$after"
  # Compared while the next rounds and the undos run.
  agree "$before" "$after" 1 "$WORK/report.$round.txt" > "$WORK/agree.$round.txt" &
  check "kill $round: every account kept" "$(wc -l < "$before")" "$(wc -l < "$after")"
done
for round in $(seq 20 -1 1); do
  (cd "$WORK/kill" && "$BIN/vtrel-undo" "$WORK/report.$round.txt" > "$WORK/undo.txt" 2>"$WORK/undo.err")
  check "killed run $round undone" 0 "$?"
done
check "the killed runs undone: every balance as at the start" "" \
  "$(balances "$WORK/kill" | diff "$WORK/after.0.txt" -)"
wait
for round in $(seq 1 20); do
  check "kill $round: balances agree with the report" agree "$(cat "$WORK/agree.$round.txt")"
done

finish
