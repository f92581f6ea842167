#!/usr/bin/env bash
# End-to-end tests of vtrel on account files made with rmutil, in a
# temporary folder. Usage: vtrel_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
VERSION=$(built_version "$BIN")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export VANTREL_SCREEN=plain

# make_file DIR < lines "id<TAB>class<TAB>credits"
make_file() {
  mkdir -p "$1"
  "$BIN/rmutil" create "$1/bbsusr.dat" --record-length 338 \
    --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase || exit 1
  "$BIN/mkaccounts" - > "$1/accounts.seq" && "$BIN/rmutil" load "$1/bbsusr.dat" "$1/accounts.seq" || exit 1
}

run() {  # run DIR ARGS... ; sets out, err, status
  out=$(cd "$1" && shift && "$BIN/vtrel" "$@" 2>"$WORK/stderr")
  status=$?
  err=$(cat "$WORK/stderr")
}

make_file "$WORK/main" <<'ACCOUNTS'
sysop	SYSOP	100
alice	sysop	50
bob	SysOp	-7
carl	SYSOP2	10
dora	SYS	20
eve		30
max	USER	2147483647
ACCOUNTS

# --- usage ------------------------------------------------------------------
out=$(cd "$WORK/main" && "$BIN/vtrel" 2>"$WORK/stderr"); status=$?
check "usage status" 1 "$status"
check "usage header on the screen" "Vantrel $VERSION" "$(cat "$WORK/stderr")"
check "usage first stdout line is empty" "" "$(head -1 <<<"$out")"
check "usage line 2" "Usage:  VTREL {+|-|=}### [!]CLASS LIST" "$(sed -n 2p <<<"$out")"
check "usage line 12" "To save LIST output use:  VTREL LIST > filename.ext" "$(sed -n 12p <<<"$out")"
check "usage lines" 14 "$(wc -l <<<"$out")"

# --- summary lines ----------------------------------------------------------
declare -A summaries=(
  ["LIST"]="List, "
  ["list List"]="List, List, "
  ["LISTS"]="Class=LISTS, "
  ["+"]="Action=ADD, Amount=0, "
  ["--5"]="Action=SUBTRACT, Amount=-5, "
  ["+12abc"]="Action=ADD, Amount=12, "
  ["=-2147483648"]="Action=SET, Amount=-2147483648, "
  ["!"]="Class=NOT , "
  ["+100 !sysop"]="Action=ADD, Amount=100, Class=NOT SYSOP, "
  ["!a b LIST"]="Class=NOT A, Class=NOT B, List, "
  ["!list"]="Class=NOT LIST, "
)
for args in "${!summaries[@]}"; do
  # shellcheck disable=SC2086
  run "$WORK/main" $args LIST
  check "summary of '$args'" "${summaries[$args]}List, " "$(head -1 <<<"$out")"
done
run "$WORK/main" "" LIST
check "summary of an empty argument" "Class=, List, " "$(head -1 <<<"$out")"

# --- list ---------------------------------------------------------------------
run "$WORK/main" LIST sysop
check "list status" 0 "$status"
expected="List, Class=SYSOP, 
alice                           sysop             50
bob                             SysOp             -7
carl                            SYSOP2            10
dora                            SYS               20
eve                                               30
max                             USER              2147483647
sysop                           SYSOP             100"
check "list lists every account in key order" "$expected" "$out"
check "list writes nothing on the screen" "" "$err"

# --- changes ------------------------------------------------------------------
run "$WORK/main" +1 sysop
check "class filter folds case, whole text" "Action=ADD, Amount=1, Class=SYSOP, 
alice                           sysop             50 -> 51
bob                             SysOp             -7 -> -6
sysop                           SYSOP             100 -> 101" "$out"
run "$WORK/main" '!SYSOP' -0
check "exclusion selects other classes and the empty class" "Class=NOT SYSOP, Action=SUBTRACT, Amount=0, 
carl                            SYSOP2            10 -> 10
dora                            SYS               20 -> 20
eve                                               30 -> 30
max                             USER              2147483647 -> 2147483647" "$out"
run "$WORK/main" +1 user
check "wrap-around at the top" "max                             USER              2147483647 -> -2147483648" "$(tail -1 <<<"$out")"
run "$WORK/main" -80 sys
check "no floor at zero" "dora                            SYS               20 -> -60" "$(tail -1 <<<"$out")"
run "$WORK/main" =0 ""
check "set applies to all with an empty class" 8 "$(wc -l <<<"$out")"
check "set to zero" "sysop                           SYSOP             101 -> 0" "$(tail -1 <<<"$out")"
run "$WORK/main" sysop2
check "no action rewrites unchanged" "carl                            SYSOP2            0 -> 0" "$(tail -1 <<<"$out")"

# --- every byte but the balance survives ---------------------------------------
"$BIN/rmutil" save "$WORK/main/bbsusr.dat" "$WORK/before.seq" --key 0
run "$WORK/main" +5
"$BIN/rmutil" save "$WORK/main/bbsusr.dat" "$WORK/after.seq" --key 0
outside=$(cmp -l "$WORK/before.seq" "$WORK/after.seq" | awk '{ o = ($1 - 1) % 344 - 4; if (o < 280 || o > 283) print o }' | wc -l)
changed=$(cmp -l "$WORK/before.seq" "$WORK/after.seq" | wc -l)
check "bytes outside the balance unchanged" 0 "$outside"
check "balances changed" 1 "$([ "$changed" -gt 0 ] && echo 1)"
check "file still sound" ok "$("$BIN/rmutil" check "$WORK/main/bbsusr.dat")"

# --- a class argument that is too long --------------------------------------------
run "$WORK/main" +1 abcdefghijklmnop
check "long class status" 1 "$status"
check "long class writes nothing on stdout" "" "$out"
check "long class message" 'Class "abcdefghijklmnop" is too long: at most 15 characters.' "$err"
run "$WORK/main" '!abcdefghijklmno' LIST
check "fifteen characters are fine" 0 "$status"
for case in "C.UTF-8|PRÉMIUM-MITGLIEDÉR|PRÉMIUM-MITGLIEDÉR" "C|PRÉMIUM-MITGLIEDÉR|PR??MIUM-MITGLIED??R" \
            "C.UTF-8|$(printf 'ab\x1b[2Jcdefghijklmnop')|ab?[2Jcdefghijklmnop"; do
  IFS='|' read -r locale class shown <<<"$case"
  LC_ALL=$locale run "$WORK/main" +1 "$class"
  check "a long class typed in $locale shown as typed, controls as ?" \
    "Class \"$shown\" is too long: at most 15 characters." "$err"
done
run "$WORK/main" +1 VERYLONGCLASSNAME123456789012345678901234567890
check "a longer refusal breaks between words, the class cut at 40" \
  'Class "VERYLONGCLASSNAME12345678901234567890123..." is too long: at most 15
characters.' "$err"

# --- stored ids and classes with control bytes: shown as '?', stored as they are ---------
mkdir -p "$WORK/hostile"
"$BIN/rmutil" create "$WORK/hostile/bbsusr.dat" --record-length 338 \
  --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase
printf 'caf\x82\tUSER\t1\ncr\rlfXend\tUSER\t2\ndel\x7fbell\x07\tUS\x1bER\t3\nesc\x1b[2Jred\tUSER\t4\n' |
  "$BIN/mkaccounts" - > "$WORK/hostile/accounts.seq"
# The second record's id gets a line feed where its X stands (record 1, id byte 5).
printf '\n' | dd of="$WORK/hostile/accounts.seq" bs=1 seek=$((344 + 4 + 5)) conv=notrunc 2>/dev/null
"$BIN/rmutil" load "$WORK/hostile/bbsusr.dat" "$WORK/hostile/accounts.seq"
"$BIN/rmutil" save "$WORK/hostile/bbsusr.dat" "$WORK/hostile/before.seq" --key 0
declare -A hostile_lines=(
  [LIST]=$'List, \ncaf\x82                            USER              1\ncr?lf?end                       USER              2\ndel?bell?                       US?ER             3\nesc?[2Jred                      USER              4'
  [+1]=$'Action=ADD, Amount=1, \ncaf\x82                            USER              1 -> 2\ncr?lf?end                       USER              2 -> 3\ndel?bell?                       US?ER             3 -> 4\nesc?[2Jred                      USER              4 -> 5'
)
for mode in LIST +1; do
  out=$(cd "$WORK/hostile" && "$BIN/vtrel" "$mode" 2>/dev/null | od -An -c)
  check "control bytes shown as '?' ($mode)" "$(printf '%s\n' "${hostile_lines[$mode]}" | od -An -c)" "$out"
done
"$BIN/rmutil" save "$WORK/hostile/bbsusr.dat" "$WORK/hostile/after.seq" --key 0
check "hostile ids stored as they were" 0 \
  "$(cmp -l "$WORK/hostile/before.seq" "$WORK/hostile/after.seq" | awk '{ o = ($1 - 1) % 344 - 4; if (o < 280 || o > 283) print o }' | wc -l)"

# --- a report piped into head: the pass still changes every account, once ---------------
mkdir -p "$WORK/pipe"
"$BIN/rmutil" create "$WORK/pipe/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase
"$BIN/mkaccounts" --count 300 --seed 3 > "$WORK/pipe/accounts.seq"
"$BIN/rmutil" load "$WORK/pipe/bbsusr.dat" "$WORK/pipe/accounts.seq"
listed() { (cd "$WORK/pipe" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'; }
listed > "$WORK/pipe/before.txt"
first=$(cd "$WORK/pipe" && "$BIN/vtrel" +1 2>/dev/null | head -1; echo "status=${PIPESTATUS[0]}")
check "head sees the summary, vtrel ends normally" "Action=ADD, Amount=1, 
status=0" "$first"
listed > "$WORK/pipe/after.txt"
check "every account changed exactly once" "300 changed by 1" \
  "$(LC_ALL=C join "$WORK/pipe/before.txt" "$WORK/pipe/after.txt" | awk '$3 - $2 == 1 { n++ } END { print n " changed by 1" }')"
check "no log of a stop" "" "$(ls "$WORK/pipe" | grep CATASTRO)"

# --- a report that cannot be written: a fatal stop before anything changes -----------------
for args in LIST +1; do
  (cd "$WORK/pipe" && "$BIN/vtrel" $args > /dev/full 2>"$WORK/stderr")
  check "report to /dev/full ($args): a fatal stop, not 0" 90 "$?"
  check_contains "report to /dev/full ($args): the cause" \
    "Can't write the report to \"/dev/full\": No space left on device." "$(tr -d '\n' < "$WORK/stderr")"
done
listed > "$WORK/pipe/full.txt"
check "report to /dev/full: no account changed" "" "$(diff "$WORK/pipe/after.txt" "$WORK/pipe/full.txt")"
(cd "$WORK/pipe" && "$BIN/vtrel" +1 >&- 2>"$WORK/stderr")
check "standard output closed: a fatal stop" 90 "$?"
check "standard output closed: no account changed" "" "$(listed | diff "$WORK/pipe/after.txt" -)"
rm -f "$WORK/pipe/CATASTRO.TXT"

# --- fatal stops ------------------------------------------------------------------
mkdir -p "$WORK/empty"
"$BIN/rmutil" create "$WORK/empty/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase
run "$WORK/empty" LIST
check "empty file status" 90 "$status"
check "empty file stdout is the summary alone" "List, " "$out"
check_contains "empty file message" "User account file is empty!" "$err"
check_contains "empty file exit line" "Unexpected exit, no recovery method supplied..." "$err"
check "empty file one log line" 1 "$(wc -l < "$WORK/empty/CATASTRO.TXT")"
check_contains "empty file log line" " User account file is empty!" "$(cat "$WORK/empty/CATASTRO.TXT")"
run "$WORK/empty" LIST
check "log is appended" 2 "$(wc -l < "$WORK/empty/CATASTRO.TXT")"

mkdir -p "$WORK/missing"
run "$WORK/missing" +1
check "missing file status" 90 "$status"
check_contains "missing file report" 'BTRIEVE OPEN ERROR 12 ON FILE "bbsusr.dat"' "$err"
check "missing file not created" "CATASTRO.TXT" "$(ls "$WORK/missing")"

mkdir -p "$WORK/nolog/CATASTRO.TXT"
cp "$WORK/empty/bbsusr.dat" "$WORK/nolog/"
run "$WORK/nolog" LIST
check "unwritable log status" 90 "$status"
check_contains "unwritable log first notice" "(Can't open CATASTRO.TXT)" "$err"
check_contains "unwritable log second notice" "(Can't re-open CATASTRO.TXT)" "$err"

mkdir -p "$WORK/fulllog"
cp "$WORK/empty/bbsusr.dat" "$WORK/fulllog/" && ln -s /dev/full "$WORK/fulllog/CATASTRO.TXT"
run "$WORK/fulllog" LIST
check "log on a full disk: status" 90 "$status"
check "log on a full disk: the failed write named, the report as ever" "(Can't write CATASTRO.TXT: No space left on device)
Unexpected exit, no recovery method supplied..." "$(tail -2 <<<"$err")"

# --- a record longer than 338 bytes ------------------------------------------------
mkdir -p "$WORK/long"
"$BIN/rmutil" create "$WORK/long/bbsusr.dat" --record-length 300 --variable --key 1:30:zstring:nocase
printf 'ann\tUSER\t5\nzed\tUSER\t9\n' | "$BIN/mkaccounts" - > "$WORK/long/two.seq"
{
  head -c 344 "$WORK/long/two.seq"            # ann, 338 bytes
  printf '400,'; dd if="$WORK/long/two.seq" bs=1 skip=348 count=338 2>/dev/null
  head -c 62 /dev/zero | tr '\0' 'L'; printf '\r\n'   # zed, 400 bytes
  printf '\032'
} > "$WORK/long/mixed.seq"
"$BIN/rmutil" load "$WORK/long/bbsusr.dat" "$WORK/long/mixed.seq"
"$BIN/rmutil" save "$WORK/long/bbsusr.dat" "$WORK/long/before.seq"
run "$WORK/long" LIST
check "long record listed" "zed                             USER              9" "$(tail -1 <<<"$out")"
run "$WORK/long" +1
check "long record status" 0 "$status"
check "long record not changed" "zed                             USER              9  not changed: stored record is longer than 338 bytes" "$(tail -1 <<<"$out")"
check "short record changed" "ann                             USER              5 -> 6" "$(sed -n 2p <<<"$out")"
"$BIN/rmutil" save "$WORK/long/bbsusr.dat" "$WORK/long/after.seq"
check "long record byte for byte" "$(tail -c 409 "$WORK/long/before.seq" | od -An -tx1)" "$(tail -c 409 "$WORK/long/after.seq" | od -An -tx1)"

# --- a record shorter than 338 bytes (variable-length file) -------------------------------
mkdir -p "$WORK/short"
"$BIN/rmutil" create "$WORK/short/bbsusr.dat" --record-length 20 --variable --key 1:20:zstring:nocase
printf 'ann\tUSER\t5\nzed\tUSER\t9\n' | "$BIN/mkaccounts" - > "$WORK/short/two.seq"
{
  printf '300,'; dd if="$WORK/short/two.seq" bs=1 skip=4 count=300 2>/dev/null; printf '\r\n'  # ann, cut to 300
  tail -c +345 "$WORK/short/two.seq"                                                    # zed, 338
} > "$WORK/short/mixed.seq"
"$BIN/rmutil" load "$WORK/short/bbsusr.dat" "$WORK/short/mixed.seq"
"$BIN/rmutil" save "$WORK/short/bbsusr.dat" "$WORK/short/before.seq"
run "$WORK/short" +1
check "short record not changed" "ann                             USER              5  not changed: stored record is shorter than 338 bytes" "$(sed -n 2p <<<"$out")"
check "full record after it changed" "zed                             USER              9 -> 10" "$(sed -n 3p <<<"$out")"
"$BIN/rmutil" save "$WORK/short/bbsusr.dat" "$WORK/short/after.seq"
check "short record byte for byte" "$(head -c 306 "$WORK/short/before.seq" | od -An -tx1)" "$(head -c 306 "$WORK/short/after.seq" | od -An -tx1)"
mkdir -p "$WORK/tiny"
"$BIN/rmutil" create "$WORK/tiny/bbsusr.dat" --record-length 10 --variable --key 1:10:zstring:nocase
printf '10,tiny\0\0\0\0\0\0\r\n\032' | "$BIN/rmutil" load "$WORK/tiny/bbsusr.dat" -
run "$WORK/tiny" LIST
check "a record without class and balance lists them empty" "tiny                                              0" "$(tail -1 <<<"$out")"

finish
