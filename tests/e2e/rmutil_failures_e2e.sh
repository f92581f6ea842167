#!/usr/bin/env bash
# rmutil when the system fails it: each message names the file, the
# operation, the status, the cause in the system's words and the next step
# (a missing file, a permission, a full disk on a small tmpfs); a failed write
# to standard output or standard error is a failure (/dev/full, an I/O error);
# a closed pipe ends it as it ends other programs; and a save, a create and a
# restore leave no new file behind, whatever ended them short of kill -9.
# Usage: rmutil_failures_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
FULL=$WORK/full
trap 'umount "$FULL" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil
layout="--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase"
"$BIN/mkaccounts" --count 2000 > accounts.seq
# shellcheck disable=SC2086
"$R" create f.dat $layout && "$R" load f.dat accounts.seq || exit 1
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -o /dev/null "$@"; }
no_temporary() { find "${1:-.}" -name '.rmutil-save-*'; }

# --- the cause in words, and the next step -----------------------------------------
err=$("$R" load f.dat nothere.seq 2>&1); check "missing sequential file" 2 $?
check "missing sequential file: message" "rmutil: nothere.seq: open failed: No such file or directory; nothing loaded" "$err"
err=$("$R" save nothere.dat out.seq 2>&1); check "missing record file" 2 $?
check "missing record file: message" "rmutil: nothere.dat: open failed: status 12 (file not found): No such file or directory; nothing saved" "$err"
mkdir -p locked && cp f.dat locked/f.dat && chmod 700 locked && mkdir -p shut && chmod 555 shut
if [ "$(id -u)" -eq 0 ]; then
  # Root may open anything: the one refused is nobody, with a copy of rmutil it can reach.
  chmod 755 "$WORK" && cp "$R" rmutil-copy && chmod 755 rmutil-copy
  AS="setpriv --reuid=65534 --regid=65534 --clear-groups" R2=$WORK/rmutil-copy
else
  # Its owner may search the folder but for its mode: none.
  AS="" R2=$R
  chmod 000 locked
fi
err=$($AS "$R2" stat locked/f.dat 2>&1); check "a folder that may not be searched" 2 $?
check "a folder that may not be searched: message" "rmutil: locked/f.dat: open failed: status 46 (access denied): Permission denied; check the permissions of locked/f.dat and of its folder" "$err"
chmod 700 locked
err=$($AS "$R2" save f.dat shut/out.seq 2>&1); check "a save into a folder that may not be written" 2 $?
check "a save into a folder that may not be written: message" "rmutil: shut/out.seq: write beside it failed: Permission denied; nothing saved; check the permissions of shut/out.seq and of its folder" "$err"

# A full disk: a tmpfs of 400 KiB, where a load of 2000 accounts cannot fit.
mkdir -p "$FULL"
if mount -t tmpfs -o size=400k tmpfs "$FULL" 2>/dev/null; then
  # shellcheck disable=SC2086
  "$R" create "$FULL/f.dat" $layout || exit 1
  echo old > "$FULL/out.seq"
  fill() { head -c 1000000 /dev/zero > "$FULL/filler" 2>/dev/null; }  # every byte left, and no more
  fill
  err=$("$R" load "$FULL/f.dat" accounts.seq 2>&1); check "a load when no byte is left" 2 $?
  check "a load when no byte is left: the cause in words" "rmutil: $FULL/f.dat: open failed: status 18 (disk full): No space left on device; nothing loaded; free space and run again" "$err"
  rm "$FULL/filler"
  err=$("$R" load "$FULL/f.dat" accounts.seq 2>&1); check "a load that does not fit" 2 $?
  check_contains "a load that does not fit: the status" "failed: status 18 (disk full)" "$err"
  check_contains "a load that does not fit: the next step" "; nothing loaded; free space and run again" "$err"
  check "a load that does not fit: nothing loaded" "records      0" "$("$R" stat "$FULL/f.dat" | grep '^records')"
  fill
  err=$("$R" save f.dat "$FULL/out.seq" 2>&1); check "a save onto a full disk" 2 $?
  check "a save onto a full disk: message" "rmutil: $FULL/out.seq: write failed: No space left on device; nothing saved; free space and run again" "$err"
  check "a save onto a full disk: the old file kept" old "$(cat "$FULL/out.seq")"
  check "a save onto a full disk: no temporary file left" "" "$(no_temporary "$FULL")"
  "$R" save f.dat "$FULL/out.seq" --salvage 2>/dev/null; check "a salvage onto a full disk" 2 $?
  check "a salvage onto a full disk: no temporary file left" "" "$(no_temporary "$FULL")"
  umount "$FULL"
else
  echo "skipped: no tmpfs can be mounted here (not root?), so no full disk"
fi

# --- failed writes to standard output and standard error ------------------------------
for command in "stat f.dat" "check f.dat" "--help" "--version"; do
  # shellcheck disable=SC2086
  err=$("$R" $command 2>&1 >/dev/full); check "rmutil $command >/dev/full" 2 $?
  check "rmutil $command >/dev/full: message" "rmutil: standard output: write failed: No space left on device" "$err"
done
if strace -o /dev/null true 2>/dev/null; then
  # The first write of stat is its report to standard output.
  err=$(traced -e trace=write -e inject=write:error=EIO:when=1 "$R" stat f.dat 2>&1 >/dev/null)
  check "standard output fails with EIO" 2 $?
  check "standard output fails with EIO: message" "rmutil: standard output: write failed: Input/output error" "$err"
  echo old > eio.seq
  err=$(traced -e trace=write -e inject=write:error=EIO:when=1 "$R" save f.dat eio.seq 2>&1)
  check "a save whose file fails with EIO" 2 $?
  check "a save whose file fails with EIO: message" "rmutil: eio.seq: write failed: Input/output error; nothing saved; the disk may be failing: look at the system log (dmesg)" "$err"
  check "a save whose file fails with EIO: the old file kept, no temporary file" "old " "$(cat eio.seq) $(no_temporary)"
else
  echo "skipped: strace cannot trace here"
fi
cp f.dat damaged.dat && sqlite3 damaged.dat "UPDATE rm_record SET data = x'00' WHERE position = 9"
"$R" check damaged.dat >/dev/null 2>/dev/full; check "check's problems, standard error full" 2 $?
"$R" save damaged.dat salvaged.seq --salvage 2>/dev/full; check "a salvage that cannot name what it left out" 2 $?

# A reader that goes away: rmutil ends as any program does (SIGPIPE), and the
# output has no end mark; with SIGPIPE ignored, the write fails, and says so.
"$R" save f.dat - | head -c 100 >/dev/null
check "save to a pipe closed early: ended by SIGPIPE" 141 "${PIPESTATUS[0]}"
err=$( (trap '' PIPE; "$R" save f.dat - 2>err.txt | head -c 100 >/dev/null; echo "${PIPESTATUS[0]}") )
check "save to a pipe closed early, SIGPIPE ignored: a failure" 2 "$err"
check "save to a pipe closed early, SIGPIPE ignored: message" "rmutil: -: write failed: Broken pipe; the output has no end mark" "$(cat err.txt)"

# --- no temporary file left behind ----------------------------------------------------
# A failed save whose message meets a closed pipe on standard error (SIGPIPE).
mkfifo gone.fifo
(: <gone.fifo) &
exec 4>gone.fifo
wait
echo old > target.seq
"$R" save f.dat target.seq --key 9 2>&4; check "a failed save, standard error a closed pipe: ended by SIGPIPE" 141 $?
exec 4>&-
check "a failed save, standard error a closed pipe: the old file kept, no temporary file" "old " "$(cat target.seq) $(no_temporary)"
# A save ended by a signal while it writes: the writes are slowed down so that
# it is under way, and its temporary file is there, when the signal comes.
if strace -o /dev/null true 2>/dev/null; then
  for signal in TERM HUP INT; do
    echo old > target.seq
    (trap - INT; exec strace -o /dev/null -e trace=write -e inject=write:delay_enter=20000 "$R" save f.dat target.seq) &
    tracer=$!
    temp=""
    for _ in $(seq 200); do
      temp=$(no_temporary | head -1)
      [ -n "$temp" ] && break
      sleep 0.05
    done
    pid=${temp#./.rmutil-save-} pid=${pid%-*}
    [ -n "$temp" ] && kill -"$signal" "$pid"
    wait "$tracer" 2>/dev/null
    check "a save ended by SIG$signal while it writes: its temporary file was there" yes "$([ -n "$temp" ] && echo yes)"
    check "a save ended by SIG$signal: the old file kept, no temporary file" "old " "$(cat target.seq) $(no_temporary)"
  done

  # A create over a file and a restore of one, ended by a signal while the
  # syncs are slowed down: once their new file is there (for the restore,
  # before any record goes into it), the signal removes it and all beside it,
  # and the old file is as it was.
  new_files() { find . -maxdepth 1 -name '.rm-new-*'; }
  "$R" save f.dat kept.seq
  # shellcheck disable=SC2086
  for case in "create g.dat $layout --replace" "load g.dat kept.seq --replace"; do
    for signal in TERM INT; do
      rm -f g.dat g.dat-* .rm-new-*
      # shellcheck disable=SC2086
      "$R" create g.dat $layout && "$R" load g.dat kept.seq || exit 1
      before=$(sha1sum < g.dat)
      # shellcheck disable=SC2086
      (trap - INT; traced -e trace=fsync,fdatasync \
        -e inject=fsync:delay_enter=300000 -e inject=fdatasync:delay_enter=300000 "$R" $case) \
        2>/dev/null &
      tracer=$!
      wait_for '[ -n "$(new_files)" ]' 30
      made=$(new_files | head -1)
      pid=${made#./.rm-new-} pid=${pid%%-*}
      [ -n "$made" ] && kill -"$signal" "$pid"
      wait "$tracer" 2>/dev/null
      what="${case%% *} ended by SIG$signal"
      check "$what: its new file was there" yes "$([ -n "$made" ] && echo yes)"
      check "$what: nothing of it left" "" "$(new_files)"
      check "$what: the old file as it was" "$before" "$(sha1sum < g.dat)"
      check "$what: and sound" ok "$("$R" check g.dat)"
    done
  done
fi

finish
