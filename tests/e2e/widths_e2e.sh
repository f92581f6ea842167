#!/usr/bin/env bash
# The screen and the report in locales whose charsets have wide characters
# (EUC-JP, GB18030, Big5, made with localedef), where even lines, blocks
# and letters such as alpha or e acute take two columns: vtrel on a real
# pseudo-terminal (pty_terminal.py), its bytes drawn on a model of a
# terminal of that locale, each character as wide as the C library says.
# The panel keeps its frame in 74 columns, a file name in its message keeps
# the panel's right edge, and the report's class column stands at column 32
# whatever the ids hold. Skipped where the locales cannot be made.
# Usage: widths_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
SHORT=$(mktemp -d /tmp/vt.XXXXXX)  # a short folder: a file's whole name shows in the panel
trap 'rm -rf "$WORK" "$SHORT"' EXIT
export LC_ALL=C  # this script compares bytes

export LOCPATH=$WORK/locale
mkdir -p "$LOCPATH" "$WORK/missing" "$WORK/ids"
LOCALES="ja_JP.EUC-JP:euc_jp zh_CN.GB18030:gb18030 zh_TW.BIG5:big5"
for entry in $LOCALES; do
  locale=${entry%%:*}
  localedef -i "${locale%%.*}" -f "${locale#*.}" "$LOCPATH/$locale" 2>/dev/null ||
    skip "localedef cannot build $locale (the locales package is missing)"
done

# Ids in code page 437: 26 alphas (E0h), C cedilla, e acute and sharp s
# (80h, 82h, E1h), a line and a block (C4h, DBh).
"$BIN/rmutil" create "$WORK/ids/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase >/dev/null
{
  printf '%s\tUSER\t1\n' "$(printf '\xe0%.0s' $(seq 26))"
  printf 'Fran\x80ois\x82\xe1\tUSER\t2\n'
  printf 'box\xc4\xdb\tUSER\t3\n'
} | "$BIN/mkaccounts" - > "$WORK/ids/accounts.seq"
"$BIN/rmutil" load "$WORK/ids/bbsusr.dat" "$WORK/ids/accounts.seq" >/dev/null

# on_pty LOCALE CODEC DIR COMMAND...: runs it in DIR on a terminal of 80 x 25
# whose cursor stands on row 2; the screen model's text in WORK/screen.
on_pty() {
  local locale=$1 codec=$2 dir=$3
  shift 3
  (cd "$dir" && python3 "$HERE/pty_terminal.py" run --clean-env --env TERM=xterm --env "LANG=$locale" \
    --env "LOCPATH=$LOCPATH" --rows 25 --cursor "2;1" --charset "$codec" --widths "$locale" \
    --screen "$WORK/screen" -- "$@" >/dev/null)
}
# The panel's rows on the model (they start with 7 blanks and the frame):
# their number, and those not 74 columns wide or holding a wide character.
panel_rows() { grep -c '^       [^ ]' "$WORK/screen"; }
crooked_rows() {
  python3 - "$WORK/screen" <<'PY'
import sys
rows = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8") if l.startswith("       ") and l[7:8] != " "]
print(sum(1 for r in rows if len(r) != 74 or "\u2060" in r))
PY
}
# The column (from 0) at which USER stands on each report line of the model.
class_columns() {
  python3 - "$WORK/screen" <<'PY'
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    if "USER" in line:
        print(line.index("USER"), end=" ")
PY
}
for entry in $LOCALES; do
  locale=${entry%%:*} codec=${entry#*:}
  on_pty "$locale" "$codec" "$WORK/missing" "$BIN/vtrel" LIST
  check "$locale: a fatal report's panel in nine rows" 9 "$(panel_rows)"
  check "$locale: every row of it 74 columns of one-column characters" 0 "$(crooked_rows)"
  check "$locale: the message in it" 1 "$(grep -c '^       # #  BTRIEVE OPEN ERROR 12 ON FILE "bbsusr.dat"  ' "$WORK/screen")"
  name=$(printf 'jos\xce\xb1.txt' | iconv -f UTF-8 -t "${locale#*.}")
  : > "$SHORT/$name"
  on_pty "$locale" "$codec" "$WORK/ids" sh -c 'exec "$0" LIST 1<"$1"' "$BIN/vtrel" "$SHORT/$name"
  check "$locale: a report that cannot be written: its panel's rows 74 columns" 0 "$(crooked_rows)"
  check "$locale: the file named, its wide alpha as one column" 1 "$(grep -c 'jos?\.txt' "$WORK/screen")"
  on_pty "$locale" "$codec" "$WORK/ids" "$BIN/vtrel" LIST
  check "$locale: the report's class column at 32 on every line" "32 32 32 " "$(class_columns)"
done
check "EUC-JP: an id of 26 alphas cut to the 15 that fit 30 columns" 1 \
  "$(on_pty ja_JP.EUC-JP euc_jp "$WORK/ids" "$BIN/vtrel" LIST
     grep -c "^$(printf '\xce\xb1\xe2\x81\xa0%.0s' $(seq 15))  USER" "$WORK/screen")"

finish
