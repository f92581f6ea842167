#!/usr/bin/env bash
# vtrel-accounts as an operator uses it: an account file made from a list
# typed in UTF-8 or Latin-1 and listed back, lists with bad lines refused
# line by line, a file that is there already, accounts a list cannot show,
# and its conventions. Usage: accounts_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_start "$BIN"
SOURCE=$(cd "$HERE/../.." && pwd)
A=$BIN/vtrel-accounts
export LC_ALL=C.UTF-8
build_locale en_US.ISO-8859-1 "$WORK/locale"
LATIN1=(env -u LC_ALL LOCPATH="$WORK/locale" LANG=en_US.ISO-8859-1)

run() {  # run DIR COMMAND...: sets out, err, status
  out=$(cd "$1" && shift && "$@" 2>"$WORK/stderr")
  status=$?
  err=$(cat "$WORK/stderr")
}
stored() {  # stored DIR: the accounts as the file holds them (vtrel's report to a file)
  (cd "$1" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2
}

# --- the demo's list, made and listed back ---------------------------------
mkdir -p "$WORK/demo"
run "$WORK/demo" "$A" make "$SOURCE/demo-data/accounts.txt"
check "make: status" 0 "$status"
check "make: says nothing" "" "$out$err"
check_contains "make: vtrel lists the accounts" \
  "Carmen de la Vega Hernandez-Sa  PREMIUM           2147483647" "$(stored "$WORK/demo")"
check "make: every account, in key order" 12 "$(stored "$WORK/demo" | wc -l)"
check "make: the file passes rmutil check" ok "$("$BIN/rmutil" check "$WORK/demo/bbsusr.dat")"
run "$WORK/demo" "$A" list
check "list: status" 0 "$status"
check "list: the demo's list, in key order" \
  "$(grep -v '^#' "$SOURCE/demo-data/accounts.txt" | sort -f)" "$(sort -f <<<"$out")"
check "list: key 0 order, as vtrel's" "$(stored "$WORK/demo" | awk '{ print $1 }')" "$(cut -f1 <<<"$out" | awk '{ print $1 }')"
# What list writes, make takes: the same file again.
(cd "$WORK/demo" && "$A" list > again.txt && mkdir -p ../again && cd ../again && "$A" make ../demo/again.txt)
check "list, then make: the same records" "$("$R" save "$WORK/demo/bbsusr.dat" - --key 0 | md5sum)" \
  "$("$R" save "$WORK/again/bbsusr.dat" - --key 0 | md5sum)"

# --- the locale's charset: what vtrel shows on a terminal is what was typed --
accents=$'M\xc3\xa4rta\t\xc3\x89lite\t10\nbob\tuser\t5\n'
mkdir -p "$WORK/utf8" "$WORK/latin1"
printf %s "$accents" > "$WORK/utf8/list.txt"
iconv -f UTF-8 -t ISO-8859-1 < "$WORK/utf8/list.txt" > "$WORK/latin1/list.txt"
run "$WORK/utf8" "$A" make list.txt
check "UTF-8 list: made" 0 "$status"
(cd "$WORK/latin1" && "${LATIN1[@]}" "$A" make list.txt)
check "Latin-1 list: made" 0 $?
for dir in utf8 latin1; do
  check "$dir list: stored in code page 437" $'M\x84rta                           \x90lite             10' \
    "$(stored "$WORK/$dir" | grep -a '^M')"
done
check "UTF-8: vtrel on a terminal shows the list's text" \
  "Märta                           Élite             10" \
  "$(cd "$WORK/utf8" && VANTREL_REPORT=terminal "$BIN/vtrel" LIST 2>/dev/null | grep '^M')"
# Key 0 order: bob before M.
check "Latin-1: listed back in Latin-1" "$(tail -1 "$WORK/latin1/list.txt"; head -1 "$WORK/latin1/list.txt")" \
  "$(cd "$WORK/latin1" && "${LATIN1[@]}" "$A" list)"
# A list to a full disk: past the stream's buffer, the write itself fails,
# not the flush at the end, and its cause is the one named.
fresh_file "$WORK/many" 3000
(cd "$WORK/many" && "$A" list >/dev/full 2>"$WORK/stderr")
check "a long list to a full disk: a failure, its cause" "2|vtrel-accounts: standard output: write failed: No space left on device; the list is not whole" "$?|$(grep -v 'left out' "$WORK/stderr")"
run "$WORK/utf8" "$A" list
check "UTF-8: listed back in UTF-8" "$(tail -1 "$WORK/utf8/list.txt"; head -1 "$WORK/utf8/list.txt")" "$out"

# --- lists with bad lines: each named, nothing made --------------------------
mkdir -p "$WORK/bad"
printf 'ok\tuser\t1\nx y 5\n\tA\t1\nOK\tu\t2\neuro\xe2\x82\xac\tA\t1\nz\tA\t99999999999\n# fine\nq\tA\t12a\n' > "$WORK/bad/list.txt"
run "$WORK/bad" "$A" make list.txt
check "bad lines: status" 2 "$status"
check "bad lines: each named, and nothing made" "vtrel-accounts: list.txt, line 2: 1 field, where a line has three: the user id, a tab, the class, a tab and the balance (blanks do not part the fields: tabs do)
vtrel-accounts: list.txt, line 3: the user id is empty
vtrel-accounts: list.txt, line 4: its user id is that of line 1 (ids are told apart by their first 30 characters, letters in either case)
vtrel-accounts: list.txt, line 5: the user id holds \"€\" (U+20AC), which code page 437, the account file's character set, lacks
vtrel-accounts: list.txt, line 6: the balance \"99999999999\" is beyond the signed 32-bit range, from -2147483648 to 2147483647
vtrel-accounts: list.txt, line 8: the balance \"12a\" is not a whole number
vtrel-accounts: list.txt: nothing made: put each line named right, or delete it, and run again" "$err"
check "bad lines: no file" "" "$(ls "$WORK/bad" | grep -v list.txt)"
for i in $(seq 1 12); do printf 'id%s\tA\tx\n' "$i"; done > "$WORK/bad/many.txt"
run "$WORK/bad" "$A" make many.txt
check_contains "twelve bad lines: ten named, then the count" \
  "line 10: the balance \"x\" is not a whole number
vtrel-accounts: many.txt: and 2 more lines like these" "$err"
printf '# nothing\n\n' | (cd "$WORK/bad" && "$A" make - 2>"$WORK/stderr")
check "a list of no account: refused" "2|vtrel-accounts: standard input: holds no account, and vtrel stops at an empty account file; nothing made" "$?|$(cat "$WORK/stderr")"
printf 'M\xc3\xa4rta\tA\t1\n' | (cd "$WORK/bad" && env -u LC_ALL LANG=C "$A" make - 2>"$WORK/stderr")
check_contains "C locale: told to name the list's locale" "such as LC_ALL=C.UTF-8" "$(cat "$WORK/stderr")"
run "$WORK/bad" "$A" make missing.txt
check "a missing list" "2|vtrel-accounts: missing.txt: cannot open the list: No such file or directory; nothing made" "$status|$err"

# A byte order mark: an editor's mark in UTF-8 is no part of the first id;
# in Latin-1 its bytes are letters, which would have become the id's first
# three. A list in UTF-16 is named once.
mkdir -p "$WORK/bom" "$WORK/bom1"
printf '\xef\xbb\xbfSysop\tSYSOP\t1\n' > "$WORK/bom/list.txt"
run "$WORK/bom" "$A" make list.txt
check "UTF-8 list with a byte order mark: made, the id whole" "0|Sysop	SYSOP	1" "$status|$(cd "$WORK/bom" && "$A" list)"
(cd "$WORK/bom1" && "${LATIN1[@]}" "$A" make ../bom/list.txt 2>"$WORK/stderr")
check "the same list in Latin-1: refused, named" "2|vtrel-accounts: ../bom/list.txt, line 1: the list begins with UTF-8's byte order mark: it is UTF-8 text, and the locale's character set is another; run it in a UTF-8 locale, such as LC_ALL=C.UTF-8|" \
  "$?|$(head -1 "$WORK/stderr")|$(ls "$WORK/bom1")"
printf 'Sysop\tSYSOP\t1\nann\tA\t2\n' | iconv -f UTF-8 -t UTF-16 > "$WORK/bom/utf16.txt"
run "$WORK/bom" "$A" make utf16.txt --replace
check_contains "a UTF-16 list: named once, what to do" "2|vtrel-accounts: utf16.txt, line 1: the list is UTF-16 text (it begins with UTF-16's byte order mark, as a spreadsheet's Unicode text does): convert it first, such as iconv -f UTF-16 -t UTF-8 LIST > accounts.txt
vtrel-accounts: utf16.txt: nothing made" "$status|$err"
# Line ends of CR alone, and a balance that holds an escape sequence: named,
# and nothing of the list reaches the terminal.
printf 'a\tA\t1\rb\tB\t2\r' > "$WORK/bad/cr.txt"
printf 'a\tA\t1\e]2;owned\a\n' > "$WORK/bad/escape.txt"
run "$WORK/bad" "$A" make cr.txt
check_contains "CR line ends: named" "cr.txt, line 1: a carriage return (0Dh) inside the line: a list whose lines end in a carriage return alone, as old Mac files do? tr '\r' '\n' < LIST > accounts.txt converts it" "$err"
# An account file or a saved copy given as the list: named once, as what it is.
cp "$WORK/demo/bbsusr.dat" "$WORK/bad/copy.dat"
run "$WORK/bad" "$A" make copy.dat
check "a record file as the list" "2|vtrel-accounts: copy.dat, line 1: it is a record file (an account file?), not a list: vtrel-accounts list, run beside an account file, writes the list of it
vtrel-accounts: copy.dat: nothing made" "$status|$err"
"$R" save "$WORK/demo/bbsusr.dat" "$WORK/bad/saved.seq"
run "$WORK/bad" "$A" make saved.seq
check_contains "a sequential file as the list" "saved.seq, line 1: a zero byte, which no text has" "$status|$err"
run "$WORK/bad" "$A" make escape.txt
check_contains "an escape in a balance: shown as ?" 'escape.txt, line 1: the balance "1?]2;owned?" is not a whole number' "$err"

# --- a file that is there already --------------------------------------------
before=$(md5sum < "$WORK/utf8/bbsusr.dat")
run "$WORK/utf8" "$A" make "$SOURCE/demo-data/accounts.txt"
check "a file there: refused" 2 "$status"
check "a file there: what to do" "vtrel-accounts: bbsusr.dat: an account file is here already; nothing made; add --replace to replace it (vtrel-accounts list > accounts.txt keeps its accounts first)" "$err"
check "a file there: kept as it was" "$before" "$(md5sum < "$WORK/utf8/bbsusr.dat")"
run "$WORK/utf8" "$A" make "$SOURCE/demo-data/accounts.txt" --replace
check "--replace: replaced" "0|12" "$status|$(stored "$WORK/utf8" | wc -l)"
run "$WORK/utf8" "$A" make list.txt --replace
check "--replace: nothing beside it" "bbsusr.dat list.txt" "$(cd "$WORK/utf8" && echo *)"
# A folder at the name is no account file that --replace could replace.
mkdir -p "$WORK/folder/bbsusr.dat"
for replace in "" --replace; do
  run "$WORK/folder" "$A" make "$SOURCE/demo-data/accounts.txt" $replace
  check "a folder at bbsusr.dat ($replace): named" "2|vtrel-accounts: bbsusr.dat: is a folder, not an account file; nothing made; move it away, or run vtrel-accounts in the host's directory" "$status|$err"
done

# --- accounts a list cannot show ---------------------------------------------
mkdir -p "$WORK/odd"
"$R" create "$WORK/odd/bbsusr.dat" "${KEYS[@]}" >/dev/null
printf 'a\tUSER\t1\nb\x01ox\tUSER\t2\nc\tUS\x1bER\t3\n' | "$BIN/mkaccounts" - | "$R" load "$WORK/odd/bbsusr.dat" -
run "$WORK/odd" "$A" list
check "unshowable: status" 1 "$status"
check "unshowable: the others listed" "a	USER	1" "$out"
check "unshowable: each named" "vtrel-accounts: bbsusr.dat: the account \"b?ox\" left out: its user id holds the byte 01h, a control, which a list cannot show (rmutil save keeps every byte of it)
vtrel-accounts: bbsusr.dat: the account \"c\" left out: its class holds the byte 1Bh, a control, which a list cannot show (rmutil save keeps every byte of it)
vtrel-accounts: bbsusr.dat: 2 accounts left out of the list, each named above" "$err"
# An id that begins with # would be read back as a comment: make would drop
# the account without a word.
mkdir -p "$WORK/hash"
"$R" create "$WORK/hash/bbsusr.dat" "${KEYS[@]}" >/dev/null
printf 'X1 fan\tUSER\t7\nann\tUSER\t1\n' | "$BIN/mkaccounts" - | sed 's/^338,X1 fan/338,#1 fan/' |
  "$R" load "$WORK/hash/bbsusr.dat" -
run "$WORK/hash" "$A" list
check "an id that begins with #: left out, named" "1|ann	USER	1|vtrel-accounts: bbsusr.dat: the account \"#1 fan\" left out: its user id begins with #, and a list reads such a line as a comment (rmutil save keeps every byte of it)
vtrel-accounts: bbsusr.dat: 1 account left out of the list, each named above" "$status|$out|$err"

run "$WORK" "$A" list
check "list without a file here" "2|vtrel-accounts: bbsusr.dat: open failed: status 12 (file not found): No such file or directory; run vtrel-accounts in the host's directory, or make the file there first (vtrel-accounts make LIST)" "$status|$err"

# --- conventions -----------------------------------------------------------------
run "$WORK" "$A" --help
check_contains "--help: the usage" "usage: vtrel-accounts make LIST|- [--replace]" "$status|$out"
check "--help: status" 0 "$status"
for args in "--help" "-h" "--version"; do
  # shellcheck disable=SC2086
  "$A" $args >/dev/full 2>"$WORK/stderr"
  check "$args to /dev/full: a failure, said" "2|vtrel-accounts: standard output: write failed: No space left on device" "$?|$(cat "$WORK/stderr")"
done
for case in "|no command given: make LIST, or list" "make|make needs the list to make the file of" \
            "make a b|make takes one list" "list x|list takes no file: it lists bbsusr.dat here" \
            "lst|unknown command lst (make or list)" "make --replase x|unknown option --replase"; do
  IFS='|' read -r args problem <<<"$case"
  # shellcheck disable=SC2086
  run "$WORK" "$A" $args
  check "usage error '$args'" "2|vtrel-accounts: $problem
Try 'vtrel-accounts --help'." "$status|$err"
done
mkdir -p "$WORK/dash" && printf 'a\tA\t1\n' > "$WORK/dash/-list.txt"
run "$WORK/dash" "$A" make -- -list.txt
check "a list whose name begins with -, after --" 0 "$status"

finish
