#!/usr/bin/env bash
# What an operator sees, cell by cell: the usage header and the fatal report
# of a folder without its account file, drawn in a real terminal (tmux) in
# UTF-8, Latin-1 (through luit, as a Latin-1 terminal shows it) and C, on
# panes of 80 x 25, 80 x 17 and 100 x 40, each compared with its picture kept
# in tests/e2e/pictures: the pane's final cells with their colours, as
# `tmux capture-pane -p -e` gives them, the date and time stamp and the
# version made constant. Any change to what an operator sees shows up as a
# difference; `pictures_e2e.sh BIN_DIR --update` writes the pictures anew.
# Usage: pictures_e2e.sh BIN_DIR [--update]
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
UPDATE=${2:-}
PICTURES=$HERE/pictures
VERSION=$(built_version "$BIN")
ESC=$'\e'
command -v tmux >/dev/null || skip "tmux is missing"
command -v luit >/dev/null || skip "luit is missing (x11-utils)"
WORK=$(mktemp -d)
SOCKET=""
runs=0
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; rm -rf "$WORK"' EXIT
unset VANTREL_SCREEN NO_COLOR
mkdir -p "$WORK/missing" "$WORK/locale"
localedef -i en_US -f ISO-8859-1 "$WORK/locale/en_US.ISO-8859-1" 2>/dev/null ||
  skip "localedef cannot build en_US.ISO-8859-1 (the locales package is missing)"

# picture WHAT CHARSET COLUMNS ROWS: the pane after vtrel (WHAT: usage, no
# argument; missing: LIST in a folder without bbsusr.dat) below a line of
# the shell, the pane's own text in UTF-8 and the program's in CHARSET.
picture() {
  local args="" dir=$WORK locale=C.UTF-8 through=""
  [ "$1" = missing ] && args=" LIST" dir=$WORK/missing
  [ "$2" = latin1 ] && locale=en_US.ISO-8859-1 through="luit -encoding ISO8859-1 --"
  [ "$2" = c ] && locale=C
  cat > "$WORK/run.sh" <<RUN
export PATH=$BIN:/usr/bin:/bin TERM=xterm-256color HOME=$WORK LOCPATH=$WORK/locale LANG=$locale
$through sh -c 'printf "\$ vtrel$args\n"; cd "$dir"; vtrel$args; printf "\$ \n"; exec sleep 600'
RUN
  [ -n "$SOCKET" ] && tmux -L "$SOCKET" kill-server 2>/dev/null
  runs=$((runs + 1))
  SOCKET=vt-pictures-$$-$runs
  tmux -L "$SOCKET" -f /dev/null new-session -d -x "$3" -y "$4" "env -i LANG=C.UTF-8 sh $WORK/run.sh"
  tmux -L "$SOCKET" set-option -g status off
  wait_for "tmux -L '$SOCKET' capture-pane -p | grep -q '^[\$] *\$'" 30
  tmux -L "$SOCKET" capture-pane -p -e | sed -E \
    -e 's/[0-9]{2}-[A-Z]{3}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/DD-MON-YY HH:MM:SS/' \
    -e "s/(Vantrel($ESC\[[0-9;]*m)* ($ESC\[[0-9;]*m)*)${VERSION//./\\.}/\1@VERSION@/"
}

for what in usage missing; do
  for charset in utf8 latin1 c; do
    for size in 80x25 80x17 100x40; do
      name=$what-$charset-$size
      picture "$what" "$charset" "${size%x*}" "${size#*x}" > "$WORK/$name.txt"
      if [ "$UPDATE" = --update ]; then
        cp "$WORK/$name.txt" "$PICTURES/$name.txt"
      elif ! diff -u "$PICTURES/$name.txt" "$WORK/$name.txt" > "$WORK/diff"; then
        cat -v "$WORK/diff" | head -40
      fi
      check "$name: the picture kept" "" "$(diff "$PICTURES/$name.txt" "$WORK/$name.txt" 2>&1)"
    done
  done
done

finish
