#!/usr/bin/env bash
# An older copy put back with cp over a file whose pass was killed: the log
# written against the newer state is set aside, under a name that says so,
# and the copy's balances are what the programs see. The same kill without
# the copy: every change whose report line is out is kept.
# Usage: copy_put_back.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/copy" 4000
cp "$WORK/copy/bbsusr.dat" "$WORK/backup.dat"
balances "$WORK/copy" > "$WORK/backup.txt"
killed_pass "$WORK/copy" 2000
check "copy: the killed pass left its log" 1 "$([ -s "$WORK/copy/bbsusr.dat-wal" ] && echo 1)"
cp "$WORK/backup.dat" "$WORK/copy/bbsusr.dat"
(cd "$WORK/copy" && "$BIN/vtrel" LIST > "$WORK/list.txt" 2> "$WORK/list.err")
check "copy: the list runs" 0 $?
check "copy: every balance as in the copy" "$(cat "$WORK/backup.txt")" \
  "$(tail -n +2 "$WORK/list.txt" | awk '{ print $1, $NF }')"
check_contains "copy: a line says the log was set aside" "was not written against this state of the file" \
  "$(cat "$WORK/list.err")"
check "copy: the log set aside under a name that says so" 1 \
  "$(ls "$WORK/copy" | grep -c '^bbsusr.dat-wal.stale-')"
check "copy: the file passes the check" ok "$("$R" check "$WORK/copy/bbsusr.dat")"

fresh_file "$WORK/nocopy" 4000
balances "$WORK/nocopy" > "$WORK/before.txt"
killed_pass "$WORK/nocopy" 2000
balances "$WORK/nocopy" > "$WORK/after.txt"
check "no copy: the pass's changes are kept" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/nocopy/report.txt")"
check "no copy: nothing set aside" 0 "$(ls "$WORK/nocopy" | grep -c stale)"

finish
