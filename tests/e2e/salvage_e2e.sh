#!/usr/bin/env bash
# The way back from a damaged record file: rmutil save --salvage saves every
# record that can still be read and names each one it leaves out, a plain save
# of the same file refuses and names the first damaged record, and the saved
# records load into a new file made from rmutil stat's create line. The files
# are damaged with the sqlite3 shell, and by a page overwritten with zeros.
# Usage: salvage_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/setup-deps installs it)"; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil
PATH=$BIN:$PATH  # stat's create line is run as the operator runs it

# 300 accounts; in the sequential format each takes 344 bytes, the account at
# position P (the P-th loaded) from byte 344 * (P - 1) of sound.seq.
"$BIN/mkaccounts" --count 300 --seed 5 > accounts.seq
fresh() {  # fresh FILE: a record file of the 300 accounts
  "$R" create "$1" --record-length 338 --key 1:30:zstring:nocase \
    --key 257:16:zstring:dup:mod:nocase >/dev/null && "$R" load "$1" accounts.seq
}
fresh sound.dat
"$R" save sound.dat sound.seq
"$R" save sound.dat sound-key0.seq --key 0
# without P...: sound.seq without the records at positions P... (given in
# increasing order), with its end mark.
without() {
  local from=0 p
  for p in "$@"; do
    tail -c +$((from + 1)) sound.seq | head -c $((344 * (p - 1) - from))
    from=$((344 * p))
  done
  tail -c +$((from + 1)) sound.seq
}
# record P: the record at position P in the sequential format, without its line end.
record() { tail -c +$((344 * ($1 - 1) + 1)) sound.seq | head -c 342; }

# --- damage made with SQL ---------------------------------------------------------
# name | SQL | exit status of the salvage | positions left out | its lines on
# standard error (\n between lines) | what the refusal of a plain save names
while IFS='|' read -r name sql salvaged left_out lines refusal; do
  [ -z "$name" ] && continue
  cp sound.dat "$name.dat"
  sqlite3 "$name.dat" "$sql" || exit 1
  # shellcheck disable=SC2086
  expected=$(without $left_out | md5sum)
  err=$("$R" save "$name.dat" "$name.seq" --salvage 2>&1); status=$?
  check "$name: salvage status" "$salvaged" "$status"
  check "$name: salvage names what it left out" "$(printf "$lines")" "$err"
  check "$name: every other record saved, in position order" "$expected" "$(md5sum < "$name.seq")"
  err=$("$R" save "$name.dat" plain.seq 2>&1); status=$?
  check "$name: a plain save refuses" 2 "$status"
  check "$name: the refusal names the first damaged record and the salvage" \
    "rmutil: $name.dat: save failed: $refusal; nothing saved; rmutil save $name.dat plain.seq --salvage saves every record that can still be read" "$err"
  check "$name: the refused save leaves no file" "" "$(ls -A | grep -E '^plain.seq|rmutil-save')"
done <<'DAMAGE'
short|UPDATE rm_record SET data = substr(data, 1, 100) WHERE position = 100|1|100|rmutil: short.dat: record at position 100 left out: length does not suit the file (100 bytes; the file's records have 338 bytes)\nrmutil: short.dat: 299 records saved to short.seq, 1 record left out|status 2 (I/O error); the record at position 100 is damaged: length does not suit the file (100 bytes; the file's records have 338 bytes)
text|UPDATE rm_record SET data = 'hello' WHERE position IN (7, 8)|1|7 8|rmutil: text.dat: record at position 7 left out: data is not a byte string\nrmutil: text.dat: record at position 8 left out: data is not a byte string\nrmutil: text.dat: 298 records saved to text.seq, 2 records left out|status 2 (I/O error); the record at position 7 is damaged: data is not a byte string
gone|DELETE FROM rm_record WHERE position = 50|1|50|rmutil: gone.dat: record at position 50 left out: key 0's index names it, but no record is stored there\nrmutil: gone.dat: 299 records saved to gone.seq, 1 record left out|299 records read, but the file counts 300; the record at position 50 is damaged: key 0's index names it, but no record is stored there
version|UPDATE rm_record SET version = 0 WHERE position = 80|0||rmutil: version.dat: record at position 80 saved as it is, though damaged: version out of range (a load makes that anew)|status 2 (I/O error); the record at position 80 is damaged: version out of range
DAMAGE

# A record that takes another's unique key: the later one is left out, so that
# what is saved loads; a save in key 0's order meets the stale index entry.
cp sound.dat twin.dat
sqlite3 twin.dat "UPDATE rm_record SET data = (SELECT data FROM rm_record WHERE position = 1) WHERE position = 60"
err=$("$R" save twin.dat twin.seq --salvage 2>&1); check "twin: salvage status" 1 $?
check "twin: the second holder of the key left out" "rmutil: twin.dat: record at position 60 left out: its key 0 value is that of the record at position 1, and key 0 allows no duplicates
rmutil: twin.dat: 299 records saved to twin.seq, 1 record left out" "$err"
check "twin: every other record saved" "$(without 60 | md5sum)" "$(md5sum < twin.seq)"
"$R" save twin.dat twin-key0.seq --key 0 2>/dev/null; check "twin: a plain save in key order refuses" 2 $?

# A record missing from key 0's index: a plain save in that key's order would be
# short of it and refuses; the salvage saves it after the others.
cp sound.dat unindexed.dat
sqlite3 unindexed.dat "DELETE FROM rm_index WHERE key_no = 0 AND position = 70"
err=$("$R" save unindexed.dat u.seq --key 0 2>&1); check "unindexed: a plain save in key order refuses" 2 $?
check "unindexed: the refusal names the record" "rmutil: unindexed.dat: save failed: 299 records read, but the file counts 300; the record at position 70 is damaged: key 0's index does not lead to it; nothing saved; rmutil save unindexed.dat u.seq --key 0 --salvage saves every record that can still be read" "$err"
err=$("$R" save unindexed.dat u.seq --key 0 --salvage 2>&1); check "unindexed: salvage status: nothing left out" 0 $?
check "unindexed: the salvage says what it saved out of order" "rmutil: unindexed.dat: 1 record saved after the others, in position order: key 0's index does not lead to them" "$err"
# What is expected: the others in key 0's order (saved from a copy without the
# record), then that record.
cp sound.dat without70.dat
sqlite3 without70.dat "DELETE FROM rm_record WHERE position = 70; DELETE FROM rm_index WHERE position = 70;
  UPDATE rm_file SET record_count = record_count - 1"
expected=$( ("$R" save without70.dat - --key 0 | head -c -1; record 70; printf '\r\n\032') | md5sum)
check "unindexed: key order, then the record the index misses" "$expected" "$(md5sum < u.seq)"
"$R" save unindexed.dat u2.seq; check "unindexed: a save in position order needs no index" 0 $?

# --- a page of the records overwritten with zeros -----------------------------------
cp sound.dat page.dat
page=$(sqlite3 page.dat "SELECT pageno FROM dbstat WHERE name = 'rm_record' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 10")
check "page: the sqlite3 shell names a page of the records" yes "$([ -n "$page" ] && echo yes)"
dd if=/dev/zero of=page.dat bs=4096 seek=$((page - 1)) count=1 conv=notrunc status=none
err=$("$R" save page.dat page.seq --salvage 2>&1); check "page: salvage status" 1 $?
lost=$(grep -oE '^rmutil: page.dat: record at position [0-9]+ left out: cannot be read: database disk image is malformed$' <<<"$err" |
  grep -oE '[0-9]+ left' | grep -oE '[0-9]+' | tr '\n' ' ')
check "page: a few records on the page named" yes "$(n=$(wc -w <<<"$lost"); [ "$n" -ge 5 ] && [ "$n" -le 20 ] && echo yes)"
low=${lost%% *} lost=${lost% } high=${lost##* }
check_contains "page: the part of the file named as well" \
  "rmutil: page.dat: positions $low to $high left out: cannot be read: database disk image is malformed; a record there that no index names is lost with it" "$err"
check_contains "page: the count" "$((300 - $(wc -w <<<"$lost"))) records saved to page.seq, $(wc -w <<<"$lost") records left out, and 1 part of the file that cannot be read" "$err"
# shellcheck disable=SC2086
check "page: every record of the other pages saved" "$(without $lost | md5sum)" "$(md5sum < page.seq)"
err=$("$R" save page.dat plain.seq 2>&1); check "page: a plain save refuses" 2 $?
check_contains "page: the refusal names the first record lost" "the record at position $low is damaged: cannot be read: database disk image is malformed" "$err"
"$R" save page.dat page-key1.seq --key 1 --salvage 2>/dev/null; check "page: salvage in key 1's order" 1 $?
# Every record ends with a line feed: the sorted lines of two files are the same
# when they hold the same records.
check "page: the same records, in another order" "$(tr -d '\032' < page.seq | sort | md5sum)" \
  "$(tr -d '\032' < page-key1.seq | sort | md5sum)"

# --- the way back: salvage, a new file of the same layout, load, check -------------
create=$("$R" stat page.dat | sed -n 's/^create *//p')
check "stat's create line" "rmutil create page.dat --record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase" "$create"
cp page.dat page.damaged
eval "$create --replace"; check "the create line, with --replace" 0 $?
"$R" load page.dat page.seq; check "the salvaged records load" 0 $?
check "the new file is sound" ok "$("$R" check page.dat)"
check "it holds every record salvaged" "records      $((300 - $(wc -w <<<"$lost")))" "$("$R" stat page.dat | grep '^records')"
"$R" save page.dat again.seq; check "saved again: the records salvaged" "$(md5sum < page.seq)" "$(md5sum < again.seq)"
(cd "$WORK" && mkdir -p host && cp page.dat host/bbsusr.dat && cd host &&
  VANTREL_SCREEN=off "$BIN/vtrel" LIST >list.txt)
check "vtrel lists the new file" "$((300 - $(wc -w <<<"$lost")))" "$(($(wc -l < host/list.txt) - 1))"

# --- what a salvage cannot open ----------------------------------------------------
cp sound.dat layout.dat
sqlite3 layout.dat "INSERT INTO rm_segment VALUES (0, 1, 31, 200, 0, 0, 0)"
err=$("$R" save layout.dat l.seq --salvage 2>&1); check "layout: salvage of a file that cannot be opened" 2 $?
check "layout: says so" "rmutil: layout.dat: open failed: status 30 (not a record manager file); nothing saved" "$err"
"$R" save sound.dat s.seq --key 2 --salvage 2>/dev/null; check "a key the file does not have" 2 $?
check "no temporary file left by any of them" "" "$(find . -name '.rmutil-save-*')"

finish
