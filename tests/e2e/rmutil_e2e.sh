#!/usr/bin/env bash
# rmutil from the command line: usage, create, stat, load, save and check,
# their messages and exit statuses. Usage: rmutil_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil

"$R" >/dev/null 2>&1; check "no command: usage status" 1 $?
"$R" create f.dat --key 1:4 >/dev/null 2>&1; check "create without a record length" 1 $?
"$R" create f.dat --record-length 10 --key 1:4:float >/dev/null 2>&1; check "unknown key type" 1 $?
"$R" create f.dat --record-length 10 --key 1:4:seg >/dev/null 2>&1; check "dangling seg" 1 $?
err=$("$R" create f.dat --record-length 10 --key 8:4 2>&1); check "segment beyond the record" 2 $?
check "failure message names file, operation and status" "rmutil: f.dat: create failed: status 27 (key segment beyond the record)" "$err"

"$R" create f.dat --record-length 12 --page-size 1024 --key 1:4:zstring:nocase \
  --key 5:2:integer:dup:mod:seg --key 7:2:desc:dup:mod
check "create" 0 $?
"$R" create f.dat --record-length 12 --key 1:4 2>/dev/null; check "existing file refused" 2 $?
expected="file         f.dat
record       12 bytes, fixed length
page size    1024
records      0
key 0        1 segment, unique, 0 distinct values
  segment    position 1, length 4, zstring, case-insensitive
key 1        2 segments, duplicates, modifiable, 0 distinct values
  segment    position 5, length 2, integer
  segment    position 7, length 2, string, descending"
check "stat" "$expected" "$("$R" stat f.dat)"

printf '12,bbb\0\1\0zz..xx\r\n12,aaa\0\2\0yy..xx\r\n\032' > good.seq
"$R" load f.dat good.seq; check "load" 0 $?
check "saved in key 0 order" "$(printf '12,aaa\0\2\0yy..xx\r\n12,bbb\0\1\0zz..xx\r\n\032' | od -c)" "$("$R" save f.dat - --key 0 | od -c)"
check "saved in position order" "$(od -c < good.seq)" "$("$R" save f.dat - | od -c)"
printf '12,ccc\0\1\0zz..xx\r\n12,AAA\0\2\0yy..xx\r\n' > dup.seq
err=$("$R" load f.dat dup.seq 2>&1); check "load of a duplicate fails" 2 $?
check "names the bad record and its offset" "rmutil: dup.seq: record 2 at byte offset 17: insert failed: status 5 (duplicate key value); nothing loaded" "$err"
check "all or nothing" "records      2" "$("$R" stat f.dat | grep records)"
printf '12,ddd\0\1\0zz..xx\n' > bad.seq
err=$("$R" load f.dat bad.seq 2>&1); check "load of a bad line end fails" 2 $?
check_contains "bad line end" "record 1 at byte offset 0: carriage return and line feed expected" "$err"
printf '12,ddd\0\1\0zz..xx\r\n' | "$R" load f.dat -; check "load from standard input without Ctrl-Z" 0 $?
check "check" ok "$("$R" check f.dat)"

# A damaged index is found.
sqlite3 f.dat "DELETE FROM rm_index WHERE key_no = 1 AND position = 2"
out=$("$R" check f.dat); check "check finds damage" 1 $?
check_contains "damage named" "record at position 2: key 1" "$out"
err=$("$R" check nothere.dat 2>&1); check "check of a missing file" 2 $?
check "missing file message" "rmutil: nothere.dat: open failed: status 12 (file not found)" "$err"

finish
