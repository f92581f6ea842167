#!/usr/bin/env bash
# Record files in an operator's hands, with the real programs: an older copy
# put back with cp after a run was killed, an input/output error injected at
# every system call of rmutil create, a read error at open, a save stopped
# or blocked while a pass writes, and companions removed during a pass.
# Usage: operator_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
export VANTREL_SCREEN=plain
R=$BIN/rmutil
KEYS=(--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase)

fresh_file() {  # fresh_file DIR COUNT
  rm -rf "$1" && mkdir -p "$1"
  "$R" create "$1/bbsusr.dat" "${KEYS[@]}" >/dev/null || exit 1
  "$BIN/mkaccounts" --count "$2" --seed 7 > "$1/accounts.seq"
  "$R" load "$1/bbsusr.dat" "$1/accounts.seq" || exit 1
  rm "$1/accounts.seq"
}

balances() {  # balances DIR > "id balance" lines in key order
  (cd "$1" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'
}

# Starts vtrel +1 in DIR and kills it with SIGKILL once its report has LINES lines.
killed_pass() {  # killed_pass DIR LINES
  (cd "$1" && exec "$BIN/vtrel" +1 > "$1/report.txt" 2>/dev/null) &
  local pid=$! waited=0
  while [ "$(wc -l < "$1/report.txt" 2>/dev/null || echo 0)" -lt "$2" ] && [ $waited -lt 600 ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
}

# --- an older copy put back over a file whose pass was killed ------------------------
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
# The same kill without the copy: every change whose report line is out is kept.
fresh_file "$WORK/nocopy" 4000
balances "$WORK/nocopy" > "$WORK/before.txt"
killed_pass "$WORK/nocopy" 2000
balances "$WORK/nocopy" > "$WORK/after.txt"
check "no copy: the pass's changes are kept" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/nocopy/report.txt")"
check "no copy: nothing set aside" 0 "$(ls "$WORK/nocopy" | grep -c stale)"

# --- an input/output error at every system call of rmutil create ----------------------
# Each run either makes a sound file and nothing else, or fails with a status
# and leaves the folder as it was (a replaced file whole and unchanged); a
# failed sync of the folder after the rename is the one failure that leaves
# the new file in place.
if strace -o /dev/null true 2>/dev/null; then
  inject_every_call() {  # inject_every_call NAME REPLACE
    local name=$1 replace=$2 dir=$WORK/inject-$1
    rm -rf "$dir" && mkdir -p "$dir"
    if [ "$replace" = yes ]; then
      fresh_file "$dir/old" 50
      cp -a "$dir/old/bbsusr.dat" "$dir/original.dat"
    fi
    reset_target() {
      rm -rf "$dir/t" && mkdir "$dir/t"
      [ "$replace" = yes ] && cp -a "$dir/original.dat" "$dir/t/bbsusr.dat"
    }
    reset_target
    (cd "$dir/t" && strace -f -o "$dir/trace.txt" "$R" create bbsusr.dat --replace "${KEYS[@]}" >/dev/null)
    # Every call from the first that names the file: its system call and the
    # number of its invocation among the calls of that system call (strace
    # counts them so). brk is left out: it never fails with an error number
    # (the kernel answers the old break), and C's allocator takes an injected
    # one for an address.
    awk '/^[0-9]+ (\+\+\+|---)/ { next }
         { name = $2; sub(/\(.*/, "", name); n[name]++ }
         /bbsusr.dat/ && !/execve/ { started = 1 }
         started && name != "brk" { print name, n[name] }' "$dir/trace.txt" > "$dir/calls.txt"
    local made=0 failed=0 bad=0 call nth
    while read -r call nth; do
      reset_target
      (cd "$dir/t" && timeout 20 strace -f -o /dev/null -e inject="$call":error=EIO:when="$nth" \
        "$R" create bbsusr.dat --replace "${KEYS[@]}" >/dev/null 2>"$dir/err.txt" </dev/null)
      local status=$? left
      left=$(ls -A "$dir/t" | tr '\n' ' ')
      if [ $status -eq 0 ]; then
        made=$((made + 1))
        [ "$left" = "bbsusr.dat " ] && [ "$("$R" check "$dir/t/bbsusr.dat" 2>&1)" = ok ] &&
          [ "$("$R" stat "$dir/t/bbsusr.dat" | awk '/^records/ { print $2 }')" = 0 ] || bad=$((bad + 1))
      elif [ $status -ge 124 ]; then
        bad=$((bad + 1))  # a hang, a crash
        echo "$call #$nth: status $status" >&2
      else
        failed=$((failed + 1))
        if [ "$replace" = yes ] && cmp -s "$dir/t/bbsusr.dat" "$dir/original.dat" && [ "$left" = "bbsusr.dat " ]; then
          :
        elif [ "$replace" = no ] && [ -z "$left" ]; then
          :
        elif [ "$left" = "bbsusr.dat " ] && [ "$("$R" check "$dir/t/bbsusr.dat" 2>&1)" = ok ] &&
          grep -q 'status 2 ' "$dir/err.txt"; then
          :  # the folder's sync after the rename failed: reported, the new file in place
        else
          bad=$((bad + 1))
          echo "$call #$nth: status $status, left: $left" >&2
        fi
      fi
    done < "$dir/calls.txt"
    check "create ($name): every injected error ends in a whole file or none" 0 "$bad"
    check "create ($name): some runs failed" 1 "$([ $failed -gt 20 ] && echo 1)"
    check "create ($name): some runs made the file" 1 "$([ $made -gt 0 ] && echo 1)"
  }
  inject_every_call new no
  inject_every_call replace yes

  # An input/output error reading the file at open is an I/O error (2), not
  # a file that is no record file (30).
  fresh_file "$WORK/eio" 10
  (cd "$WORK/eio" && strace -o trace.txt -e trace=openat,pread64 "$R" stat bbsusr.dat >/dev/null)
  read_at=$(awk '/^openat\(.*"bbsusr.dat"/ { seen = 1 } seen && /^pread64\(/ { print n + 1; exit } /^pread64\(/ { n++ }' "$WORK/eio/trace.txt")
  err=$(cd "$WORK/eio" && strace -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when="$read_at" \
    "$R" stat bbsusr.dat 2>&1 >/dev/null)
  check "a read error at open: an I/O error, its cause and the next step" \
    "rmutil: bbsusr.dat: open failed: status 2 (I/O error): Input/output error; the disk may be failing: look at the system log (dmesg), then run rmutil check bbsusr.dat" \
    "$(head -1 <<<"$err")"
else
  echo "skipped: strace cannot trace here"
fi

# --- a save that reads while a pass writes: blocked on a pipe, stopped with Ctrl-Z ---------
# The pass goes on and its log stays within its bound; the save's transaction
# is ended, and it says so.
largest_log() {  # largest_log DIR PID: the largest size of the log while PID runs
  local largest=0 size
  while kill -0 "$2" 2>/dev/null; do
    size=$(stat -c %s "$1/bbsusr.dat-wal" 2>/dev/null || echo 0)
    [ "$size" -gt "$largest" ] && largest=$size
    sleep 0.05
  done
  echo "$largest"
}
# pass_beside_reader DIR: runs vtrel +1 in DIR, its report in DIR/report.txt;
# sets pass_status, and largest, the largest size of the log meanwhile.
pass_beside_reader() {
  (cd "$1" && exec "$BIN/vtrel" +1 > "$1/report.txt" 2>"$1/pass.err") &
  local pass=$!
  largest=$(largest_log "$1" $pass)
  wait $pass
  pass_status=$?
}
bound=$(( 4 * 16384 * (4096 + 24) ))  # a reader ends its read once the log grew by 16384 pages
fresh_file "$WORK/pin" 100000
mkfifo "$WORK/pin/nobody"
exec 7<>"$WORK/pin/nobody"  # a pipe that nobody reads: the save blocks once it is full
"$R" save "$WORK/pin/bbsusr.dat" - --key 0 >&7 2>"$WORK/pin/save.err" &
save=$!
sleep 0.5
pass_beside_reader "$WORK/pin"
check "blocked save: the pass completes" 0 "$pass_status"
check "blocked save: the log stays within its bound" 1 "$([ "$largest" -le "$bound" ] && echo 1)"
exec 7<&-
kill $save 2>/dev/null
wait $save 2>/dev/null
check "blocked save: the file passes the check" ok "$("$R" check "$WORK/pin/bbsusr.dat")"

fresh_file "$WORK/stop" 100000
mkfifo "$WORK/stop/out"
exec 8<>"$WORK/stop/out"  # read later: the save blocks once the pipe is full
# The save runs in a process group of its own, whose parent stays in this
# one: a group so kept from being orphaned gets the stop (one that is
# orphaned drops a stop from the terminal).
python3 -c '
import os, subprocess, sys
save = subprocess.Popen(sys.argv[1:5], stderr=open(sys.argv[5], "w"), preexec_fn=os.setpgrp)
open(sys.argv[6], "w").write(str(save.pid))
open(sys.argv[7], "w").write(str(save.wait()))
' "$R" save "$WORK/stop/bbsusr.dat" "$WORK/stop/out" "$WORK/stop/save.err" \
  "$WORK/stop/save.pid" "$WORK/stop/save.status" &
while [ ! -s "$WORK/stop/save.pid" ]; do sleep 0.01; done
save=$(cat "$WORK/stop/save.pid")
sleep 0.5
kill -TSTP "$save"
for _ in $(seq 200); do [ "$(awk '{ print $3 }' /proc/"$save"/stat 2>/dev/null)" = T ] && break; sleep 0.02; done
check "stopped save: stopped" T "$(awk '{ print $3 }' /proc/"$save"/stat 2>/dev/null)"
pass_beside_reader "$WORK/stop"
check "stopped save: the pass completes" 0 "$pass_status"
check "stopped save: the log stays within its bound" 1 "$([ "$largest" -le "$bound" ] && echo 1)"
cat <&8 > "$WORK/stop/saved.seq" &
drain=$!
kill -CONT "$save"
while [ ! -s "$WORK/stop/save.status" ]; do sleep 0.05; done
exec 8<&-
kill $drain 2>/dev/null
wait
check "stopped save: it fails" 2 "$(cat "$WORK/stop/save.status")"
check_contains "stopped save: and says why" "status 36" "$(cat "$WORK/stop/save.err")"
check "stopped save: what it wrote has no end mark" 0 "$(tail -c 1 "$WORK/stop/saved.seq" | grep -c $'\x1a')"

# A save stopped with SIGSTOP, which it cannot see: the pass's writes wait
# once the log holds 81920 pages that the save keeps from being taken in,
# and then answer 85; the log never grows past that.
fresh_file "$WORK/sigstop" 100000
"$R" save "$WORK/sigstop/bbsusr.dat" "$WORK/sigstop/saved.seq" --key 0 2>/dev/null &
save=$!
sleep 0.3
kill -STOP $save
pass_beside_reader "$WORK/sigstop"
check "SIGSTOP save: the log stays within its limit" 1 \
  "$([ "$largest" -le $(( (81920 + 1024) * (4096 + 24) )) ] && echo 1)"
if [ "$pass_status" -ne 0 ]; then
  check_contains "SIGSTOP save: the pass stops with 85" "BTRIEVE UPDATE ERROR 85" "$(cat "$WORK/sigstop/pass.err")"
fi
kill -CONT $save
kill $save 2>/dev/null
wait $save 2>/dev/null
check "SIGSTOP save: the file passes the check" ok "$("$R" check "$WORK/sigstop/bbsusr.dat")"

# The reader that kept the log from being taken in is gone (killed): the
# next pass finds the log at its limit, and its first change waits while its
# own upkeep takes the log in, then goes on; it never answers 85 for a
# reader that is no more.
fresh_file "$WORK/gone" 100000
balances "$WORK/gone" > "$WORK/before.txt"
mkfifo "$WORK/gone/nobody"
exec 7<>"$WORK/gone/nobody"
"$R" save "$WORK/gone/bbsusr.dat" - --key 0 >&7 2>/dev/null &
save=$!
sleep 0.3
kill -STOP $save
(cd "$WORK/gone" && "$BIN/vtrel" +1 > "$WORK/gone/report1.txt" 2>/dev/null)
check "reader gone: the first pass stops at the log's limit" 90 $?
kill -KILL $save
wait $save 2>/dev/null
exec 7<&-
(cd "$WORK/gone" && "$BIN/vtrel" +1 > "$WORK/gone/report2.txt" 2>"$WORK/gone/pass2.err")
check "reader gone: the next pass completes" 0 $?
check "reader gone: and says nothing" "" "$(cat "$WORK/gone/pass2.err")"
balances "$WORK/gone" > "$WORK/after.txt"
check "reader gone: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/gone/report1.txt" "$WORK/gone/report2.txt")"

# --- the log removed while a pass runs ----------------------------------------------------
# The pass stops before its next change, with a report; a second pass started
# meanwhile does not write beside it; afterwards the file passes the check
# and every report line is true.
fresh_file "$WORK/rm" 20000
balances "$WORK/rm" > "$WORK/before.txt"
(cd "$WORK/rm" && exec "$BIN/vtrel" +1 > "$WORK/rm/report.txt" 2>"$WORK/rm/pass.err") &
pass=$!
while [ "$(wc -l < "$WORK/rm/report.txt")" -lt 2000 ]; do sleep 0.02; done
rm -f "$WORK/rm/bbsusr.dat-wal" "$WORK/rm/bbsusr.dat-shm"
(cd "$WORK/rm" && "$BIN/vtrel" +1 > /dev/null 2>"$WORK/rm/second.err")
check "removed log: a second pass is refused" 90 $?
check_contains "removed log: with 'in use'" "BTRIEVE OPEN ERROR 85" "$(cat "$WORK/rm/second.err")"
wait $pass
check "removed log: the pass stops" 90 $?
check_contains "removed log: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/rm/pass.err")"
check "removed log: the file passes the check" ok "$("$R" check "$WORK/rm/bbsusr.dat")"
balances "$WORK/rm" > "$WORK/after.txt"
check "removed log: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/rm/report.txt")"


# --- the log renamed away while a pass runs (mv keeps its links) -------------------------
# The pass stops before its next change, as for a removed log: had it gone on,
# its changes would go to a log no longer beside the file, and a kill would
# lose them while its report says them.
fresh_file "$WORK/mv" 20000
balances "$WORK/mv" > "$WORK/before.txt"
touch "$WORK/mv/report.txt"
(cd "$WORK/mv" && exec "$BIN/vtrel" +1 > "$WORK/mv/report.txt" 2>"$WORK/mv/pass.err") &
pass=$!
while [ "$(wc -l < "$WORK/mv/report.txt")" -lt 2000 ]; do sleep 0.02; done
moved=0
for _ in $(seq 500); do
  mv "$WORK/mv/bbsusr.dat-wal" "$WORK/moved-wal" 2>/dev/null && { moved=1; break; }
  kill -0 $pass 2>/dev/null || break
  sleep 0.01
done
wait $pass
status=$?
if [ $moved = 1 ]; then
  check "renamed log: the pass stops" 90 $status
  check_contains "renamed log: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/mv/pass.err")"
fi
check "renamed log: the file passes the check" ok "$("$R" check "$WORK/mv/bbsusr.dat")"
balances "$WORK/mv" > "$WORK/after.txt"
check "renamed log: every report line is true" agree \
  "$(agree "$WORK/before.txt" "$WORK/after.txt" 0 "$WORK/mv/report.txt")"


# --- the log written over with its own older copy (cp) while a pass runs ------------------
# The pass stops (never ends 0 as if all went well) and a second pass started
# meanwhile is refused; what the file holds afterwards is not asserted here
# (a checkpoint under way while cp writes can copy what cp left).
fresh_file "$WORK/cpwal" 100000
touch "$WORK/cpwal/report.txt"
(cd "$WORK/cpwal" && exec "$BIN/vtrel" +1 > "$WORK/cpwal/report.txt" 2>"$WORK/cpwal/pass.err") &
pass=$!
while [ "$(wc -l < "$WORK/cpwal/report.txt")" -lt 20000 ]; do sleep 0.02; done
cp "$WORK/cpwal/bbsusr.dat-wal" "$WORK/wal.copy"
sleep 0.2
cp "$WORK/wal.copy" "$WORK/cpwal/bbsusr.dat-wal"
(cd "$WORK/cpwal" && "$BIN/vtrel" +1 > /dev/null 2>"$WORK/cpwal/second.err")
check "log written over: a second pass is refused" 90 $?
wait $pass
check "log written over: the pass stops" 90 $?
check_contains "log written over: its report names the change" "BTRIEVE UPDATE ERROR 2" "$(cat "$WORK/cpwal/pass.err")"

# --- something not a file at a companion's name: what rmutil says -----------------------
# The explanation names what lies there and the next step; the first line
# sends the operator neither to the system log (no disk is failing) nor to
# rmutil check (which would meet the same).
fresh_file "$WORK/odd" 10
while read -r name make; do
  (cd "$WORK/odd" && eval "$make")
  err=$(cd "$WORK/odd" && timeout 10 "$R" stat bbsusr.dat 2>&1 >/dev/null)
  status=$?
  check "$name: refused" 2 $status
  check "$name: no step the other way" 0 "$(head -1 <<<"$err" | grep -c 'disk may be failing\|run rmutil check')"
  check_contains "$name: what lies there, and the next step" "move it away" "$(sed -n 2p <<<"$err")"
  rm -rf "$WORK/odd/bbsusr.dat-wal" "$WORK/odd/bbsusr.dat-shm" "$WORK/odd/bbsusr.dat-journal"
done <<'CASES'
fifo-shm mkfifo bbsusr.dat-shm
folder-wal mkdir bbsusr.dat-wal
link-journal ln -s /etc/passwd bbsusr.dat-journal
fifo-journal mkfifo bbsusr.dat-journal
CASES

finish
