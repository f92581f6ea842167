#!/usr/bin/env bash
# vtrel-undo of a whole vtrel +1 pass killed with SIGKILL at 10 random
# moments, each undo restarting from the file as the last one left it; then
# the undo run once more to its end.
# Usage: killed_undos.sh BIN_DIR [ACCOUNTS]
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
ACCOUNTS=${2:-100000}

fresh_file "$WORK/kill" "$ACCOUNTS"
balances "$WORK/kill" > "$WORK/start.txt"
(cd "$WORK/kill" && "$BIN/vtrel" +1 > "$WORK/whole.txt" 2>/dev/null)
for round in $(seq 1 10); do
  balances "$WORK/kill" > "$WORK/before.txt"
  killed_after "$(moment $((round + 20)) 0.2 1.5)" "$WORK/kill" "$WORK/undo.txt" "$BIN/vtrel-undo" "$WORK/whole.txt"
  check "undo killed $round: file passes the check" ok "$("$BIN/rmutil" check "$WORK/kill/bbsusr.dat")"
  balances "$WORK/kill" > "$WORK/after.txt"
  check "undo killed $round: every line of its report is true" true \
    "$(report_true "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/undo.txt")"
done
(cd "$WORK/kill" && "$BIN/vtrel-undo" "$WORK/whole.txt" > "$WORK/undo.txt" 2>"$WORK/undo.err")
check "the killed undos run once more: done" 0 "$?"
check "the killed undos run once more: every balance as at the start" "" \
  "$(balances "$WORK/kill" | diff "$WORK/start.txt" -)"

finish
