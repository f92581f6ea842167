#!/usr/bin/env bash
# Stored ids and the screen in the operator's charset: vtrel and the screen
# probe on a real pseudo-terminal (pty_terminal.py), in files and pipes, in
# UTF-8, Latin-1, KOI8-R and C locales, and the bytes each one receives.
# Usage: charset_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
# A short folder for a file named in the message, so that its whole name
# shows on one row of the panel.
SHORT=$(mktemp -d /tmp/vt.XXXXXX)
trap 'rm -rf "$WORK" "$SHORT"' EXIT
export LC_ALL=C  # this script compares bytes

# Locales of two 8-bit charsets, built for this test alone.
LOCALES=$WORK/locale
mkdir -p "$LOCALES"
for locale in en_US.ISO-8859-1 ru_RU.KOI8-R; do
  if ! localedef -i "${locale%%.*}" -f "${locale#*.}" "$LOCALES/$locale" 2>/dev/null; then
    echo "localedef cannot build $locale (the locales package is missing)"
    exit 1
  fi
done

# Ids and a class in code page 437: E acute (90h), a umlaut (84h), the cent
# sign (9Bh, CSI on an 8-bit terminal, with "2J" after it: clear the screen),
# two line glyphs (C4h, B3h) and a face (01h, a control byte); ESC in a class.
mkdir -p "$WORK/ids"
"$BIN/rmutil" create "$WORK/ids/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase >/dev/null
printf '\x90ric\tUSER\t1\nM\x84rta\tUSER\t2\nmallory\x9b2J\tUSER\t3\nbox\xc4\xb3\x01\tUS\x1bR\t4\n' |
  "$BIN/mkaccounts" - > "$WORK/ids/accounts.seq"
"$BIN/rmutil" load "$WORK/ids/bbsusr.dat" "$WORK/ids/accounts.seq" >/dev/null

# A file the report cannot be written to (open for reading only as standard
# output), named in the locale's charset: e acute, and in UTF-8 also l with
# stroke, which code page 437 lacks.
unwritable() {  # unwritable SETTINGS: its name
  local name=$'jos\xc3\xa9\xc5\x82.txt'
  [[ "$1" == *ISO-8859-1* ]] && name=$'jos\xe9.txt'
  : > "$SHORT/$name"
  printf %s "$SHORT/$name"
}

# What a run wrote, as compared: for a report, its lines after the summary
# without their balances, "|" between them; for the screen, the bytes between
# the probe's brackets; for a report that cannot be written, the file name's
# last part in the message, and in the log.
seen() {  # seen report|screen|failure FILE
  python3 - "$@" <<'PY'
import re, sys
data = open(sys.argv[2], "rb").read().replace(b"\r", b"")
if sys.argv[1] == "report":
    lines = data.split(b"\n")[1:]
    out = b"|".join(re.sub(rb" *-?[0-9]+$", b"", l) for l in lines if l)
else:
    m = re.search(rb"(?<!\x1b)\[([^\]\x1b]*)\]", data)
    out = m.group(1) if m else b"(no brackets)"
if sys.argv[1] == "failure":
    # On the terminal, blanks between words are left to cursor moves.
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b" ", data)
    m = re.search(rb'report +to +"[^"]*/([^"/]*)"', text)
    out = m.group(1) if m else b"(no name)"
    log = open("CATASTRO.TXT", "rb").read().splitlines()[-1]
    m = re.search(rb'report to "[^"]*/([^"/]*)"', log)
    out += b" log:" + (m.group(1) if m else b"(no name)")
sys.stdout.buffer.write(out)
PY
}

# run WHERE SETTINGS: runs what WHERE names with the locale SETTINGS; its
# bytes in $WORK/out.
run() {
  local where=$1 settings=$2 pty=() command=()
  # shellcheck disable=SC2206
  local vars=(PATH=/usr/bin:/bin LOCPATH=$LOCALES $settings)
  case "$where" in
    "report on the terminal") command=("$BIN/vtrel" LIST); pty=(TERM=xterm) ;;
    "report to a file"*) command=("$BIN/vtrel" LIST) ;;
    "screen on the terminal") command=("$BIN/screen_probe" glyphs); pty=(TERM=xterm) ;;
    "screen on a dumb terminal") command=("$BIN/screen_probe" glyphs); pty=(TERM=dumb) ;;
    "screen to a file") command=("$BIN/screen_probe" glyphs) ;;
    "failure on the terminal")
      command=(sh -c 'exec "$0" LIST 1<"$1"' "$BIN/vtrel" "$(unwritable "$settings")"); pty=(TERM=xterm) ;;
    "failure to a file") command=("$BIN/vtrel" LIST) ;;
  esac
  [[ "$where" == *VANTREL_REPORT=terminal* ]] && vars+=(VANTREL_REPORT=terminal)
  if [ ${#pty[@]} -gt 0 ]; then
    local env_options=()
    for v in "${vars[@]}" "${pty[@]}"; do env_options+=(--env "$v"); done
    (cd "$WORK/ids" && python3 "$HERE/pty_terminal.py" run --clean-env "${env_options[@]}" \
      --output "$WORK/out" -- "${command[@]}" >/dev/null)
  elif [[ "$where" == failure* ]]; then
    (cd "$WORK/ids" && env -i "${vars[@]}" "${command[@]}" <"$(unwritable "$settings")" 1<&0 2>"$WORK/out")
  elif [[ "$where" == screen* ]]; then
    (cd "$WORK/ids" && env -i "${vars[@]}" TERM=xterm "${command[@]}" >/dev/null 2>"$WORK/out")
  else
    (cd "$WORK/ids" && env -i "${vars[@]}" "${command[@]}" >"$WORK/out" 2>/dev/null)
  fi
}

# Settings, where, the bytes expected (a printf format: %Ns stands for N
# blanks), tab-separated. Reports: box, mallory, Marta, Eric in key order.
while IFS=$'\t' read -r settings where expected; do
  [ -z "$settings" ] && continue
  run "$where" "$settings"
  # shellcheck disable=SC2059
  check "$settings, $where" "$(printf "$expected" "" "" "" "")" "$(cd "$WORK/ids" && seen "${where%% *}" "$WORK/out")"
  # What is meant for a terminal: never a C1 byte in an 8-bit charset, only
  # ASCII in C.
  [[ "$where" == *terminal* ]] && case "$settings" in
    *ISO-8859-1* | *KOI8-R*)
      check "$settings, $where: no C1 byte" 0 "$(tr -cd '\200-\237' < "$WORK/out" | wc -c)" ;;
    *=C | *=POSIX | "LC_ALL=C "*)
      check "$settings, $where: ASCII only" 0 "$(tr -cd '\200-\377' < "$WORK/out" | wc -c)" ;;
  esac
done <<'CASES'
LANG=C.UTF-8	report on the terminal	box\xe2\x94\x80\xe2\x94\x82?%24s  US?R|mallory\xc2\xa22J%20s  USER|M\xc3\xa4rta%25s  USER|\xc3\x89ric%26s  USER
LANG=en_US.ISO-8859-1	report on the terminal	box???%24s  US?R|mallory\xa22J%20s  USER|M\xe4rta%25s  USER|\xc9ric%26s  USER
LANG=ru_RU.KOI8-R	report on the terminal	box???%24s  US?R|mallory?2J%20s  USER|M?rta%25s  USER|?ric%26s  USER
LANG=C	report on the terminal	box???%24s  US?R|mallory?2J%20s  USER|M?rta%25s  USER|?ric%26s  USER
LC_ALL=C LANG=C.UTF-8	report on the terminal	box???%24s  US?R|mallory?2J%20s  USER|M?rta%25s  USER|?ric%26s  USER
LANG=C.UTF-8	report to a file	box\xc4\xb3?%24s  US?R|mallory\x9b2J%20s  USER|M\x84rta%25s  USER|\x90ric%26s  USER
LANG=en_US.ISO-8859-1	report to a file	box\xc4\xb3?%24s  US?R|mallory\x9b2J%20s  USER|M\x84rta%25s  USER|\x90ric%26s  USER
LANG=en_US.ISO-8859-1	report to a file, VANTREL_REPORT=terminal	box???%24s  US?R|mallory\xa22J%20s  USER|M\xe4rta%25s  USER|\xc9ric%26s  USER
LANG=C.UTF-8	screen on the terminal	\xc3\x89\xc3\xa4\xc2\xa2\xe2\x94\x80\xe2\x94\x82\xe2\x94\x8c\xe2\x96\x88\xe2\x98\xba
LANG=en_US.ISO-8859-1	screen on the terminal	\xc9\xe4\xa2-|+#?
LANG=ru_RU.KOI8-R	screen on the terminal	???-|+#?
LANG=POSIX	screen on the terminal	???-|+#?
LANG=en_US.ISO-8859-1	screen on a dumb terminal	\xc9\xe4\xa2    ?
LANG=en_US.ISO-8859-1	screen to a file	\xc3\x89\xc3\xa4\xc2\xa2    \xe2\x98\xba
LANG=C.UTF-8	failure on the terminal	jos\xc3\xa9?.txt log:jos\xc3\xa9?.txt
LANG=en_US.ISO-8859-1	failure on the terminal	jos\xe9.txt log:jos\xe9.txt
LANG=C	failure on the terminal	jos????.txt log:jos????.txt
LANG=en_US.ISO-8859-1	failure to a file	jos\xc3\xa9.txt log:jos\xe9.txt
CASES

finish
