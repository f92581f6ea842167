#!/usr/bin/env bash
# The screen as a person sees it: programs run in a real terminal (tmux), and
# the pane is read back with and without its colours.
# Usage: terminal_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
if ! command -v tmux >/dev/null; then
  echo "tmux is missing"; exit 1
fi
WORK=$(mktemp -d)
SOCKET=""
runs=0
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; sleep 0.2; rm -rf "$WORK" 2>/dev/null' EXIT
unset VANTREL_SCREEN

# start: a fresh 100 x 30 pane with a plain shell in WORK.
start() {
  [ -n "$SOCKET" ] && tmux -L "$SOCKET" kill-server 2>/dev/null
  runs=$((runs + 1))
  SOCKET="vt-$$-$runs"
  tmux -L "$SOCKET" -f /dev/null new-session -d -x 100 -y 30 -c "$WORK" \
    "env -i PATH=/usr/bin:/bin TERM=xterm-256color PS1='$ ' HOME=$WORK bash --norc --noprofile"
  tmux -L "$SOCKET" set-option -g status off
  sleep 0.3
}
# type COMMAND: runs it and waits until the shell prints DONE after it.
type_line() {
  tmux -L "$SOCKET" send-keys -l "$1; echo DONE"
  tmux -L "$SOCKET" send-keys Enter
  for _ in $(seq 100); do
    sleep 0.1
    plain | grep -q '^DONE' && return
  done
}
plain() { tmux -L "$SOCKET" capture-pane -p; }
coloured() { tmux -L "$SOCKET" capture-pane -p -e; }

# --- text at the cursor, then standard output -----------------------------------
start
type_line "clear; echo before-line; $BIN/screen_probe"
screen=$(plain)
check "earlier text stays" "before-line" "$(sed -n 1p <<<"$screen")"
check "screen text on the cursor's line" "Screen text █▓▄" "$(sed -n 2p <<<"$screen" | sed 's/ *$//')"
check "standard output continues after it" "stdout follows" "$(sed -n 3p <<<"$screen")"
check "then the shell" "DONE" "$(sed -n 4p <<<"$screen")"
check "no stray escape codes" "" "$(grep -c $'\e\|\[0;' <<<"$screen" | grep -v '^0$')"
line=$(coloured | sed -n 2p)
check_contains "yellow on blue" $'\e[93m\e[44m'"Screen text" "$line"
check "normal colours afterwards" "DONE" "$(coloured | sed -n 4p)"
check "cursor visible afterwards" 1 "$(tmux -L "$SOCKET" display -p '#{cursor_flag}')"

# --- a scroll of the whole screen scrolls the terminal ---------------------------------
start
type_line "clear; echo first-line; $BIN/screen_probe scroll"
screen=$(plain)
check_contains "scrolled lines in order" "screen line 29
screen line 30
DONE" "$screen"
check "no line drawn twice" 1 "$(grep -c '^screen line 30$' <<<"$screen")"
check "the terminal scrolled: earlier text moved off the top" 0 "$(grep -c '^first-line' <<<"$screen")"
"$BIN/screen_probe" scroll 2>"$WORK/plain-scroll.txt" >/dev/null
check "plain lines of a scrolling screen, each once" "$(printf 'Screen text\n'; seq -f 'screen line %g' 1 30)" \
  "$(cat "$WORK/plain-scroll.txt")"

# --- the usage header ---------------------------------------------------------------
start
type_line "clear; $BIN/vtrel"
screen=$(plain)
check "usage header at the cursor" "Vantrel 1.20" "$(sed -n 1p <<<"$screen" | sed 's/ *$//')"
check "usage text follows on standard output" "Usage:  VTREL {+|-|=}### [!]CLASS LIST" "$(sed -n 3p <<<"$screen")"

# --- a fatal stop shows the alarm panel ------------------------------------------------
mkdir -p "$WORK/empty"
"$BIN/rmutil" create "$WORK/empty/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase
start
type_line "clear; cd empty; $BIN/vtrel LIST"
screen=$(plain)
panel_top=$(grep -n '█▀▀▀▀' <<<"$screen" | head -1 | cut -d: -f1)
check "panel frame drawn" 1 "$([ -n "$panel_top" ] && echo 1)"
row() { sed -n "$((panel_top + $1))p" <<<"$screen"; }
check "panel left edge at column 7" 1 "$(row 0 | grep -c '^       █▀▀▀▀')"
check_contains "stamp on the panel's third row" "$(date +%d-)" "$(row 2)"
check_contains "message below the stamp" "User account file is empty!" "$(row 3)"
check_contains "exit line on the panel's seventh row" "Unexpected exit, no recovery method supplied..." "$(row 6)"
check_contains "bottom frame" "▄▄▄▄" "$(row 8)"
check "summary line kept above" "List," "$(sed -n 1p <<<"$screen" | sed 's/ *$//')"
coloured_screen=$(coloured)
check_contains "yellow inner frame on red" $'\e[93m\e[41m█▀▀▀' "$coloured_screen"
check_contains "bright white text" $'\e[97m  User account file is empty!' "$coloured_screen"
check_contains "blinking yellow on magenta outer frame" $'\e[5m\e[93m\e[45m█▀▀▀' "$coloured_screen"
check "cursor visible after the report" 1 "$(tmux -L "$SOCKET" display -p '#{cursor_flag}')"
check "shell goes on at row 23 of the screen" "DONE" "$(sed -n "$((panel_top + 15))p" <<<"$screen")"

# --- a fatal report from a background job neither stops it nor hangs ----------------------
start
type_line "clear; cd empty; set -m; VANTREL_HEAP_FAIL_AFTER=0 $BIN/vtrel +1 & wait \$!; echo status=\$?"
screen=$(plain)
check_contains "background job ended with 90" "status=90" "$screen"
check "background job never stopped" 0 "$(grep -c 'Stopped' <<<"$screen")"

# --- exhausted memory: the report waits for a key in raw mode ----------------------------
start
tmux -L "$SOCKET" send-keys -l "clear; cd empty; VANTREL_HEAP_FAIL_AFTER=0 $BIN/vtrel +1; echo DONE"
tmux -L "$SOCKET" send-keys Enter
for _ in $(seq 50); do sleep 0.1; plain | grep -q 'Press any key' && break; done
screen=$(plain)
check_contains "memory report waits for a key" "<< Press any key to proceed >>" "$screen"
check "still waiting" 0 "$(grep -c '^DONE' <<<"$screen")"
tmux -L "$SOCKET" send-keys x
for _ in $(seq 50); do sleep 0.1; plain | grep -q '^DONE' && break; done
screen=$(plain)
check_contains "after the key, the exit line" "Unexpected exit, no recovery method supplied..." "$screen"
check "the key was taken by the report, not the shell" 0 "$(grep -c '^x' <<<"$screen")"
type_line "echo typed-back"
check_contains "the terminal echoes again" "typed-back" "$(plain)"

# --- the panel's shadow on a painted screen ---------------------------------------------
start
type_line "clear; $BIN/screen_probe panel"
coloured_screen=$(coloured)
shadow_row=$(sed -n 18p <<<"$coloured_screen")   # screen row 17, below the panel
check_contains "screen painted blue" $'\e[97m\e[44m' "$coloured_screen"
check "bottom shadow: dim on black from column 9" 1 \
  "$([[ "$shadow_row" == "         "$'\e[37m\e[40m'* ]] && echo 1)"
right_shadow=$(sed -n 12p <<<"$coloured_screen")  # screen row 11
check_contains "right shadow: two columns beside the frame" $'█\e[0m\e[37m\e[40m  \e[97m\e[44m' "$right_shadow"
check_contains "panel text" "Panel over a blue screen" "$(plain)"

# --- standard error not a terminal: plain lines -------------------------------------------
(cd "$WORK/empty" && "$BIN/vtrel" LIST >/dev/null 2>"$WORK/plain.txt")
plain_lines=$(cat "$WORK/plain.txt")
check "plain lines" "$(date +%d-%b-%y | tr a-z A-Z) 
User account file is empty!
Unexpected exit, no recovery method supplied..." "$(sed -E 's/ [0-9]{2}:[0-9]{2}:[0-9]{2}$/ /' <<<"$plain_lines")"
"$BIN/vtrel" >/dev/null 2>"$WORK/usage.txt"
check "plain usage header" "Vantrel 1.20" "$(cat "$WORK/usage.txt")"

finish
