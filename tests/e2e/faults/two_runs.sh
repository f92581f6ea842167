#!/usr/bin/env bash
# Two vtrel +1 passes started at once on one file, three times: at least one
# completes, the other completes or stops with its report, and no update is
# lost.
# Usage: two_runs.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

for round in 1 2 3; do
  fresh_file "$WORK/both" 20000
  balances "$WORK/both" > "$WORK/before.txt"
  (cd "$WORK/both" && "$BIN/vtrel" +1 > "$WORK/a.txt" 2>"$WORK/a.err"; echo $? > "$WORK/a.status") &
  (cd "$WORK/both" && "$BIN/vtrel" +1 > "$WORK/b.txt" 2>"$WORK/b.err"; echo $? > "$WORK/b.status") &
  wait
  a=$(cat "$WORK/a.status") b=$(cat "$WORK/b.status")
  balances "$WORK/both" > "$WORK/after.txt"
  stopped=$(( (a != 0) + (b != 0) ))
  check "together $round: at least one run completes" 1 "$([ "$stopped" -le 1 ] && echo 1)"
  check "together $round: no update lost" agree \
    "$(agree "$WORK/before.txt" "$WORK/after.txt" "$stopped" "$WORK/a.txt" "$WORK/b.txt")"
  check "together $round: the reports say exactly what changed" agree \
    "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/a.txt" "$WORK/b.txt")"
  if [ "$stopped" -eq 1 ]; then
    err=$(cat "$WORK/a.err" "$WORK/b.err")
    check_contains "together $round: the stopped run reports" "Unexpected exit" "$err"
    check "together $round: it stopped with 90" 90 "$(( a + b ))"
  fi
  check "together $round: file passes the check" ok "$("$BIN/rmutil" check "$WORK/both/bbsusr.dat")"
done

finish
