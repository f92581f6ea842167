#!/usr/bin/env bash
# A pass stopped with kill -STOP at moments of its own, often in the middle of
# a commit (its frames written, the log's index not yet): a check started
# meanwhile reads the file as the last commit left it and answers ok, never
# that the log was removed or replaced; the pass goes on once continued, and
# every report line is true.
# Usage: writer_stopped.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/stop" 100000
balances "$WORK/stop" > "$WORK/before.txt"
start_pass "$WORK/stop"
wait_for '[ "$(wc -l < "$WORK/stop/report.txt")" -ge 1000 ]' 60
stops=0
: > "$WORK/answers.txt"
while [ $stops -lt 20 ] && kill -STOP $pass 2>/dev/null; do
  "$R" check "$WORK/stop/bbsusr.dat" >> "$WORK/answers.txt" 2>&1
  kill -CONT $pass
  stops=$((stops + 1))
  sleep 0.0$((RANDOM % 5))
done
wait $pass
check "stopped pass: it ends well once continued" 0 $?
check "stopped pass: it was stopped more than once" yes "$([ $stops -gt 1 ] && echo yes)"
check "stopped pass: every check meanwhile answers ok" "" "$(grep -v '^ok$' "$WORK/answers.txt")"
check "stopped pass: the file passes the check" ok "$("$R" check "$WORK/stop/bbsusr.dat")"
balances "$WORK/stop" > "$WORK/after.txt"
check "stopped pass: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/stop/report.txt")"

finish
