#!/usr/bin/env bash
# The log written over while a pass runs, again and again, on a loaded
# machine: with an older copy of itself as cp puts it back (truncated, then
# written), as a program rewrites it whole, and as dd writes older frames
# over its last ones, in place (an older copy of the same log written in
# place where it came from changes no byte: each frame of a log stays as
# written).
# Each time the pass stops (never ends 0 as if all went well), says that the
# file may be damaged, what to run and how many report lines may name
# changes that are gone; and the file afterwards is sound and holds a state
# that existed: the change of the pass on a first part of the accounts in
# key order, none on the rest, and no more of them than the report names.
# Usage: log_copied_over.sh BIN_DIR [ROUNDS]
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
rounds=${2:-${VANTREL_OVERWRITE_ROUNDS:-9}}
accounts=30000

load_machine

fresh_file "$WORK/base" "$accounts"
balances "$WORK/base" > "$WORK/before.txt"
methods=(cp dd rewrite)
for round in $(seq "$rounds"); do
  method=${methods[$(((round - 1) % ${#methods[@]}))]}
  name="round $round ($method)"
  dir=$WORK/r$round
  rm -rf "$dir" && mkdir -p "$dir" && cp "$WORK/base/bbsusr.dat" "$dir/"
  start_pass "$dir"
  wait_for '[ "$(wc -l < "$dir/report.txt")" -ge $((2000 + 500 * round)) ]' 120
  cp "$dir/bbsusr.dat-wal" "$WORK/wal.copy"
  # The copy must be older than the log it is put back over.
  lines=$(wc -l < "$dir/report.txt")
  wait_for '[ "$(wc -l < "$dir/report.txt")" -ge $((lines + 300 * round)) ]' 120
  case $method in
    cp) cp "$WORK/wal.copy" "$dir/bbsusr.dat-wal" ;;
    dd) # the copy's first 64 frames over the log's last 64, which no checkpoint took in yet
      frames=$((($(stat -c %s "$dir/bbsusr.dat-wal") - 32) / 4120))
      dd if="$WORK/wal.copy" of="$dir/bbsusr.dat-wal" iflag=skip_bytes,count_bytes oflag=seek_bytes \
        skip=32 count=$((64 * 4120)) seek=$((32 + (frames - 64) * 4120)) bs=64k conv=notrunc status=none ;;
    rewrite) python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d)' \
      "$WORK/wal.copy" "$dir/bbsusr.dat-wal" ;;
  esac
  wait $pass
  status=$?
  check "$name: the pass stops" 90 "$status"
  err=$(cat "$dir/pass.err")
  check_contains "$name: the stop says the file may be damaged, and what to run" \
    "its log was written over by another program while this process had the file open: the file may be damaged; run rmutil check" "$err"
  gone=$(sed -n 's/.*; \([0-9]*\) changes\{0,1\} committed since the last checkpoint may be gone.*/\1/p' <<<"$err")
  check "$name: the stop says how many changes may be gone" yes "$([ -n "$gone" ] && echo yes)"
  # The file afterwards, as the next user finds it.
  # (A log that is not the file's own is set aside, with a line that says so.)
  check "$name: the file is sound" ok "$("$BIN/rmutil" check "$dir/bbsusr.dat" 2>/dev/null)"
  balances "$dir" > "$dir/after.txt"
  changed=$(changed_prefix "$WORK/before.txt" "$dir/after.txt")
  check "$name: a state that existed: the change on a first part of the accounts in key order" \
    yes "$([[ $changed =~ ^[0-9]+$ ]] && echo yes)"
  reported=$(($(wc -l < "$dir/report.txt") - 1))
  check "$name: the report's lines past the file's changes are no more than the stop said" yes \
    "$([[ $changed =~ ^[0-9]+$ ]] && [ -n "$gone" ] && [ $((reported - changed)) -le "$gone" ] &&
      [ "$changed" -le "$reported" ] && echo yes)"
  rm -rf "$dir"
done

finish
