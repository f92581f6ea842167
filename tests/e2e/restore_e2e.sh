#!/usr/bin/env bash
# Restore in one step: rmutil load FILE SEQFILE --replace builds FILE anew
# beside itself in its own layout and renames it into place only after every
# record loaded and the check passed. A restore after a change run gives
# back the saved records exactly, with the file's owner and permissions; a
# refused one (a duplicate, a wrong length, a damaged line, input cut short,
# a full disk, a kill) names the input record and why, keeps the old file
# byte for byte and leaves nothing beside it; a file that a vtrel run has
# open is refused at once, naming the process; a missing FILE is refused
# with the way to make one; and salvage then restore brings back a file
# damaged with the sqlite3 shell.
# Usage: restore_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
need_sqlite3
WORK=$(mktemp -d)
FULL=$WORK/full
trap 'exec 4>&- 5>&-; umount "$FULL" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil
export VANTREL_SCREEN=plain
layout=(--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase)
# 300 accounts; in the sequential format each takes 344 bytes, record N
# from byte 344 * (N - 1).
"$BIN/mkaccounts" --count 300 --seed 5 > accounts.seq
"$R" create pristine.dat "${layout[@]}" && "$R" load pristine.dat accounts.seq || exit 1
fresh() { mkdir -p "$1" && cp pristine.dat "$1/bbsusr.dat"; }  # DIR/bbsusr.dat: the 300 accounts
beside() { ls -A "$1" | tr '\n' ' '; }  # what lies in a folder

# --- a restore after a change run -----------------------------------------------------
fresh ok && "$R" save ok/bbsusr.dat saved.seq || exit 1
chmod 640 ok/bbsusr.dat
[ "$(id -u)" -eq 0 ] && chown 12:34 ok/bbsusr.dat
owner=$(stat -c '%u:%g %a' ok/bbsusr.dat)
(cd ok && "$BIN/vtrel" +5 >/dev/null 2>&1)
check "vtrel +5 changed the file" 1 "$("$R" save ok/bbsusr.dat - | cmp -s - saved.seq || echo 1)"
out=$("$R" load ok/bbsusr.dat saved.seq --replace 2>&1)
check "restore: done, silently" "0 " "$? $out"
check "restore: the records are the saved ones" "" "$("$R" save ok/bbsusr.dat - | cmp - saved.seq 2>&1)"
check "restore: the file is sound" ok "$("$R" check ok/bbsusr.dat)"
check "restore: owner and permissions kept" "$owner" "$(stat -c '%u:%g %a' ok/bbsusr.dat)"
check "restore: nothing beside the file" "bbsusr.dat " "$(beside ok)"

# --- refusals: the input record named, the old file byte for byte, nothing beside ------
kept="nothing restored, bbsusr.dat kept as it was"
{ head -c -1 saved.seq; head -c 344 saved.seq; printf '\032'; } > duplicate.seq
{ head -c 688 saved.seq; printf '100,'; head -c 100 /dev/zero; printf '\r\n'; tail -c +689 saved.seq; } > short.seq
{ head -c 686 saved.seq; printf 'xx'; tail -c +689 saved.seq; } > line.seq
head -c 3440 saved.seq > cut.seq
mkdir -p "$FULL"
full=no
if mount -t tmpfs -o size=$(($(stat -c %s ok/bbsusr.dat) * 9 / 5)) vantrel-restore "$FULL" 2>/dev/null; then
  full=tmpfs
elif strace -o /dev/null true 2>/dev/null; then
  full=strace  # a write of the new file's commit, and every one after it, fails as on a full disk
fi
# name|folder|input|message
while IFS='|' read -r name dir input message; do
  [ -z "$name" ] && continue
  if [ "$name" = "full disk" ] && [ "$full" = no ]; then
    echo "skipped: full disk (no tmpfs to mount, no strace)"
    continue
  fi
  rm -rf "$dir" && fresh "$dir" && cp "$dir/bbsusr.dat" before.dat || exit 1
  if [ "$name" = "full disk" ] && [ "$full" = strace ]; then
    err=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o /dev/null \
      -e trace=pwrite64 -e inject=pwrite64:error=ENOSPC:when=100+ \
      "$R" load "$dir/bbsusr.dat" "$input" --replace 2>&1)
  else
    err=$("$R" load "$dir/bbsusr.dat" "$input" --replace 2>&1)
  fi
  check "$name: refused" 2 $?
  check_contains "$name: message" "${message//KEPT/$kept}" "${err//"$dir/"/}"
  check "$name: the old file byte for byte" "" "$(cmp "$dir/bbsusr.dat" before.dat 2>&1)"
  check "$name: nothing beside it" "bbsusr.dat " "$(beside "$dir")"
done <<EOF
duplicate|dup|duplicate.seq|rmutil: duplicate.seq: record 301 at byte offset 103200: insert failed: status 5 (duplicate key value): a duplicate in unique key 0: an earlier record has the same value there; KEPT
wrong length|len|short.seq|rmutil: short.seq: record 3 at byte offset 688: insert failed: status 22 (data buffer too short): wrong length: 100 bytes; the file's records have 338 bytes; KEPT
damaged line|line|line.seq|rmutil: line.seq: record 2 at byte offset 344: carriage return and line feed expected after the record; KEPT
cut short|cut|cut.seq|rmutil: cut.seq: ends at byte offset 3440 without the end mark (Ctrl-Z), so it may be incomplete; KEPT
full disk|$FULL/f|saved.seq|(disk full): No space left on device; KEPT; free space and run again
EOF

# The folder's sync after the rename fails (the third fsync of a restore): the
# restored file stands in place, and the message says so.
if strace -o /dev/null true 2>/dev/null; then
  rm -rf sync && fresh sync && { cat cut.seq; printf '\032'; } > ten.seq || exit 1
  err=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -o /dev/null \
    -e trace=fsync -e inject=fsync:error=EIO:when=3 "$R" load sync/bbsusr.dat ten.seq --replace 2>&1)
  check "folder sync fails: refused" 2 $?
  check_contains "folder sync fails: the new file is in place" "restore failed: status 2 (I/O error): Input/output error; the restored file is in place, but its folder was not synced" "$err"
  check "folder sync fails: the records are the new ones" "" "$("$R" save sync/bbsusr.dat - | cmp - ten.seq 2>&1)"
else
  echo "skipped: folder sync fails (no strace)"
fi

# Killed while the records come in through a fifo: the new file goes with it.
rm -rf int && fresh int && cp int/bbsusr.dat before.dat && mkfifo in.fifo || exit 1
exec 4<>in.fifo
"$R" load int/bbsusr.dat in.fifo --replace 2>/dev/null &
pid=$!
head -c 90000 saved.seq >&4  # returns once the load has read from it
kill -TERM "$pid"
wait "$pid"
check "killed: ends the restore by the signal" 143 $?
exec 4>&-
check "killed: the old file byte for byte" "" "$(cmp int/bbsusr.dat before.dat 2>&1)"
check "killed: nothing beside it" "bbsusr.dat " "$(beside int)"

# --- a file that a run has open: refused at once, the run named ------------------------
# The run's report goes to a fifo nobody reads: it stops mid-pass with the file
# open, once the fifo holds what it can (5000 accounts' lines are more).
mkdir busy && "$R" create busy/bbsusr.dat "${layout[@]}" && "$BIN/mkaccounts" --count 5000 --seed 7 |
  "$R" load busy/bbsusr.dat - && mkfifo report.fifo || exit 1
exec 5<>report.fifo
(cd busy && exec "$BIN/vtrel" +1 >"$WORK/report.fifo" 2>/dev/null) &
run=$!
for _ in $(seq 100); do [ -s busy/bbsusr.dat-wal ] && break; sleep 0.05; done
err=$("$R" load busy/bbsusr.dat saved.seq --replace 2>&1)
check "in use: refused" 2 $?
check "in use: message" "rmutil: busy/bbsusr.dat: restore failed: status 85 (file in use): process $run (vtrel) has it open; nothing restored, busy/bbsusr.dat kept as it was; stop the host, the run or the program that has it open (fuser -v busy/bbsusr.dat shows it), then run again" "$err"
check "in use: no new file beside it" "" "$(ls -A busy | grep -v '^bbsusr.dat')"
cat <&5 >/dev/null &
reader=$!
wait "$run"
check "in use: the run ends as it would" 0 $?
kill "$reader" 2>/dev/null
exec 5>&-
"$R" load busy/bbsusr.dat saved.seq --replace
check "in use: run again once it ended: done" 0 $?
check "in use: the saved records" "" "$("$R" save busy/bbsusr.dat - | cmp - saved.seq 2>&1)"

# --- no file yet: refused, with the way to make one ------------------------------------
err=$("$R" load none.dat saved.seq --replace 2>&1)
check "no file: refused" 2 $?
check "no file: message" "rmutil: none.dat: restore failed: No such file or directory; nothing restored; --replace puts a saved copy back into an existing file, in that file's layout: make the file first (rmutil create none.dat ..., as rmutil stat prints it of a file of that layout), then rmutil load none.dat saved.seq" "$err"
check "no file: nothing made" "" "$(ls -A | grep none)"

# --- the way back from a damaged file: salvage, then restore ---------------------------
# name|damage (sqlite3)|salvage's exit status
while IFS='|' read -r name sql salvaged; do
  rm -rf "$name" && fresh "$name" && sqlite3 "$name/bbsusr.dat" "$sql" || exit 1
  "$R" check "$name/bbsusr.dat" >/dev/null 2>&1
  check "$name: damaged" 1 $?
  "$R" save "$name/bbsusr.dat" "$name.seq" --salvage 2>/dev/null
  check "$name: salvage" "$salvaged" $?
  "$R" load "$name/bbsusr.dat" "$name.seq" --replace
  check "$name: restore" 0 $?
  check "$name: sound" ok "$("$R" check "$name/bbsusr.dat")"
  check "$name: the salvaged records" "" "$("$R" save "$name/bbsusr.dat" - | cmp - "$name.seq" 2>&1)"
  check "$name: the layout" "$("$R" stat ok/bbsusr.dat | sed -n 's/^create *rmutil create ok.bbsusr.dat//p')" \
    "$("$R" stat "$name/bbsusr.dat" | sed -n "s/^create *rmutil create $name.bbsusr.dat//p")"
  check "$name: nothing beside it" "bbsusr.dat " "$(beside "$name")"
done <<'EOF'
record|UPDATE rm_record SET data = substr(data, 1, 100) WHERE position = 100|1
pagesize|UPDATE rm_file SET page_size = 4608|0
EOF

finish
