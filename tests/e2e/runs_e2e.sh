#!/usr/bin/env bash
# The record that bbsusr.dat keeps of every change run, through the real
# programs: a run at a terminal undone with vtrel-undo --last; two runs and
# --run of the older; an undo undone; --list; a copy of the folder, where the
# other folder's report is refused; the number of runs kept and a setting
# that is not one; a run that changes nothing, which leaves the file's bytes
# and times and keeps nothing; a report saved by an editor.
# Usage: runs_e2e.sh BIN_DIR
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_start "$1"
need_sqlite3
export LC_ALL=C
V=$BIN/vtrel U=$BIN/vtrel-undo

make_file() {  # make_file DIR: the demo's accounts
  mkdir -p "$1"
  "$R" create "$1/bbsusr.dat" "${KEYS[@]}" >/dev/null || exit 1
  "$BIN/mkaccounts" - < "$HERE/../../demo-data/accounts.txt" | "$R" load "$1/bbsusr.dat" - || exit 1
}

# --- a run at a terminal: its report scrolled away, the record undoes it ----------------------
D=$WORK/host
make_file "$D"
balances "$D" > "$WORK/start.txt"
(cd "$D" && python3 "$HERE/pty_terminal.py" run --env VANTREL_SCREEN=off --output "$WORK/screen.out" \
  -- "$V" =0 user > "$WORK/pty.txt")
check "a run at a terminal: it ran there" "status=0" "$(grep '^status=' "$WORK/pty.txt")"
check_contains "a run at a terminal: its report went to the terminal" "AliceW" "$(cat "$WORK/screen.out")"
undo "$D" --last
check "--last after a run at a terminal: status" 0 "$status"
check "--last after a run at a terminal: every USER balance back" "$(cat "$WORK/start.txt")" "$(balances "$D")"
check "--last: its report" "Action=UNDO, Run=1, 
AliceW                          USER              0 -> 250
bob                             user              0 -> -40
frank_the_long_named_tester     user              0 -> 12
Jo                              USER              0 -> 999" "$out"
check "--last: what it says" \
  "vtrel-undo: run 1 (vtrel =0 user): 4 accounts put back to their balance before the run, 0 already there, 0 left alone" "$err"

# --- two runs, and --run of the older; an undo undone ------------------------------------------
(cd "$D" && "$V" +5 >/dev/null 2>&1 && "$V" =1 guest >/dev/null 2>&1)  # runs 3 and 4
undo "$D" --run 3
check "--run of the older: some accounts changed since" 1 "$status"
check "--run of the older: the GUEST accounts that the newer run changed, named" 2 \
  "$(grep -c 'class "GUEST": left alone: its balance is 1, neither' <<<"$err")"
check "--run of the older: the others put back" \
  "$(awk '$1 == "dave" || $1 == "ivan" { $2 = 1 } { print }' "$WORK/start.txt")" "$(balances "$D")"
undo "$D" --last
check "--last: the newer run undone" 0 "$status"
undo "$D" --last
check "--last once more: the rest of the older run undone" \
  "0|vtrel-undo: run 3 (vtrel +5): 2 accounts put back to their balance before the run, 10 already there, 0 left alone" \
  "$status|$err"
check "--last once more: every balance as at the start" "$(cat "$WORK/start.txt")" "$(balances "$D")"
undo "$D" --run 7
check "an undo undone: status" 0 "$status"
check "an undo undone: the GUEST accounts have their 5 again" \
  "$(awk '$1 == "dave" || $1 == "ivan" { $2 += 5 } { print }' "$WORK/start.txt")" "$(balances "$D")"
undo "$D" --last
check "--last after an undo undone: that run's change undone again" 0 "$status"
check "--last after an undo undone: every balance as at the start" "$(cat "$WORK/start.txt")" "$(balances "$D")"
undo "$D" --last
check "--last with every run undone: nothing to undo" \
  "0|vtrel-undo: every run of vtrel that bbsusr.dat keeps is undone already (vtrel-undo --list shows them): nothing to undo" \
  "$status|$err"

undo "$D" --list
check "--list: status" 0 "$status"
check "--list: the runs newest first, with their state" \
"RUN  STARTED           ACCOUNTS  STATE                  COMMAND
  9  TIME         2  undoes 3               vtrel-undo --last
  8  TIME         2  undoes 7               vtrel-undo --run 7
  7  TIME         2  undoes 3, undone by 8  vtrel-undo --last
  6  TIME         2  undoes 4               vtrel-undo --last
  5  TIME        10  undoes 3               vtrel-undo --run 3
  4  TIME         2  undone by 6            vtrel =1 guest
  3  TIME        12  undone by 9            vtrel +5
  2  TIME         4  undoes 1               vtrel-undo --last
  1  TIME         4  undone by 2            vtrel =0 user" \
  "$(sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{5}/TIME/; s/TIME {12}/TIME/' <<<"$out")"
for bad in "--run 99|bbsusr.dat keeps no run 99" "--run x|--run x: not the number of a run" \
           "--run|--run needs the number of a run" "--last --list|one of --last, --run ID, --list and REPORT at a time"; do
  IFS='|' read -r args message <<<"$bad"
  # shellcheck disable=SC2086
  undo "$D" $args
  check "vtrel-undo $args: status" 2 "$status"
  check_contains "vtrel-undo $args: says so" "$message" "$err"
done

# --- a run stopped before its end: --list counts what it changed --------------------------------
B=$WORK/big
fresh_file "$B" 20000
killed_pass "$B" 200
undo "$B" --list
check "--list: a run killed, counted from the records" stopped "$(awk 'NR == 2 { print $5 }' <<<"$out")"
check "--list: the count of a killed run is the accounts it changed" \
  "$(balances "$B" | awk '{ print $2 }' > /dev/null; sqlite3 "$B/bbsusr.dat" "SELECT count(*) FROM rm_record WHERE history IS NOT NULL")" \
  "$(awk 'NR == 2 { print $4 }' <<<"$out")"

# --- a copy of the folder: the other folder's report is refused --------------------------------
A=$WORK/a C=$WORK/copy
make_file "$A"
(cd "$A" && "$V" +1 sysop >/dev/null 2>&1)  # a run both keep
cp -a "$A" "$C"
(cd "$A" && "$V" =0 trial > trial.txt 2>/dev/null)
# In the copy, kim's 15 credits are spent by a run of its own: the very change of A's report.
(cd "$C" && "$V" -15 trial >/dev/null 2>&1)
before=$(sqlite3 "$C/bbsusr.dat" "SELECT position, version FROM rm_record ORDER BY position")
undo "$C" "$A/trial.txt"
check "another folder's report: refused" 2 "$status"
check_contains "another folder's report: kim, whose change the copy's own run made, named" \
  'account "kim", class "TRIAL": left alone: the run record of bbsusr.dat shows that run 2 (vtrel -15 trial), not the report'"'"'s run, made this change from 15 to 0' "$err"
check_contains "another folder's report: says whose it is" "it is the report of another file (a copy of this folder?); nothing was undone" "$err"
check "another folder's report: nothing changed" "$before" \
  "$(sqlite3 "$C/bbsusr.dat" "SELECT position, version FROM rm_record ORDER BY position")"
# Or spent behind vtrel's back, after the copy kept its first run: the record holds every run
# since before the report was written, and none is the report's.
rm -rf "$C" && cp -a "$A" "$C" && sqlite3 "$C/bbsusr.dat" "DELETE FROM rm_run WHERE id = 2"
touch -d "@$(( $(sqlite3 "$C/bbsusr.dat" "SELECT began FROM rm_run WHERE id = 1") + 5 ))" "$A/trial.txt"
undo "$C" "$A/trial.txt"
check "another folder's report, its account changed by another program: refused" 2 "$status"
check_contains "another folder's report, its account changed by another program: why" \
  "holds every run since" "$err"
undo "$A" trial.txt
check "the report in its own folder: undone from the record" 0 "$status"
check "the report in its own folder: kim and Gus back" "-2147483648 15" \
  "$(balances "$A" | awk '$1 == "Gus" || $1 == "kim" { print $2 }' | xargs)"

# --- how many runs are kept, and a setting that is not a number --------------------------------
K=$WORK/kept
make_file "$K"
for n in 1 2 3; do (cd "$K" && VANTREL_RUNS=2 "$V" +$n >/dev/null 2>&1); done
check "VANTREL_RUNS=2: the two newest runs kept" "3 2" "$(sqlite3 "$K/bbsusr.dat" "SELECT id FROM rm_run ORDER BY id DESC" | xargs)"
(cd "$K" && VANTREL_RUNS=0 "$V" +10 > ten.txt 2>/dev/null)
undo "$K" --run 4
check "VANTREL_RUNS=0: a run that kept no record is named, not undone" 2 "$status"
check_contains "VANTREL_RUNS=0: the way to undo it" "it kept no record of its changes (it ran with VANTREL_RUNS=0): undo it from its report" "$err"
undo "$K" ten.txt
check "VANTREL_RUNS=0: undone from its report" 0 "$status"
undo "$K" --list
check "VANTREL_RUNS=0: the report's undo counts as the run's" "no record, undone by 5" \
  "$(awk '$1 == 4 { print $5, $6, $7, $8, $9 }' <<<"$out")"
before=$(sqlite3 "$K/bbsusr.dat" "SELECT group_concat(version) FROM rm_record")
out=$(cd "$K" && VANTREL_SCREEN=plain VANTREL_RUNS=lots "$V" +1 2>&1)
check "VANTREL_RUNS that is not a number: vtrel refuses" 1 "$?"
check_contains "VANTREL_RUNS that is not a number: vtrel says so" "VANTREL_RUNS must be a number of runs to keep, 0 to 1000." "$out"
out=$(cd "$K" && VANTREL_RUNS=1001 "$U" --last 2>&1)
check "VANTREL_RUNS beyond 1000: vtrel-undo refuses" 2 "$?"
check_contains "VANTREL_RUNS beyond 1000: says so" "VANTREL_RUNS must be a number of runs to keep, 0 to 1000; nothing was undone" "$out"
check "a setting refused: nothing changed" "$before" "$(sqlite3 "$K/bbsusr.dat" "SELECT group_concat(version) FROM rm_record")"

# --- a run that changes nothing: the file's bytes and times as they were, nothing kept -----------
N=$WORK/nothing
make_file "$N"
(cd "$N" && "$V" =0 user >/dev/null 2>&1)
sync
stamp() { stat -c '%s %Y %Z' "$N/bbsusr.dat"; md5sum < "$N/bbsusr.dat"; }
before=$(stamp)
runs_before=$(sqlite3 "$N/bbsusr.dat" "SELECT count(*) FROM rm_run")
for args in "=0 trail" "=0 user" "+0" "sysop"; do
  # shellcheck disable=SC2086
  (cd "$N" && "$V" $args > "$WORK/nothing.txt" 2>/dev/null)
  check "vtrel $args, which changes no account: exit 0" 0 "$?"
  check "vtrel $args, which changes no account: the file's bytes and times as they were" "$before" "$(stamp)"
done
check "runs that changed nothing keep nothing" "$runs_before" "$(sqlite3 "$N/bbsusr.dat" "SELECT count(*) FROM rm_run")"
check "runs that changed nothing: no log left beside the file" "" "$(ls "$N" | grep -- '-wal\|-shm')"

# --- a report that an editor saved: a byte order mark, CR CR LF line ends ----------------------
E=$WORK/editor
make_file "$E"
(cd "$E" && VANTREL_RUNS=0 "$V" =0 trial > trial.txt 2>/dev/null)
{ printf '\xef\xbb\xbf'; sed 's/$/\r\r/' "$E/trial.txt"; } > "$E/saved.txt"
undo "$E" saved.txt
check "a report with a byte order mark and CR CR LF line ends: undone" 0 "$status"
check "a report with a byte order mark and CR CR LF line ends: Gus and kim back" "-2147483648 15" \
  "$(balances "$E" | awk '$1 == "Gus" || $1 == "kim" { print $2 }' | xargs)"
iconv -f UTF-8 -t UTF-16 "$E/trial.txt" > "$E/utf16.txt"
undo "$E" utf16.txt
check "a report saved as UTF-16: refused" 2 "$status"
check_contains "a report saved as UTF-16: says so" "it is in UTF-16" "$err"

finish
