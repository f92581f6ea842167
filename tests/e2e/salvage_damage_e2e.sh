#!/usr/bin/env bash
# Salvage against every kind of damage an operator meets, on a file of 1,995
# real accounts: the first page zeroed or overwritten after its header, the
# header's page size (smaller or larger), write version, page count or
# application id changed,
# the page of each table of the layout zeroed, the file cut at a quarter,
# half, nine tenths or by its last page, a page of records replaced by the
# same page of another file of the layout. For each, the salvage must get
# back every account that a page left whole holds (worked out here from the
# sound file's own pages, as SQLite's recovery would find them), name what it
# lost, exit 1 where anything is lost or in doubt, and what it saved must
# restore into a sound file. Where a library that runs SQLite's .recover is
# named (VANTREL_RECOVER_LIBRARY_PATH, for LD_LIBRARY_PATH), the salvage also
# gets back at least every account that .recover gets back.
# Usage: salvage_damage_e2e.sh BIN_DIR
set -u
source "$(dirname "$0")/lib.sh"
e2e_start "$1"
cd "$WORK"
export LC_ALL=C  # sort and comm in the bytes' order

for name in sound other; do
  "$R" create $name.dat --record-length 338 --key 1:30:zstring:nocase \
    --key 257:16:zstring:dup:mod:nocase >/dev/null || exit 1
done
"$BIN/mkaccounts" --count 1995 --seed 7 > sound.seq
"$BIN/mkaccounts" --count 1995 --seed 8 > other.seq
"$R" load sound.dat sound.seq && "$R" load other.dat other.seq || exit 1
create_line=$("$R" stat sound.dat | sed -n 's/^create *rmutil create sound.dat//p')

# The damaged files, and for each the accounts that the pages it keeps whole
# hold (expected/NAME.txt, one hex record a line) and those of the other
# file that it holds (foreign/NAME.txt).
mkdir -p damaged expected foreign
python3 - <<'PY'
import os
P = 4096
data = open('sound.dat', 'rb').read()
other = open('other.dat', 'rb').read()
pages = len(data) // P

def varint(b, i):
    v = 0
    for k in range(9):
        c = b[i + k]
        if k == 8:
            return (v << 8) | c, i + 9
        v = (v << 7) | (c & 0x7F)
        if c < 0x80:
            return v, i + k + 1

def records(image, page):
    # The accounts of a table leaf of records: each cell's fourth value.
    b = image[(page - 1) * P:page * P]
    h = 100 if page == 1 else 0
    if len(b) < P or b[h] != 0x0D:
        return []
    out = []
    for c in range(int.from_bytes(b[h + 3:h + 5], 'big')):
        at = int.from_bytes(b[h + 8 + 2 * c:h + 10 + 2 * c], 'big')
        size, i = varint(b, at)
        _, i = varint(b, i)
        payload = b[i:i + size]
        hlen, j = varint(payload, 0)
        types = []
        while j < hlen:
            t, j = varint(payload, j)
            types.append(t)
        # a record: four values or more, the fourth 338 bytes (rm_log's row
        # has bytes there too, of eight)
        if len(types) < 4 or types[3] != 12 + 2 * 338:
            continue
        off = hlen
        for t in types[:3]:
            off += {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 5: 6, 6: 8, 7: 8, 8: 0, 9: 0}.get(t, (t - 12) // 2 if t >= 12 else 0)
        out.append(payload[off:off + (types[3] - 12) // 2].hex())
    return out

leaves = [p for p in range(2, pages + 1) if records(data, p)]
roots = {}
import sqlite3
con = sqlite3.connect('sound.dat')
for name, root in con.execute("SELECT name, rootpage FROM sqlite_schema"):
    roots[name] = root
con.close()

def put(name, image, keep_pages, foreign_page=None):
    open('damaged/%s.dat' % name, 'wb').write(bytes(image))
    kept = [r for p in leaves if p in keep_pages for r in records(data, p)]
    open('expected/%s.txt' % name, 'w').write('\n'.join(kept) + '\n')
    theirs = records(other, foreign_page) if foreign_page else []
    open('foreign/%s.txt' % name, 'w').write('\n'.join(theirs) + ('\n' if theirs else ''))

every = set(range(1, pages + 1))
def zero(image, page):
    image[(page - 1) * P:page * P] = bytes(P)

d = bytearray(data); zero(d, 1); put('page1-zeroed', d, every)
d = bytearray(data); d[100:P] = bytes(P - 100); put('page1-after-header', d, every)
d = bytearray(data); d[16:18] = (1024).to_bytes(2, 'big'); put('header-page-size', d, every)
d = bytearray(data); d[16:18] = (1).to_bytes(2, 'big'); put('header-page-size-65536', d, every)
d = bytearray(data); d[18] = 6; put('header-write-version', d, every)
d = bytearray(data); d[31] ^= 0xFF; put('header-page-count', d, every)
d = bytearray(data); d[68] ^= 0xFF; put('header-application-id', d, every)
for t in ('rm_file', 'rm_segment', 'rm_key', 'rm_log'):
    d = bytearray(data); zero(d, roots[t]); put('zeroed-' + t, d, every)
for pc in (25, 50, 90):
    n = pages * pc // 100
    put('cut-%d' % pc, data[:n * P], set(range(1, n + 1)))
put('cut-last-page', data[:(pages - 1) * P], set(range(1, pages)))
page = leaves[len(leaves) // 2]
d = bytearray(data); d[(page - 1) * P:page * P] = other[(page - 1) * P:page * P]
put('foreign-page', d, every - {page}, page)
PY

# records SEQFILE: its records, one hex a line, sorted.
records() {
  python3 - "$1" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()
i, out = 0, []
while i < len(b) and b[i] != 0x1A:
    c = b.index(b',', i); n = int(b[i:c]); out.append(b[c + 1:c + 1 + n].hex()); i = c + 1 + n + 2
print('\n'.join(sorted(out)))
PY
}

for f in damaged/*.dat; do
  name=$(basename "$f" .dat)
  err=$("$R" save "$f" "$name.seq" --salvage 2>&1); status=$?
  records "$name.seq" > got.txt
  missing=$(sort expected/"$name".txt | grep -v '^$' | comm -23 - got.txt | wc -l)
  check "$name: every account of a page left whole is saved" 0 "$missing"
  if [ -s "foreign/$name.txt" ]; then
    theirs=$(sort foreign/"$name".txt | comm -12 - got.txt | wc -l)
    check "$name: the other file's records, saved" "$(wc -l < foreign/"$name".txt)" "$theirs"
    check_contains "$name: each named as found without its index entry, or with the account lost" \
      "saved, found without its index entry" "$err"
  fi
  lost=$(comm -23 <(records sound.seq) got.txt | wc -l)
  if [ "$lost" -gt 0 ] || [ -s "foreign/$name.txt" ]; then
    check "$name: a salvage that lost anything exits 1" 1 "$status"
    check_contains "$name: and says so on its last line" "records saved to $name.seq" "$(tail -1 <<<"$err")"
  else
    check "$name: a salvage that lost nothing" yes "$([ "$status" -le 1 ] && echo yes)"
  fi
  if [ -n "${VANTREL_RECOVER_LIBRARY_PATH:-}" ]; then
    cp "$f" recover.dat
    LD_LIBRARY_PATH=$VANTREL_RECOVER_LIBRARY_PATH sqlite3 recover.dat .recover 2>/dev/null |
      sqlite3 recovered.db 2>/dev/null
    sqlite3 recovered.db "SELECT name FROM sqlite_schema WHERE type = 'table'" | while read -r t; do
      sqlite3 -cmd ".mode quote" recovered.db "SELECT * FROM \"$t\"" 2>/dev/null
    done | grep -o "X'[0-9A-Fa-f]*'" | tr -d "X'" | tr A-F a-f | awk 'length == 676' | sort -u > recovered.txt
    check "$name: .recover gets accounts back" yes "$([ -s recovered.txt ] && echo yes)"
    check "$name: at least every account that .recover gets back" 0 \
      "$(comm -23 recovered.txt got.txt | wc -l)"
    rm -f recover.dat recovered.db
  fi
  # The way back: the records saved in the place of the damaged file, with
  # the layout of the damaged file where stat still reads it, else of a backup.
  mkdir -p back && cp "$f" back/bbsusr.dat
  if ! "$R" load back/bbsusr.dat "$name.seq" --replace 2>/dev/null; then
    eval "\"$R\" create back/bbsusr.dat $create_line --replace" >/dev/null 2>&1 &&
      "$R" load back/bbsusr.dat "$name.seq" 2>/dev/null
  fi
  check "$name: restored, sound" ok "$("$R" check back/bbsusr.dat 2>/dev/null)"
  check "$name: restored, every record saved" "$(wc -l < got.txt)" \
    "$("$R" stat back/bbsusr.dat | awk '/^records/ { print $2 }')"
  rm -rf back "$name.seq" got.txt
done

finish
