#!/usr/bin/env bash
# The way back from a damaged record file: rmutil save --salvage saves every
# record that can still be read and names each one it leaves out, a plain save
# of the same file refuses and names the first damaged record, and the saved
# records load into a new file made from rmutil stat's create line. The files
# are damaged with the sqlite3 shell, and by a page overwritten with zeros.
# Usage: salvage_e2e.sh BIN_DIR
set -u
source "$(dirname "$0")/lib.sh"
e2e_start "$1"
need_sqlite3
cd "$WORK"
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
# without P...: sound.seq (or $SEQ) without the records at positions P...
# (given in increasing order), with its end mark.
without() {
  local from=0 p seq=${SEQ:-sound.seq}
  for p in "$@"; do
    tail -c +$((from + 1)) "$seq" | head -c $((344 * (p - 1) - from))
    from=$((344 * p))
  done
  tail -c +$((from + 1)) "$seq"
}
# hit FILE PAGE FROM TO [heads]: the positions of the records whose cells on
# that page of FILE (read here from the page's own bytes), or their cell
# pointers or the page's header, lie in bytes FROM to TO - 1 of the page; with
# "heads", only those whose cells begin there (a cell that begins before is
# still read, with the rest of its bytes changed).
hit() {
  python3 - "$@" <<'PY'
import sys
name, page, low, high = sys.argv[1], *map(int, sys.argv[2:5])
heads = sys.argv[5:] == ['heads']
data = open(name, 'rb').read()[(page - 1) * 4096:page * 4096]
def varint(i):
    v = 0
    for k in range(9):
        c = data[i + k]
        if k == 8:
            return (v << 8) | c, i + 9
        v = (v << 7) | (c & 0x7F)
        if c < 0x80:
            return v, i + k + 1
hits = []
for c in range(int.from_bytes(data[3:5], 'big')):
    pointer = 8 + 2 * c
    start = int.from_bytes(data[pointer:pointer + 2], 'big')
    size, i = varint(start)
    position, i = varint(i)
    end = start + 1 if heads else i + size
    if low < 8 or (pointer < high and low < pointer + 2) or (start < high and low < end):
        hits.append(position)
print(' '.join(map(str, sorted(hits))))
PY
}
# record P: the record at position P in the sequential format, without its line end.
record() { tail -c +$((344 * ($1 - 1) + 1)) sound.seq | head -c 342; }
# id P: key 0's value of the record at position P, as the salvage names it.
id() { id_in sound.seq "$1"; }
id_in() { tail -c +$((344 * ($2 - 1) + 1)) "$1" | tail -c +5 | head -c 30 | tr -d '\0' | tr a-z A-Z; }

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
gone|DELETE FROM rm_record WHERE position = 50|1|50|rmutil: gone.dat: record at position 50 left out: key 0's index names it (value 'USER00000049'), but no record is stored there\nrmutil: gone.dat: 299 records saved to gone.seq, 1 record left out|299 records read, but the file counts 300; the record at position 50 is damaged: key 0's index names it (value 'USER00000049'), but no record is stored there
version|UPDATE rm_record SET version = 'v' WHERE position = 80|0||rmutil: version.dat: record at position 80 saved as it is, though damaged: version is not a number (a load makes that anew)|status 2 (I/O error); the record at position 80 is damaged: version is not a number
DAMAGE

# A record that takes another's unique key: the later one is left out, so that
# what is saved loads; a save in key 0's order meets the stale index entry.
cp sound.dat twin.dat
sqlite3 twin.dat "UPDATE rm_record SET data = (SELECT data FROM rm_record WHERE position = 1) WHERE position = 60"
err=$("$R" save twin.dat twin.seq --salvage 2>&1); check "twin: salvage status" 1 $?
check "twin: the account the index names there lost, the second holder of the key left out" "rmutil: twin.dat: record at position 60: the index names an account there (key 0 'USER00000059', key 1 'TRIAL') that the record there is not (key 0 'USER00000000', key 1 'USER'): that account is lost
rmutil: twin.dat: record at position 60 left out: its key 0 value is that of the record at position 1, and key 0 allows no duplicates
rmutil: twin.dat: 299 records saved to twin.seq, 1 record left out, 1 account that the index names and the file does not hold" "$err"
check "twin: every other record saved" "$(without 60 | md5sum)" "$(md5sum < twin.seq)"
"$R" save twin.dat twin-key0.seq --key 0 2>/dev/null; check "twin: a plain save in key order refuses" 2 $?

# A record missing from key 0's index: a plain save in that key's order would be
# short of it and refuses; the salvage saves it after the others.
cp sound.dat unindexed.dat
sqlite3 unindexed.dat "DELETE FROM rm_index WHERE key_no = 0 AND position = 70"
err=$("$R" save unindexed.dat u.seq --key 0 2>&1); check "unindexed: a plain save in key order refuses" 2 $?
check "unindexed: the refusal names the record" "rmutil: unindexed.dat: save failed: 299 records read, but the file counts 300; the record at position 70 is damaged: no entry of key 0's index names it; nothing saved; rmutil save unindexed.dat u.seq --key 0 --salvage saves every record that can still be read" "$err"
err=$("$R" save unindexed.dat u.seq --key 0 --salvage 2>&1); check "unindexed: salvage status: a record without its entry" 1 $?
check "unindexed: the salvage names it, and says what it saved out of order" "rmutil: unindexed.dat: record at position 70 saved, found without its index entry: no entry of key 0's index names it
rmutil: unindexed.dat: 1 record saved after the others, in position order: key 0's index does not lead to them
rmutil: unindexed.dat: 300 records saved to u.seq, 0 records left out, 1 record saved that no index entry names" "$err"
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
lost=$(hit sound.dat "$page" 0 4096) low=${lost%% *} high=${lost##* }
dd if=/dev/zero of=page.dat bs=4096 seek=$((page - 1)) count=1 conv=notrunc status=none
err=$("$R" save page.dat page.seq --salvage 2>&1); check "page: salvage status" 1 $?
expected="rmutil: page.dat: positions $low to $high: page $page of the file holds only zeros; a record there that no index names is lost with it"
for p in $lost; do
  expected+=$'\n'"rmutil: page.dat: record at position $p left out: it lies on page $page of the file, which holds only zeros (key 0 value '$(id "$p")')"
done
expected+=$'\n'"rmutil: page.dat: $((300 - $(wc -w <<<"$lost"))) records saved to page.seq, $(wc -w <<<"$lost") records left out, and 1 part of the file that cannot be read"
check "page: the page's part of the file and each record the index names there" "$expected" "$err"
# shellcheck disable=SC2086
check "page: every record of the other pages saved" "$(without $lost | md5sum)" "$(md5sum < page.seq)"
err=$("$R" save page.dat plain.seq 2>&1); check "page: a plain save refuses" 2 $?
check_contains "page: the refusal names the first damage" "save failed: status 2 (I/O error); positions $low to $high: page $page of the file holds only zeros" "$err"
"$R" save page.dat page-key1.seq --key 1 --salvage 2>/dev/null; check "page: salvage in key 1's order" 1 $?
# Every record ends with a line feed: the sorted lines of two files are the same
# when they hold the same records.
check "page: the same records, in another order" "$(tr -d '\032' < page.seq | sort | md5sum)" \
  "$(tr -d '\032' < page-key1.seq | sort | md5sum)"

# --- garbage over part of a page: each record whose cell is hit is named, once --------
# (2 KiB from Python's random, seed 25, over the second half of the page above)
cp sound.dat garbage.dat
python3 -c "import random,sys; random.seed(25); sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(2048)))" |
  dd of=garbage.dat bs=1 seek=$(((page - 1) * 4096 + 2048)) conv=notrunc status=none
heads=$(hit sound.dat "$page" 2048 4096 heads) n=$(wc -w <<<"$heads") changed=$(hit sound.dat "$page" 2048 4096)
err=$("$R" save garbage.dat garbage.seq --salvage 2>&1); check "garbage: salvage status" 1 $?
# The records whose cells begin in the garbage are left out; the others of
# the page are saved and named, since their bytes may be damaged too.
expected= cells=$(wc -w <<<"$lost")
for p in $lost; do
  if [[ " $heads " == *" $p "* ]]; then
    expected+="rmutil: garbage.dat: record at position $p left out: it lies on page $page of the file, which is damaged: $n of its $cells records cannot be read (key 0 value '$(id "$p")')"$'\n'
  else
    expected+="rmutil: garbage.dat: record at position $p saved, but check it: it lies on page $page of the file, which is damaged: $n of its $cells records cannot be read"$'\n'
  fi
done
expected+="rmutil: garbage.dat: $((300 - n)) records saved to garbage.seq, $n records left out, 1 record saved that no index entry names"
# The record whose cell began before the garbage has its class changed: its
# entry of key 1 no longer names it.
check "garbage: each record of the page named once, and the count" "$expected" "$(grep -v 'found without its index entry' <<<"$err")"
check_contains "garbage: the record whose key the garbage changed" "saved, found without its index entry: no entry of key 1's index names it: the index names key 1 '" "$err"
check_contains "garbage: the key the record holds instead" "' there, the record holds key 1 x'" "$err"
# What is saved: every record but those left out, one of them (whose cell
# began before the garbage) with its changed bytes.
changed_at=$(($(wc -w <<<"$changed") - n))
check "garbage: one record saved with bytes the garbage changed" 1 "$changed_at"
last=${changed##* }
# shellcheck disable=SC2086
check "garbage: every other record saved as it was, those after the page among them" \
  "$(without $changed | md5sum)" "$(SEQ=garbage.seq without $((last - n)) | md5sum)"
"$R" save garbage.dat garbage0.seq --key 0 --salvage 2>/dev/null; check "garbage: in key 0's order" 1 $?
check "garbage: key 0's order saves the same records" "$(tr -d '\032' < garbage.seq | sort | md5sum)" \
  "$(tr -d '\032' < garbage0.seq | sort | md5sum)"

# --- 20,000 accounts: garbage that a walk of positions would loop on, pages above the leaves
"$BIN/mkaccounts" --count 20000 --seed 3 > big-accounts.seq
"$R" create big.dat --record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase >/dev/null
"$R" load big.dat big-accounts.seq
"$R" save big.dat big.seq && "$R" save big.dat big-key0.seq --key 0
# The third of three writes that Python's random (seed 27) chooses: 902 bytes
# in the second half of a leaf, where a cell's garbage says position 40.
sqlite3 big.dat "SELECT pageno FROM dbstat WHERE name = 'rm_record' AND pagetype = 'leaf'" > leaves.txt
read -r gpage goffset glength < <(python3 - <<'PY'
import random
random.seed(27)
leaves = [int(x) for x in open('leaves.txt')]
writes = []
for _ in range(3):
    p = random.choice(leaves); off = random.randrange(0, 4096 - 512); n = random.randrange(16, 1024)
    writes.append((p, off, bytes(random.randrange(256) for _ in range(n))))
p, off, data = writes[2]
with open('loop.dat', 'wb') as f:
    f.write(open('big.dat', 'rb').read())
    f.seek((p - 1) * 4096 + off); f.write(data)
print(p, off, len(data))
PY
)
heads=$(hit big.dat "$gpage" "$goffset" $((goffset + glength)) heads) n=$(wc -w <<<"$heads")
all=$(hit big.dat "$gpage" 0 4096)
err=$("$R" save loop.dat loop.seq --salvage 2>&1); check "loop: the salvage ends, and its status" 1 $?
expected= cells=$(wc -w <<<"$all")
for p in $all; do
  if [[ " $heads " == *" $p "* ]]; then
    expected+="rmutil: loop.dat: record at position $p left out: it lies on page $gpage of the file, which is damaged: $n of its $cells records cannot be read (key 0 value '$(id_in big-accounts.seq "$p")')"$'\n'
  else
    expected+="rmutil: loop.dat: record at position $p saved, but check it: it lies on page $gpage of the file, which is damaged: $n of its $cells records cannot be read"$'\n'
  fi
done
expected+="rmutil: loop.dat: $((20000 - n)) records saved to loop.seq, $n $( ((n == 1)) && echo record || echo records) left out, 1 record saved that no index entry names"
check "loop: each record of the damaged page named once, and the count" "$expected" "$(grep -v 'found without its index entry' <<<"$err")"
"$R" save loop.dat loop0.seq --salvage --key 0 >/dev/null 2>&1; check "loop: in key 0's order too" 1 $?
check "loop: the same records in either order" "$(tr -d '\032' < loop.seq | sort | md5sum)" "$(tr -d '\032' < loop0.seq | sort | md5sum)"
check_contains "loop: a plain save names the damaged page" "the record at position ${all%% *} may be damaged: it lies on page $gpage" "$("$R" save loop.dat plain.seq 2>&1)"

# A page between the root and the leaves, and the root itself, overwritten with
# zeros: every record is on a leaf that is whole, and key 0's index is whole.
interior=$(sqlite3 big.dat "SELECT pageno FROM dbstat WHERE name = 'rm_record' AND pagetype = 'internal' ORDER BY pageno DESC LIMIT 1")
root=$(sqlite3 big.dat "SELECT rootpage FROM sqlite_schema WHERE name = 'rm_record'")
for zeroed in "$interior" "$root"; do
  cp big.dat tree.dat
  dd if=/dev/zero of=tree.dat bs=4096 seek=$((zeroed - 1)) count=1 conv=notrunc status=none
  err=$("$R" save tree.dat tree.seq --salvage 2>&1); check "tree page $zeroed: nothing left out" 0 $?
  check_contains "tree page $zeroed: says what it did" "page $zeroed of the file, in the records' tree, holds only zeros: the records below it are looked for by their shape" "$err"
  check_contains "tree page $zeroed: and how" "pages that the records' tree does not reach were read by the shape of their records" "$err"
  check "tree page $zeroed: every record, in position order" "$(md5sum < big.seq)" "$(md5sum < tree.seq)"
  "$R" save tree.dat tree0.seq --salvage --key 0 2>/dev/null; check "tree page $zeroed: in key 0's order, nothing left out" 0 $?
  check "tree page $zeroed: every record, in key 0's order" "$(md5sum < big-key0.seq)" "$(md5sum < tree0.seq)"
done

# --- a record moved: its index entries name its old position ---------------------------
cp sound.dat moved.dat
sqlite3 moved.dat "UPDATE rm_record SET position = 1000005 WHERE position = 5"
err=$("$R" save moved.dat moved.seq --salvage 2>&1); check "moved: nothing left out" 0 $?
check "moved: says where the record the index names is, and where the indexes name the record" \
  "rmutil: moved.dat: record at position 5: key 0's index names it, but its record is stored at position 1000005
rmutil: moved.dat: record at position 1000005 saved as it is, though damaged: key 0's index names it at position 5 (a load makes that anew)
rmutil: moved.dat: record at position 1000005 saved as it is, though damaged: key 1's index names it at position 5 (a load makes that anew)" "$err"
check "moved: every record saved, the moved one last" "$( (without 5 | head -c -1; record 5; printf '\r\n\032') | md5sum)" "$(md5sum < moved.seq)"
"$R" save moved.dat moved0.seq --key 0 --salvage 2>/dev/null; check "moved: in key 0's order, nothing left out" 0 $?
check "moved: key 0's index leads to it" "$(md5sum < sound-key0.seq)" "$(md5sum < moved0.seq)"

# --- a read error of the disk (strace): told with its cause ------------------------------
if strace -o /dev/null true 2>/dev/null; then
  traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -o "$@"; }
  cp sound.dat eio.dat
  # The salvage reads each page of the file once, for its copy: the last read
  # of the page's offset is the one that fails.
  traced reads.txt -e trace=pread64 -P "$PWD/eio.dat" "$R" save eio.dat /dev/null --salvage 2>/dev/null
  nth=$(grep -n "^pread64(" reads.txt | grep ", $(((page - 1) * 4096))) = " | tail -1 | cut -d: -f1)
  err=$(traced /dev/null -e trace=pread64 -P "$PWD/eio.dat" -e inject=pread64:error=EIO:when=$nth..$nth \
    "$R" save eio.dat eio.seq --salvage 2>&1); check "eio: salvage status" 1 $?
  expected="rmutil: eio.dat: page $page of the file cannot be read: Input/output error; the disk may be failing: look at the system log (dmesg)
rmutil: eio.dat: positions $low to $high: page $page of the file cannot be read: Input/output error; a record there that no index names is lost with it"
  for p in $lost; do
    expected+=$'\n'"rmutil: eio.dat: record at position $p left out: it lies on page $page of the file, which cannot be read: Input/output error (key 0 value '$(id "$p")')"
  done
  expected+=$'\n'"rmutil: eio.dat: $((300 - $(wc -w <<<"$lost"))) records saved to eio.seq, $(wc -w <<<"$lost") records left out, and 1 part of the file that cannot be read"
  check "eio: the page that cannot be read, its cause and next step, and the records lost" "$expected" "$err"
  # shellcheck disable=SC2086
  check "eio: every record of the other pages saved" "$(without $lost | md5sum)" "$(md5sum < eio.seq)"
else
  echo "skipped: strace cannot trace here"
fi

# --- a statistic that no record needs, damaged ------------------------------------------
cp sound.dat counts.dat
sqlite3 counts.dat "UPDATE rm_key SET distinct_count = -1"
err=$("$R" save counts.dat counts.seq --salvage 2>&1); check "counts: salvage status" 0 $?
check "counts: the salvage says what it read past" "rmutil: counts.dat: key 1's count of distinct values is damaged (-1), which no record needs: the salvage reads past it" "$err"
check "counts: every record saved" "$(md5sum < sound.seq)" "$(md5sum < counts.seq)"
out=$("$R" check counts.dat 2>check.err); check "counts: check finds the problem" 1 $?
check "counts: check names it" "counts.dat: key 1's count of distinct values is damaged (-1), and the record manager refuses to open the file for it" "$out"
check "counts: check points at the salvage" "rmutil: counts.dat: the file has problems; rmutil save counts.dat SEQFILE --salvage saves every record that can still be read" "$(cat check.err)"
out=$("$R" stat counts.dat 2>stat.err); check "counts: stat shows the layout, and the problem" 1 $?
check "counts: stat's create line" "create       rmutil create counts.dat --record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase" "$(tail -1 <<<"$out")"
check "counts: stat marks the damaged count" "key 1        1 segment, duplicates, modifiable, damaged count of distinct values" "$(grep '^key 1' <<<"$out")"
check "counts: stat says what is wrong" "rmutil: counts.dat: the record manager refuses to open the file: key 1's count of distinct values is damaged (-1); the layout above is read past it; rmutil save counts.dat SEQFILE --salvage saves every record that can still be read" "$(cat stat.err)"
cp sound.dat size.dat
sqlite3 size.dat "UPDATE rm_file SET page_size = 4608"
"$R" save size.dat size.seq --salvage 2>/dev/null; check "page size: every record saved" "$(md5sum < sound.seq)" "$(md5sum < size.seq)"
check "page size: stat shows it damaged" "page size    damaged" "$("$R" stat size.dat 2>/dev/null | grep '^page size')"

# --- the temporary folder: where the copy is made, and nothing of it left ----------------
mkdir tmp
TMPDIR=$PWD/tmp "$R" save page.dat /dev/null --salvage 2>/dev/null
check "the salvage leaves nothing in the temporary folder" "" "$(ls -A tmp)"
err=$(TMPDIR=$PWD/notthere "$R" save sound.dat t.seq --salvage 2>&1); check "a temporary folder that is not there" 2 $?
check "names the folder and what to do" "rmutil: sound.dat: salvage failed: status 12 (file not found): No such file or directory; nothing saved; the salvage copies the file into $PWD/notthere first: make it a folder this user can write, or name another folder in TMPDIR" "$err"
if strace -o /dev/null true 2>/dev/null; then
  # Killed while it writes its records, long after its copy is open: nothing left.
  (exec env TMPDIR="$PWD/tmp" strace -o /dev/null -e trace=write -e inject=write:delay_enter=200000 \
    "$R" save sound.dat - --salvage >/dev/null 2>&1) &
  sleep 2
  pkill -KILL -P $! 2>/dev/null; kill -KILL $! 2>/dev/null; wait $! 2>/dev/null
  check "a salvage killed leaves nothing in the temporary folder" "" "$(ls -A tmp)"
fi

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
err=$("$R" save layout.dat l.seq --salvage 2>&1); check "layout: salvage of a file whose layout is out of place" 1 $?
check "layout: says so, and how it saves" "rmutil: layout.dat: its rows of the keys' segments (rm_segment) do not fit its keys; the records are saved in position order, each of the 338 bytes that every record found has (--layout names a file of the same layout, for its keys)
rmutil: layout.dat: 300 records saved to l.seq, 0 records left out" "$err"
check "layout: every record, in position order" "$(md5sum < sound.seq)" "$(md5sum < l.seq)"
err=$("$R" save layout.dat l0.seq --salvage --key 0 --layout sound.dat 2>&1); check "layout: with the layout of another file" 1 $?
check "layout: says whose layout it took" "rmutil: layout.dat: its rows of the keys' segments (rm_segment) do not fit its keys; the layout of sound.dat is used
rmutil: layout.dat: 300 records saved to l0.seq, 0 records left out" "$err"
check "layout: every record, in key 0's order" "$(md5sum < sound-key0.seq)" "$(md5sum < l0.seq)"
"$R" save sound.dat s.seq --key 2 --salvage 2>/dev/null; check "a key the file does not have" 2 $?
check "no temporary file left by any of them" "" "$(find . -name '.rmutil-save-*')"

finish
