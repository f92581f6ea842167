#!/usr/bin/env bash
# A save that reads while a pass writes (CASE): blocked on a pipe that nobody
# reads (blocked), stopped with Ctrl-Z (stopped), or stopped with SIGSTOP,
# which it cannot see (sigstop). The pass goes on and its log stays within
# its bound; a save that sees its stop ends its transaction and says so; with
# one that cannot, the pass's writes wait once the log holds 81920 pages and
# then answer 85, and the log never grows past that; once such a reader is
# gone, the next pass takes the log in and goes on (reader_gone).
# Usage: save_beside_pass.sh BIN_DIR blocked|stopped|sigstop|reader_gone
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

largest_log() {  # largest_log DIR PID: the largest size of the log while PID runs, sampled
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

case $2 in
blocked)
  fresh_file "$WORK/pin" 100000
  mkfifo "$WORK/pin/nobody"
  exec 7<>"$WORK/pin/nobody"  # a pipe that nobody reads: the save blocks once it is full
  "$R" save "$WORK/pin/bbsusr.dat" - --key 0 >&7 2>"$WORK/pin/save.err" &
  save=$!
  wait_for '[ "$(pipe_bytes 7)" -gt 0 ]' 30  # the save is in its read
  pass_beside_reader "$WORK/pin"
  check "blocked save: the pass completes" 0 "$pass_status"
  check "blocked save: the log stays within its bound" 1 "$([ "$largest" -le "$bound" ] && echo 1)"
  exec 7<&-
  kill $save 2>/dev/null
  wait $save 2>/dev/null
  check "blocked save: the file passes the check" ok "$("$R" check "$WORK/pin/bbsusr.dat")"
  ;;
stopped)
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
  wait_for '[ -s "$WORK/stop/save.pid" ]' 30
  save=$(cat "$WORK/stop/save.pid")
  wait_for '[ "$(pipe_bytes 8)" -gt 0 ]' 30  # the save is in its read
  kill -TSTP "$save"
  wait_for '[ "$(awk "{ print \$3 }" /proc/"$save"/stat 2>/dev/null)" = T ]' 4
  check "stopped save: stopped" T "$(awk '{ print $3 }' /proc/"$save"/stat 2>/dev/null)"
  pass_beside_reader "$WORK/stop"
  check "stopped save: the pass completes" 0 "$pass_status"
  check "stopped save: the log stays within its bound" 1 "$([ "$largest" -le "$bound" ] && echo 1)"
  cat <&8 > "$WORK/stop/saved.seq" &
  drain=$!
  kill -CONT "$save"
  wait_for '[ -s "$WORK/stop/save.status" ]' 60
  exec 8<&-
  kill $drain 2>/dev/null
  wait
  check "stopped save: it fails" 2 "$(cat "$WORK/stop/save.status")"
  check_contains "stopped save: and says why" "status 36" "$(cat "$WORK/stop/save.err")"
  check "stopped save: what it wrote has no end mark" 0 "$(tail -c 1 "$WORK/stop/saved.seq" | grep -c $'\x1a')"
  ;;
sigstop)
  fresh_file "$WORK/sigstop" 100000
  "$R" save "$WORK/sigstop/bbsusr.dat" "$WORK/sigstop/saved.seq" --key 0 2>/dev/null &
  save=$!
  # The save writes beside its target and renames at the end: it is in its
  # read once what it writes beside has grown.
  wait_for '[ -n "$(find "$WORK/sigstop" -maxdepth 1 -name ".rmutil-save-*" -size +0)" ]' 30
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
  ;;
reader_gone)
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
  # In its read once the pipe holds what it wrote.
  wait_for '[ "$(pipe_bytes 7)" -gt 0 ]' 30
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
  ;;
*) echo "save_beside_pass.sh: unknown case $2"; exit 2 ;;
esac

finish
