#!/usr/bin/env bash
# vtrel-undo on account files made with rmutil and reports written by vtrel:
# a complete run undone, the undo undone, accounts changed since, lines that
# match several accounts or none, reports in the terminal's form, a list's
# report, another file's, damaged reports, a run and an undo killed half
# way, and the report that cannot be written. Usage: undo_e2e.sh BIN_DIR
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_start "$1"
need_sqlite3
export VANTREL_SCREEN=plain LC_ALL=C
V=$BIN/vtrel U=$BIN/vtrel-undo

# make_file DIR [ID_KEY_LENGTH] < lines "id<TAB>class<TAB>credits"
make_file() {
  mkdir -p "$1"
  "$BIN/rmutil" create "$1/bbsusr.dat" --record-length 338 \
    --key "1:${2:-30}:zstring:nocase" --key 257:16:zstring:dup:mod:nocase >/dev/null || exit 1
  "$BIN/mkaccounts" - | "$BIN/rmutil" load "$1/bbsusr.dat" - || exit 1
}
records() { "$BIN/rmutil" save "$1/bbsusr.dat" - --key 0 | md5sum; }
versions() { sqlite3 "$1/bbsusr.dat" "SELECT position, version FROM rm_record ORDER BY position"; }

# --- a complete run, its undo, the undo's undo -----------------------------------------
D=$WORK/host
make_file "$D" < "$HERE/../../demo-data/accounts.txt"
records "$D" > "$WORK/start.md5"
balances "$D" > "$WORK/start.txt"
(cd "$D" && "$V" =0 user > run.txt 2>/dev/null)
balances "$D" > "$WORK/run.txt"
undo "$D" run.txt
check "undo of a complete run: status" 0 "$status"
check "undo of a complete run: its report" "Action=UNDO, Report=run.txt, 
AliceW                          USER              0 -> 250
bob                             user              0 -> -40
frank_the_long_named_tester     user              0 -> 12
Jo                              USER              0 -> 999" "$out"
check "undo of a complete run: what it says" \
  "vtrel-undo: run.txt: 4 accounts put back to their balance before the run, 0 already there, 0 left alone" "$err"
check "undo of a complete run: every record as before the run, byte for byte" \
  "$(cat "$WORK/start.md5")" "$(records "$D")"
printf '%s\n' "$out" > "$D/undo.txt"
undo "$D" undo.txt
check "undo of the undo: status" 0 "$status"
check "undo of the undo: the run's balances again" "$(cat "$WORK/run.txt")" "$(balances "$D")"
printf '%s\n' "$out" > "$D/undo2.txt"
undo "$D" undo2.txt
check "undo of the undo's undo: status" 0 "$status"
check "undo of the undo's undo: as before the run" "$(cat "$WORK/start.md5")" "$(records "$D")"
before=$(versions "$D")
undo "$D" run.txt
check "an undo run again: status" 0 "$status"
check "an undo run again: says all are there already" \
  "vtrel-undo: run.txt: 0 accounts put back to their balance before the run, 4 already there, 0 left alone" "$err"
check "an undo run again: its report is the summary alone" "Action=UNDO, Report=run.txt, " "$out"
check "an undo run again: no record rewritten" "$before" "$(versions "$D")"

# --- accounts changed since the run ------------------------------------------------------
(cd "$D" && "$V" +10 > plus.txt 2>/dev/null && "$V" +1 guest >/dev/null 2>&1)
undo "$D" plus.txt
check "changed since: status" 1 "$status"
check_contains "changed since: each is named, with its balance and the report's two" \
  'vtrel-undo: plus.txt, line 5: account "dave", class "GUEST": left alone: its balance is 11, neither 0 (before the run) nor 10 (after it): it changed since' "$err"
check "changed since: two left alone" 2 "$(grep -c 'left alone: ' <<<"$err")"
check_contains "changed since: the count and the next step" "10 accounts put back to their balance before the run, 0 already there, 2 left alone
vtrel-undo: the accounts left alone are named above: look at each (vtrel LIST shows it) and set it right where it must be" "$err"
check "changed since: the others put back, the two left as they were" \
  "$(awk '$1 == "dave" || $1 == "ivan" { $2 += 11 } { print }' "$WORK/start.txt")" "$(balances "$D")"
check "changed since: the report names only those put back" 10 "$(grep -c ' -> ' <<<"$out")"
(cd "$D" && "$V" -1 guest >/dev/null 2>&1)
undo "$D" plus.txt
check "changed since, then set back by hand: undone" 0 "$status"
check "changed since, then set back by hand: as before" "$(cat "$WORK/start.md5")" "$(records "$D")"

# --- a list, another file, no account file, a report with nothing to undo -----------------
(cd "$D" && "$V" LIST > list.txt 2>/dev/null)
before=$(versions "$D")
undo "$D" list.txt
check "a list's report: status" 0 "$status"
check "a list's report: nothing to undo" \
  "vtrel-undo: list.txt: the report of a list (vtrel LIST), which changes nothing: nothing to undo" "$err"
mkdir -p "$WORK/elsewhere"
undo "$WORK/elsewhere" "$D/list.txt"
check "a list's report needs no account file" 0 "$status"
undo "$WORK/elsewhere" "$D/plus.txt"
check "no account file here: status" 2 "$status"
check "no account file here: says where it looked and what to do" \
  "vtrel-undo: bbsusr.dat: no such file in this folder ($WORK/elsewhere); run vtrel-undo in the host's directory, where the run was made; nothing was undone" "$err"
check "no account file here: no report" "" "$out"
printf 'mallory\tUSER\t5\nzed\tGUEST\t6\n' | make_file "$WORK/other"
(cd "$WORK/other" && "$V" +1 > run.txt 2>/dev/null)
undo "$D" "$WORK/other/run.txt"
check "another file's report: status" 1 "$status"
check "another file's report: says so, once" \
  "vtrel-undo: $WORK/other/run.txt: none of the 2 accounts it names as changed is in bbsusr.dat here ($D): is it the report of another account file? Run vtrel-undo in the folder of the file the run changed." \
  "$(head -1 <<<"$err")"
check "another file's report: nothing changed" "$before" "$(versions "$D")"
(cd "$D" && "$V" +1 nosuchclass > none.txt 2>/dev/null)
undo "$D" none.txt
check "a run that changed nothing: nothing to undo" "0|vtrel-undo: none.txt: the run changed no account: nothing to undo" "$status|$err"

# --- damaged reports: refused whole, each line named ---------------------------------------
fold -w 40 "$D/plus.txt" > "$D/wrapped.txt"
undo "$D" wrapped.txt
check "a wrapped report: status" 2 "$status"
check_contains "a wrapped report: the first line named" \
  "vtrel-undo: wrapped.txt, line 2: not as vtrel writes it: it is shorter than the id and class columns (a line wrapped, cut or edited)" "$err"
check_contains "a wrapped report: ten named, then the rest counted" \
  "vtrel-undo: wrapped.txt: and 14 more lines not as vtrel writes them" "$err"
check_contains "a wrapped report: nothing undone, and the next step" \
  "nothing was undone, since a line that is not as vtrel wrote it could undo the wrong account. Put each line back as vtrel wrote it, or delete it" "$err"
check_contains "a wrapped report: how to mend a wrapped line" \
  "vtrel-undo: a line shorter than the columns is often the end of the line before it, wrapped by a mail program or an editor: join the two." "$err"
sed '2s/ -> 260$/ -> 2x0/; 7s/ /\t/' "$D/plus.txt" > "$D/edited.txt"
cat "$D/plus.txt" "$D/plus.txt" > "$D/twice.txt"
: > "$D/empty.txt"
for case in "edited.txt|line 2: not as vtrel writes it: after the id and class columns" \
            "edited.txt|line 7: not as vtrel writes it: it holds a tab" \
            "twice.txt|line 14: not as vtrel writes it: it is the summary line of another run" \
            "empty.txt|empty.txt: not one whole line"; do
  IFS='|' read -r report message <<<"$case"
  undo "$D" "$report"
  check "$report: status" 2 "$status"
  check_contains "$report: named" "$message" "$err"
done
check "damaged reports: nothing changed" "$before" "$(versions "$D")"

# --- lines that match several accounts, or none; ids no line shows whole --------------------
# Two ids alike in their first 30 bytes, in one class, and a third in
# another (in a file whose key holds 40 bytes of the id); two ids that read
# alike once a control byte is shown as '?'; ids of code page 437 letters,
# and one of control bytes.
H=$WORK/hostile
printf '%b\n' 'Carmen de la Vega Hernandez-Santos\tPREMIUM\t1' 'Carmen de la Vega Hernandez-Sanchez\tPREMIUM\t2' \
  'Carmen de la Vega Hernandez-Sa\tUSER\t3' 'a\x01b\tUSER\t4' 'a?b\tUSER\t5' 'caf\x82\tUSER\t6' '\x90ric\tSOLO\t7' \
  'esc\x1b[2Jred\tUS\x1bER\t8' 'plain\tUSER\t9' > "$WORK/hostile.txt"
make_file "$H" 40 < "$WORK/hostile.txt"
(cd "$H" && "$V" +100 > run.txt 2>/dev/null)
undo "$H" run.txt
check "several accounts per line: status" 1 "$status"
check "several accounts per line: the two alike beyond 30 bytes named" 2 \
  "$(grep -c 'account "Carmen de la Vega Hernandez-Sa", class "PREMIUM": left alone: 2 accounts of bbsusr.dat read as this line' <<<"$err")"
check "several accounts per line: the two alike once shown named" 2 \
  "$(grep -c 'account "a?b", class "USER": left alone: 2 accounts of bbsusr.dat read as this line' <<<"$err")"
check "several accounts per line: no other left alone" 4 "$(grep -c 'left alone: ' <<<"$err")"
check "several accounts per line: those four left as they are, each other line's one account put back" \
  "3 6 7 8 9 101 102 104 105" "$(balances "$H" | awk '{ print $NF }' | sort -n | xargs)"

# The terminal's form, read in another charset, then in the one it was written in.
rm -rf "$H" && make_file "$H" 40 < "$WORK/hostile.txt"
(cd "$H" && LC_ALL=C.UTF-8 VANTREL_REPORT=terminal "$V" +100 > terminal.txt 2>/dev/null)
check "the terminal's form holds the ids' characters" 1 "$(grep -c '^Éric ' "$H/terminal.txt")"
LC_ALL=C undo "$H" terminal.txt
check "the terminal's form read in another charset: refused" 2 "$status"
check_contains "the terminal's form read in another charset: the next step" \
  "a report written for a terminal is read in the locale's character set (now C): run vtrel-undo in the locale the report was written in." "$err"
(cd "$H" && "$V" +1 solo >/dev/null 2>&1)
LC_ALL=C.UTF-8 undo "$H" terminal.txt
check "the terminal's form: status" 1 "$status"
check "the terminal's form: the same four left alone, and the one changed since" 5 "$(grep -c 'left alone: ' <<<"$err")"
check_contains "the terminal's form: ids named in the locale's charset" \
  'account "Éric", class "SOLO": left alone: its balance is 108, neither 7 (before the run) nor 107 (after it)' "$err"
check "the terminal's form: the others put back" \
  "3 6 8 9 101 102 104 105 108" "$(balances "$H" | awk '{ print $NF }' | sort -n | xargs)"

# --- standard output is the report itself; output that fails ---------------------------------
(cd "$D" && "$V" +5 > five.txt 2>/dev/null)
before=$(versions "$D")
(cd "$D" && "$U" five.txt >> five.txt 2>"$WORK/undo.err")
check "appended to the report itself: refused" 2 "$?"
check "appended to the report itself: the message" \
  "vtrel-undo: five.txt: standard output is the report itself; write the undo's report to another file (vtrel-undo REPORT > undo.txt)" "$(cat "$WORK/undo.err")"
cp "$D/five.txt" "$D/gone.txt"
(cd "$D" && "$U" gone.txt > gone.txt 2>"$WORK/undo.err")
check "written over the report itself: refused" 2 "$?"
check_contains "written over the report itself: says the shell emptied it, and what to do" \
  "The shell's > emptied the report before vtrel-undo started: undo a copy of it, if one is kept, or undo the run from the record bbsusr.dat keeps (vtrel-undo --list)" "$(cat "$WORK/undo.err")"
(cd "$D" && "$U" five.txt > /dev/full 2>"$WORK/undo.err")
check "report to /dev/full: a fatal stop" 90 "$?"
check_contains "report to /dev/full: names the file, the cause and what changed" \
  "Can't write the report to \"/dev/full\": No space left on device. No account after its last whole line was changed." \
  "$(tr -d '\n' < "$WORK/undo.err")"
check "report to /dev/full: nothing changed" "$before" "$(versions "$D")"
(cd "$D" && "$V" +1 guest >/dev/null 2>&1)
before=$(versions "$D")
(cd "$D" && "$U" five.txt 2>/dev/full >/dev/null)
check "an account left alone, standard error full: refused" 2 "$?"
check "an account left alone, standard error full: nothing changed" "$before" "$(versions "$D")"
(cd "$D" && "$V" -1 guest >/dev/null 2>&1)
first=$(cd "$D" && "$U" five.txt 2>/dev/null | head -1; echo "status=${PIPESTATUS[0]}")
check "undo piped into head: it runs to its end" "Action=UNDO, Report=five.txt, 
status=0" "$first"
check "undo piped into head: every account put back" "$(cat "$WORK/start.md5")" "$(records "$D")"

# --- a run killed half way, undone; an undo killed half way, undone again ----------------------
K=$WORK/kill
mkdir -p "$K" && "$BIN/rmutil" create "$K/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase >/dev/null
"$BIN/mkaccounts" --count 20000 --seed 5 | "$BIN/rmutil" load "$K/bbsusr.dat" -
balances "$K" > "$WORK/kstart.txt"
for round in 1 2 3; do
  delay=$(moment "$round" 0.05 0.4)
  killed_after "$delay" "$K" "$K/run.txt" "$V" +3
  balances "$K" > "$WORK/killed.txt"
  check "run killed after ${delay}s: its report is true" true \
    "$(report_true "$WORK/kstart.txt" "$WORK/killed.txt" 1 "$K/run.txt")"
  undo "$K" run.txt
  check "run killed after ${delay}s: undone" 0 "$status"
  check "run killed after ${delay}s: as before" "" "$(balances "$K" | diff "$WORK/kstart.txt" -)"
done
(cd "$K" && "$V" +7 > run.txt 2>/dev/null)
balances "$K" > "$WORK/kseven.txt"
for round in 1 2 3; do
  balances "$K" > "$WORK/before.txt"
  delay=$(moment $((round + 10)) 0.1 0.2)
  killed_after "$delay" "$K" "$K/undo.$round.txt" "$U" run.txt
  balances "$K" > "$WORK/after.txt"
  check "undo killed after ${delay}s: every line of its report is true" true \
    "$(report_true "$WORK/before.txt" "$WORK/after.txt" 1 "$K/undo.$round.txt")"
  check "undo killed after ${delay}s: stopped half way" 1 \
    "$(n=$(grep -c ' -> ' "$K/undo.$round.txt"); [ "$n" -lt 20000 ] && echo 1)"
done
for round in 3 2 1; do undo "$K" "undo.$round.txt"; check "killed undo $round undone" 0 "$status"; done
check "the killed undos undone: the run's balances again" "" "$(balances "$K" | diff "$WORK/kseven.txt" -)"
undo "$K" run.txt
check "the run undone at last: status" 0 "$status"
check "the run undone at last: as before" "" "$(balances "$K" | diff "$WORK/kstart.txt" -)"

finish
