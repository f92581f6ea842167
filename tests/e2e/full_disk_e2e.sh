#!/usr/bin/env bash
# A report written to a file system that fills up: a small tmpfs mounted for
# the test (root is needed; without it the test is skipped, exit 77). The
# pass stops before an account whose line is not whole changes, says why,
# and does not end with 0; vtrel-undo puts back what the report cut short
# names, and stops as the pass does when its own report fills the disk.
# Usage: full_disk_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
FULL=$WORK/full
trap 'umount "$FULL" 2>/dev/null; rm -rf "$WORK"' EXIT
export VANTREL_SCREEN=plain

mkdir -p "$FULL"
if ! mount -t tmpfs -o size=64k vantrel-full "$FULL" 2>"$WORK/mount.err"; then
  echo "SKIP: no small file system to fill: mounting a tmpfs needs root ($(cat "$WORK/mount.err"))"
  exit 77
fi

mkdir -p "$WORK/accounts"
"$BIN/rmutil" create "$WORK/accounts/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase >/dev/null
"$BIN/mkaccounts" --count 2000 --seed 9 > "$WORK/accounts/accounts.seq"
"$BIN/rmutil" load "$WORK/accounts/bbsusr.dat" "$WORK/accounts/accounts.seq" >/dev/null
balances() { (cd "$WORK/accounts" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'; }


balances > "$WORK/before.txt"
(cd "$WORK/accounts" && "$BIN/vtrel" +1 > "$FULL/credits-report-of-the-night.txt" 2>"$WORK/screen.txt")
status=$?
check "change run, report on a full file system: a fatal stop" 90 "$status"
# The message's rows joined again; a name of more than 40 characters keeps its end.
name=$FULL/credits-report-of-the-night.txt
[ ${#name} -gt 40 ] && name=...${name: -37}
check_contains "change run: the report names the file, the cause and what it changed" \
  "Can't write the report to \"$name\": No space left on device. No account after its last whole line was changed." \
  "$(tr -d '\n' < "$WORK/screen.txt")"
balances > "$WORK/after.txt"
whole_lines "$FULL/credits-report-of-the-night.txt" | awk '/ -> / { print $1 }' | sort > "$WORK/reported.txt"
changed=$(LC_ALL=C join "$WORK/before.txt" "$WORK/after.txt" | awk '$3 != $2 { print $1 }' | sort)
check "change run: exactly the accounts of the report's whole lines changed" \
  "$(cat "$WORK/reported.txt")" "$changed"
check "change run: by one each" 0 \
  "$(LC_ALL=C join "$WORK/before.txt" "$WORK/after.txt" | awk '$3 != $2 && $3 - $2 != 1' | wc -l)"
check "change run: some changed, not all" 1 \
  "$(n=$(wc -l < "$WORK/reported.txt"); [ "$n" -gt 0 ] && [ "$n" -lt 2000 ] && echo 1)"
check_contains "change run: the log line" "Can't write the report to" "$(cat "$WORK/accounts/CATASTRO.TXT")"

report=$FULL/credits-report-of-the-night.txt
check "change run: the report ends in a partial line" 1 "$([ -n "$(tail -c 1 "$report")" ] && echo 1)"
(cd "$WORK/accounts" && "$BIN/vtrel-undo" "$report" > "$WORK/undo.txt" 2>"$WORK/undo.err")
check "undo of the report cut short: done" 0 "$?"
check_contains "undo of the report cut short: the partial line named, nothing to undo there" \
  "$report, line $(( $(tr -cd '\n' < "$report" | wc -c) + 1 )): not whole (the run stopped while writing it), so its account was not changed: nothing to undo there" \
  "$(cat "$WORK/undo.err")"
check "undo of the report cut short: every balance as before" "" "$(balances | diff "$WORK/before.txt" -)"
rm -f "$report"

# vtrel-undo's own report on the full file system: the same stop, and an undo
# run again finishes the work.
(cd "$WORK/accounts" && "$BIN/vtrel" +1 > "$WORK/run.txt" 2>/dev/null)
balances > "$WORK/middle.txt"
(cd "$WORK/accounts" && "$BIN/vtrel-undo" "$WORK/run.txt" > "$FULL/undo-report.txt" 2>"$WORK/screen.txt")
check "undo, its report on a full file system: a fatal stop" 90 "$?"
name=$FULL/undo-report.txt
[ ${#name} -gt 40 ] && name=...${name: -37}
check_contains "undo: the report names the file, the cause and what it changed" \
  "Can't write the report to \"$name\": No space left on device. No account after its last whole line was changed." \
  "$(tr -d '\n' < "$WORK/screen.txt")"
balances > "$WORK/after.txt"
check "undo: exactly the accounts of its report's whole lines put back" true \
  "$(report_true "$WORK/middle.txt" "$WORK/after.txt" 0 "$FULL/undo-report.txt")"
check "undo: some put back, not all" 1 \
  "$(n=$(whole_lines "$FULL/undo-report.txt" | grep -c ' -> '); [ "$n" -gt 0 ] && [ "$n" -lt 2000 ] && echo 1)"
(cd "$WORK/accounts" && "$BIN/vtrel-undo" "$WORK/run.txt" > /dev/null 2>&1)
check "undo run again: done" 0 "$?"
check "undo run again: every balance as before" "" "$(balances | diff "$WORK/before.txt" -)"
rm -f "$FULL/undo-report.txt"

head -c 60000 /dev/zero > "$FULL/filler" 2>/dev/null
(cd "$WORK/accounts" && "$BIN/vtrel" LIST > "$FULL/list.txt" 2>"$WORK/screen.txt")
check "list, report on a full file system: a fatal stop, not 0" 90 "$?"
check_contains "list: nothing changed, and it says so" "No account was changed." \
  "$(tr -d '\n' < "$WORK/screen.txt")"

finish
