#!/usr/bin/env bash
# The utility under faults: killed mid-run, two runs at once, a full disk,
# exhausted memory, hostile files in place of the account file; vtrel-undo of
# the runs killed and stopped, and vtrel-undo killed mid-run.
# Usage: faults_e2e.sh BIN_DIR [ACCOUNTS]
set -u
BIN=$(cd "$1" && pwd)
ACCOUNTS=${2:-100000}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export VANTREL_SCREEN=plain

fresh_file() {  # fresh_file DIR COUNT
  rm -rf "$1" && mkdir -p "$1"
  "$BIN/rmutil" create "$1/bbsusr.dat" --record-length 338 \
    --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase >/dev/null || exit 1
  "$BIN/mkaccounts" --count "$2" --seed 7 > "$1/accounts.seq"
  "$BIN/rmutil" load "$1/bbsusr.dat" "$1/accounts.seq" || exit 1
}

balances() {  # balances DIR > "id balance" lines in key order
  (cd "$1" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'
}

# --- killed at 20 moments, restarting from the file as it was left ---------------------
fresh_file "$WORK/kill" "$ACCOUNTS"
balances "$WORK/kill" > "$WORK/start.txt"
for round in $(seq 1 20); do
  balances "$WORK/kill" > "$WORK/before.txt"
  killed_after "$(moment "$round" 0.05 1.5)" "$WORK/kill" "$WORK/report.$round.txt" "$BIN/vtrel" +1
  check "kill $round: file passes the check" ok "$("$BIN/rmutil" check "$WORK/kill/bbsusr.dat")"
  balances "$WORK/kill" > "$WORK/after.txt"
  check "kill $round: balances agree with the report" agree \
    "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/report.$round.txt")"
  check "kill $round: every account kept" "$(wc -l < "$WORK/before.txt")" "$(wc -l < "$WORK/after.txt")"
done

# --- the twenty killed runs undone, the last first; undos killed at 10 moments -----------
for round in $(seq 20 -1 1); do
  (cd "$WORK/kill" && "$BIN/vtrel-undo" "$WORK/report.$round.txt" > "$WORK/undo.txt" 2>"$WORK/undo.err")
  check "killed run $round undone" 0 "$?"
done
check "the killed runs undone: every balance as at the start" "" \
  "$(balances "$WORK/kill" | diff "$WORK/start.txt" -)"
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

# --- two runs at once ------------------------------------------------------------------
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

# --- a full disk (a file size limit) during a change ----------------------------------------
fresh_file "$WORK/full" 20000
balances "$WORK/full" > "$WORK/before.txt"
(cd "$WORK/full" && ulimit -f 2048 && exec "$BIN/vtrel" +1 > "$WORK/report.txt" 2>"$WORK/full.err")
status=$?
check "full disk: fatal stop" 90 "$status"
check_contains "full disk: the report names the operation" "BTRIEVE UPDATE ERROR" "$(cat "$WORK/full.err")"
check "full disk: file passes the check" ok "$("$BIN/rmutil" check "$WORK/full/bbsusr.dat")"
balances "$WORK/full" > "$WORK/after.txt"
check "full disk: balances agree with the report" agree "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/report.txt")"
check "full disk: the failed rewrite is noted" 1 "$(grep -c 'not changed: its rewrite failed$' "$WORK/report.txt")"
check "full disk: the report says exactly what changed" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/report.txt")"
(cd "$WORK/full" && "$BIN/vtrel-undo" "$WORK/report.txt" > "$WORK/undo.txt" 2>"$WORK/undo.err")
check "full disk: the run undone" 0 "$?"
check_contains "full disk: the account whose rewrite failed counts as undone" \
  ", 1 already there, 0 left alone" "$(cat "$WORK/undo.err")"
check "full disk: the run undone, every balance as before" "" \
  "$(balances "$WORK/full" | diff "$WORK/before.txt" -)"

# --- exhausted memory while the file is opened (the heap's test seam) -------------------
fresh_file "$WORK/memory" 10
for successes in 0 1 2 3; do
  rm -f "$WORK/memory/CATASTRO.TXT"
  (cd "$WORK/memory" && VANTREL_HEAP_FAIL_AFTER=$successes "$BIN/vtrel" +1 > /dev/null 2>"$WORK/memory.err" </dev/null)
  status=$?
  check "memory $successes: exit 90" 90 "$status"
  check_contains "memory $successes: the report" "There is not enough memory to continue." "$(cat "$WORK/memory.err")"
  check_contains "memory $successes: the advice" "or install more memory, and try again." "$(cat "$WORK/memory.err")"
  check "memory $successes: one log line" 1 "$(wc -l < "$WORK/memory/CATASTRO.TXT")"
done
check "memory: nothing changed" "$(balances "$WORK/memory" | md5sum)" "$(cd "$WORK/memory" && "$BIN/vtrel" LIST 2>/dev/null | tail -n +2 | awk '{ print $1, $NF }' | md5sum)"

# --- real memory limits, from the lowest under which vtrel starts up to a whole pass -----
# Every limit ends in a whole pass or in a report with its log line; none in an
# abort. Memory that runs out is reported as such, and every account that a
# report line names as changed is changed.
fresh_file "$WORK/limit" 300
kib=$(lowest_start "$WORK/limit" +1)
reports=0 memory_reports=0 done_at=""
for _ in $(seq 120); do
  balances "$WORK/limit" > "$WORK/before.txt"
  rm -f "$WORK/limit/CATASTRO.TXT"
  outcome=$(limit_outcome "$kib" "$WORK/limit" +1)
  case $outcome in
    start) ;;
    done) done_at=$kib; break ;;
    memory | report:*)
      reports=$((reports + 1))
      [ "$outcome" = memory ] && memory_reports=$((memory_reports + 1))
      err=$(cat "$WORK/limit/limit.err")
      check_contains "limit $kib KiB: the exit line" "Unexpected exit, no recovery method supplied..." "$err"
      check "limit $kib KiB: one log line" 1 "$(wc -l < "$WORK/limit/CATASTRO.TXT" 2>/dev/null)"
      check "limit $kib KiB: the log holds the report's message" 1 \
        "$(grep -cF " $(sed -n 2p <<<"$err")" "$WORK/limit/CATASTRO.TXT" 2>/dev/null)"
      [ "$outcome" = memory ] || check "limit $kib KiB: exhausted memory reported as such" memory "$outcome"
      ;;
    *) check "limit $kib KiB: a report or a whole pass" "memory or done" "$outcome" ;;
  esac
  balances "$WORK/limit" > "$WORK/after.txt"
  check "limit $kib KiB: balances agree with the report" agree \
    "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/limit/limit.out")"
  kib=$((kib + 16))
done
check "limits: some ended in the out-of-memory report" 1 "$([ "$memory_reports" -ge 3 ] && echo 1)"
check "limits: a whole pass once there is enough" 1 "$([ -n "$done_at" ] && echo 1)"
check "limits: the file passes the check" ok "$("$BIN/rmutil" check "$WORK/limit/bbsusr.dat")"

# A longer pass under a limit: memory runs out as the log's index grows (its
# mapping fails, which SQLite reports as an I/O error), still reported as such.
fresh_file "$WORK/long-limit" 20000
kib=$(lowest_start "$WORK/long-limit" +1) outcomes=""
for _ in $(seq 40); do
  outcome=$(limit_outcome "$kib" "$WORK/long-limit" +1)
  [ "$outcome" = done ] && break
  [ "$outcome" = memory ] || [ "$outcome" = start ] || outcomes+="$kib KiB: $outcome; "
  kib=$((kib + 128))
done
check "long pass under limits: the out-of-memory report up to a whole pass" "done" "$outcomes$outcome"

# --- hostile files in place of bbsusr.dat ------------------------------------------------------
hostile() {  # hostile NAME: DIR/bbsusr.dat is set up; runs vtrel +1 there
  local dir=$WORK/hostile-$1
  local before
  before=$(stat -c '%F %s %Y %a' "$dir/bbsusr.dat"; cat "$dir/bbsusr.dat" 2>/dev/null | md5sum)
  (cd "$dir" && ${AS_USER:-} "${VTREL:-$BIN/vtrel}" +1 > "$dir/out.txt" 2>"$dir/err.txt")
  local status=$?
  check "hostile $1: exit 90" 90 "$status"
  check_contains "hostile $1: OPEN report with a status" 'BTRIEVE OPEN ERROR ' "$(cat "$dir/err.txt")"
  check_contains "hostile $1: names the file" 'ON FILE "bbsusr.dat"' "$(cat "$dir/err.txt")"
  check "hostile $1: file untouched" "$before" "$(stat -c '%F %s %Y %a' "$dir/bbsusr.dat"; cat "$dir/bbsusr.dat" 2>/dev/null | md5sum)"
  check "hostile $1: no journal left beside it" "" "$(ls "$dir" | grep -E 'bbsusr.dat-(wal|shm|journal)')"
}
mkdir -p "$WORK"/hostile-{empty,random,foreign,folder,unreadable}
: > "$WORK/hostile-empty/bbsusr.dat"
head -c 65536 /dev/urandom > "$WORK/hostile-random/bbsusr.dat"
sqlite3 "$WORK/hostile-foreign/bbsusr.dat" "CREATE TABLE accounts(id, credits); INSERT INTO accounts VALUES ('a', 1);"
mkdir "$WORK/hostile-folder/bbsusr.dat"
cp "$WORK/memory/bbsusr.dat" "$WORK/hostile-unreadable/bbsusr.dat"
chmod 000 "$WORK/hostile-unreadable/bbsusr.dat"
for kind in empty random foreign folder; do hostile "$kind"; done
if [ "$(id -u)" -eq 0 ]; then
  # Root reads any file: this case runs as nobody, with a copy of the program
  # that nobody can reach wherever the build tree lies.
  chmod 777 "$WORK" "$WORK/hostile-unreadable"
  cp "$BIN/vtrel" "$WORK/vtrel" && chmod 755 "$WORK/vtrel"
  VTREL="$WORK/vtrel" AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups" hostile unreadable
else
  hostile unreadable
fi

finish
