#!/usr/bin/env bash
# vtrel +1 killed with SIGKILL at 20 random moments, each time followed by
# vtrel-undo --last, from the record the file keeps of the run: every account
# back at its balance before the run, whatever the report holds.
# Usage: killed_runs_last.sh BIN_DIR [ACCOUNTS]
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
ACCOUNTS=${2:-50000}

fresh_file "$WORK/kill" "$ACCOUNTS"
balances "$WORK/kill" > "$WORK/start.txt"
for round in $(seq 1 20); do
  killed_after "$(moment "$round" 0.05 1.2)" "$WORK/kill" "$WORK/report.txt" "$BIN/vtrel" +1
  balances "$WORK/kill" > "$WORK/killed.txt"
  changed=$(diff "$WORK/start.txt" "$WORK/killed.txt" | grep -c '^>')
  (cd "$WORK/kill" && "$BIN/vtrel-undo" --last > "$WORK/undo.txt" 2>"$WORK/undo.err")
  status=$?
  if [ "$changed" -eq 0 ]; then
    # Killed before its first change: no run to undo, or an older one undone already.
    check "kill $round, nothing changed: nothing undone" "" "$(grep -c ' -> ' "$WORK/undo.txt" | grep -v '^0$')"
  else
    check "kill $round: undone" 0 "$status"
    check "kill $round: each account the run changed put back, and no other" "$changed" \
      "$(grep -c ' -> ' "$WORK/undo.txt")"
  fi
  check "kill $round: every account back" "" "$(balances "$WORK/kill" | diff "$WORK/start.txt" -)"
  check "kill $round: file passes the check" ok "$("$BIN/rmutil" check "$WORK/kill/bbsusr.dat")"
done
finish
