#!/usr/bin/env bash
# The screen as a person sees it: programs run in a real terminal (tmux), and
# the pane is read back with and without its colours. Every step waits for
# what the pane shows (or for the program's state), never for a guessed time,
# so that the test holds on a busy machine.
# Usage: terminal_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
VERSION=$(built_version "$BIN")
if ! command -v tmux >/dev/null; then
  echo "tmux is missing"; exit 1
fi
WORK=$(mktemp -d)
SOCKET=""
runs=0
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; sleep 0.2; rm -rf "$WORK" 2>/dev/null' EXIT
unset VANTREL_SCREEN

# start [COLUMNS ROWS]: a fresh pane (100 x 30 unless given) with a plain
# shell in WORK, the programs on its PATH, in a UTF-8 locale as the pane is.
start() {
  [ -n "$SOCKET" ] && tmux -L "$SOCKET" kill-server 2>/dev/null
  runs=$((runs + 1))
  SOCKET="vt-$$-$runs"
  tmux -L "$SOCKET" -f /dev/null new-session -d -x "${1:-100}" -y "${2:-30}" -c "$WORK" \
    "env -i PATH=$BIN:/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 PS1='$ ' HOME=$WORK bash --norc --noprofile"
  tmux -L "$SOCKET" set-option -g status off
  wait_for prompt_shown 5
}
prompt_shown() { plain | grep -q '^[$]'; }
# start_slow DELAY [--after-query HEX] [COLUMNS ROWS]: the same, the shell
# behind a slow link that hands it what the terminal sends (keys and
# answers) DELAY seconds late (and HEX at once after the first cursor query).
start_slow() {
  local delay=$1 extra=()
  shift
  if [ "${1:-}" = --after-query ]; then
    extra=(--after-query "$2")
    shift 2
  fi
  start "$@"
  tmux -L "$SOCKET" respawn-pane -k -c "$WORK" \
    "env -i PATH=$BIN:/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 PS1='$ ' HOME=$WORK \
     python3 $HERE/pty_terminal.py relay --delay $delay ${extra[*]} -- bash --norc --noprofile"
  send "clear; echo relay-ready"
  wait_text relay-ready
}
# send TEXT: types it and Enter.
send() { tmux -L "$SOCKET" send-keys -l "$1"; tmux -L "$SOCKET" send-keys Enter; }
# The program the pane's shell runs in the foreground (its only child).
program_pid() { pgrep -P "$(tmux -L "$SOCKET" display -p '#{pane_pid}')" | head -1; }
plain() { tmux -L "$SOCKET" capture-pane -p; }
coloured() { tmux -L "$SOCKET" capture-pane -p -e; }
# wait_text TEXT [SECONDS]: until the pane shows a line that starts with TEXT
# (60 s at most).
wait_text() {
  local deadline=$((SECONDS + ${2:-60}))
  until plain | grep -q "^$1"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "timed out waiting for a line that starts with: $1" >&2
      return 1
    fi
    sleep 0.05
  done
}
# The program waits for a key: the pane's terminal is in raw mode.
keys_awaited() { stty -a -F "$(tmux -L "$SOCKET" display -p '#{pane_tty}')" 2>/dev/null | grep -q -- '-isig'; }
# The pane shows the report waiting, whole and once, and no line of its text
# below it.
report_waits_whole() {
  local screen
  screen=$(plain | stamp_free)
  [ "$(grep -c '^       █▀▀▀▀' <<<"$screen")" = 1 ] && [[ "$screen" == *"$panel_waiting"* ]] &&
    ! grep -q '^<< Press any key' <<<"$screen"
}
report_waits_as_lines() { plain | grep -q '^<< Press any key to proceed >>'; }
stamp_free() { sed -e 's/ *$//' -E -e 's/[0-9]{2}-[A-Z]{3}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/DD-MON-YY HH:MM:SS/'; }
# The shell waits at its prompt: the pane's cursor stands right after "$ "
# (a capture drops the blank).
shell_waits() {
  local at line
  at=$(tmux -L "$SOCKET" display -p '#{cursor_x} #{cursor_y}')
  line=$(plain | sed -n "$((${at#* } + 1))p")
  [ "${at% *}" = 2 ] && [[ "$line" == '$' || "${line:0:2}" == '$ ' ]]
}
# type COMMAND: runs it and waits until the shell prints DONE after it, and
# its prompt.
type_line() {
  tmux -L "$SOCKET" send-keys -l "$1; echo DONE"
  tmux -L "$SOCKET" send-keys Enter
  wait_text DONE
  wait_for shell_waits 60
}
# The whole pane, its history too, as a person reads it: trailing blanks and
# empty last lines left out, the date and time stamp made constant.
seen() {
  tmux -L "$SOCKET" capture-pane -p -S - | sed -E -e 's/ +$//' \
    -e 's/[0-9]{2}-[A-Z]{3}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/DD-MON-YY HH:MM:SS/' |
    sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}
repeat() { local text=""; for _ in $(seq "$2"); do text+=$1; done; printf %s "$text"; }
# panel LINE...: the alarm panel as it reads, the stamp and up to four lines
# of text in it (the last of the window's five rows is the exit line).
panel() {
  local lines=("DD-MON-YY HH:MM:SS" "$@") r
  echo "       █$(repeat ▀ 65)█"
  echo "       █ █$(repeat ▀ 61)█ █"
  for r in 0 1 2 3 4; do printf '       █ █  %-59s█ █\n' "${lines[$r]:-}"; done
  echo "       █ █$(repeat ▄ 61)█ █"
  echo "       █$(repeat ▄ 65)█"
}
EXIT_LINE="Unexpected exit, no recovery method supplied..."
# after_panel: the rows between the panel and the cursor the report leaves
# on screen row 23 (the shadow's row and five more).
after_panel() { printf '\n\n\n\n\n\n'; }
usage_lines() { echo "Vantrel $VERSION"; "$BIN/vtrel" 2>/dev/null; }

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
check "usage header at the cursor" "Vantrel $VERSION" "$(sed -n 1p <<<"$screen" | sed 's/ *$//')"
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
wait_for keys_awaited 60
screen=$(plain)
check_contains "memory report waits for a key" "<< Press any key to proceed >>" "$screen"
check "still waiting" 0 "$(grep -c '^DONE' <<<"$screen")"
tmux -L "$SOCKET" send-keys x
wait_text DONE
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

# --- the operator's terminal as it is: full of text, short, resized, typed into ------------
# Each case starts a fresh pane of its size, has the shell print seq N (so the
# cursor stands on the bottom row) and runs the program; the whole pane with
# its history must then read exactly: the earlier text intact, the screen
# text right after it, and the shell going on below the last screen text.
"$BIN/rmutil" create "$WORK/empty/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase --replace
refusal() {
  echo 'Class "VERYLONGCLASSNAME12345678901234567890123..." is too long: at most 15'
  echo 'characters.'
}
empty_report() { printf 'List,\n'; panel "User account file is empty!" "" "" "$EXIT_LINE"; after_panel; }
# The panel's text as plain lines, below a panel that does not show whole.
empty_lines() { printf 'DD-MON-YY HH:MM:SS\nUser account file is empty!\n%s\n' "$EXIT_LINE"; }
# 16 rows lose the panel's top row, 12 rows its first five; 60 columns its right part.
empty_16_rows() { printf 'List,\n'; panel "User account file is empty!" "" "" "$EXIT_LINE" | tail -n +2; empty_lines; }
empty_12_rows() { printf 'List,\n'; panel "User account file is empty!" "" "" "$EXIT_LINE" | tail -n +6; empty_lines; }
empty_60_columns() {
  printf 'List,\n'
  panel "User account file is empty!" "" "" "$EXIT_LINE" | LC_ALL=C.UTF-8 sed -E -e 's/^(.{60}).*/\1/' -e 's/ +$//'
  empty_lines
}
while IFS='|' read -r name columns rows count command expected; do
  start "$columns" "$rows"
  type_line "$command"
  check "$name" "$(printf '$ %s; echo DONE\n' "$command"; seq "$count"; $expected; printf 'DONE\n$')" "$(seen)"
done <<'CASES'
40 rows, cursor on the bottom row: the usage text|100|40|60|seq 60; vtrel|usage_lines
40 rows, cursor on the bottom row: a class refused|100|40|60|seq 60; vtrel +1 VERYLONGCLASSNAME123456789012345678901234567890|refusal
40 rows, cursor on the bottom row: a fatal report|100|40|60|cd empty; seq 60; vtrel LIST|empty_report
24 rows: a fatal report|80|24|30|cd empty; seq 30; vtrel LIST|empty_report
20 rows: a fatal report|80|20|30|cd empty; seq 30; vtrel LIST|empty_report
16 rows: a fatal report, its text below the clipped panel|80|16|30|cd empty; seq 30; vtrel LIST|empty_16_rows
12 rows: a fatal report, its text below the clipped panel|80|12|30|cd empty; seq 30; vtrel LIST|empty_12_rows
60 columns: a fatal report, its text below the clipped panel|60|30|30|cd empty; seq 30; vtrel LIST|empty_60_columns
24 rows: the usage text|80|24|30|seq 30; vtrel|usage_lines
CASES

memory_report() {  # memory_report LAST: the out-of-memory panel, LAST on its last row
  printf 'Action=ADD, Amount=1,\n'
  panel "There is not enough memory to continue." "Please either reduce your memory requirements" \
    "or install more memory, and try again." "$1"
}
press_any_key="    << Press any key to proceed >>"

# A resize while the out-of-memory report waits for its key: the report is drawn
# again for the new size, and the shell goes on below it.
start 100 40
tmux -L "$SOCKET" send-keys -l "cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=\$?"
tmux -L "$SOCKET" send-keys Enter
wait_for keys_awaited 60
tmux -L "$SOCKET" resize-window -x 80 -y 24
resized_24=$(memory_report "$press_any_key"; after_panel)
wait_for '[ "$(plain | stamp_free | sed -n 7,23p)" = "$resized_24" ]' 60
check "resized to 24 rows while waiting: the report drawn for them" \
  "$resized_24" "$(plain | stamp_free | sed -n 7,23p)"
tmux -L "$SOCKET" send-keys x
wait_text DONE
check "resized: after the key, earlier text, report and shell in order" \
  "$(echo '$ cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=$?'; seq 60
     memory_report "$EXIT_LINE"; after_panel; printf 'DONE=90\n$')" "$(seen)"

# Shrunk below the panel's height and grown again while the report waits:
# the small pane gets the report's text as plain lines, the large one the
# whole report drawn anew.
panel_waiting=$(panel "There is not enough memory to continue." "Please either reduce your memory requirements" \
  "or install more memory, and try again." "$press_any_key")
start 80 25
send "cd empty; seq 30; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1"
wait_for keys_awaited 60
tmux -L "$SOCKET" resize-window -x 80 -y 10
wait_for report_waits_as_lines 60
check_contains "shrunk to 10 rows: the report's text below the clipped panel" \
  "$(printf 'There is not enough memory to continue.\nPlease either reduce your memory requirements\nor install more memory, and try again.\n<< Press any key to proceed >>')" \
  "$(plain | sed 's/ *$//')"
tmux -L "$SOCKET" resize-window -x 100 -y 40
wait_for '[[ "$(plain | stamp_free)" == *"$panel_waiting"* ]]' 60
check_contains "grown to 100 x 40: the whole report drawn again" "$panel_waiting" "$(plain | stamp_free)"
tmux -L "$SOCKET" send-keys x
wait_for shell_waits 60
check_contains "grown: after the key, the exit line in the panel" "█ █  $EXIT_LINE" "$(plain)"

# Width and height changes, one at a time and in bursts, while the report
# waits for its key or while it is drawn, on a pane that wraps its lines anew
# on a resize (tmux), with the shell's lines above: every one of those lines
# stays, on the pane or in its history, and the pane ends, back at 80 x 25,
# with the report whole, once.
begin_resized() {  # begin_resized: a pane of 80 x 25, the shell's lines, the report waiting
  start 80 25
  send "cd empty; seq 30; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=\$?"
}
resized_report() {  # resized_report NAME: the checks once the resizes are over
  tmux -L "$SOCKET" resize-window -x 80 -y 25
  wait_for report_waits_whole 30
  local screen
  screen=$(plain | stamp_free)
  check "$1: one report on the pane" 1 "$(grep -c '^       █▀▀▀▀' <<<"$screen")"
  check_contains "$1: the report whole" "$panel_waiting" "$screen"
  check "$1: the shell's lines above kept, each once, in order" "$(seq 30)" "$(seen | grep -x '[0-9]*')"
  check "$1: the command and the summary kept, once" 2 \
    "$(seen | grep -c '^\$ cd empty; seq 30; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=\$?$\|^Action=ADD, Amount=1,$')"
  tmux -L "$SOCKET" send-keys x
  wait_for "plain | grep -q '^DONE=90'" 30
  check_contains "$1: the key ends the report" "█ █  $EXIT_LINE" "$(plain)"
}
begin_resized
wait_for keys_awaited 30
for _ in 1 2 3; do
  tmux -L "$SOCKET" resize-window -x 60 -y 25
  wait_for report_waits_as_lines 30
  tmux -L "$SOCKET" resize-window -x 80 -y 25
  wait_for report_waits_whole 30
done
resized_report "narrowed to 60 columns and back, three times"
begin_resized
wait_for keys_awaited 30
tmux -L "$SOCKET" resize-window -x 80 -y 12
wait_for report_waits_as_lines 30
resized_report "lowered to 12 rows and back"
begin_resized
wait_for keys_awaited 30
for _ in $(seq 60); do
  tmux -L "$SOCKET" resize-window -x 30 -y 10
  tmux -L "$SOCKET" resize-window -x 80 -y 25
done
resized_report "a burst of 60 rounds of 30 x 10 and 80 x 25"
start 80 25
(for _ in $(seq 40); do
   tmux -L "$SOCKET" resize-window -x 50 -y 15
   tmux -L "$SOCKET" resize-window -x 80 -y 25
 done) &
burst=$!
send "cd empty; seq 30; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=\$?"
wait "$burst"
resized_report "a burst while the report opens"

# Stopped during the key wait (a stop from another terminal, or one that
# cannot be caught) and brought back with fg: the terminal is the shell's
# meanwhile; then the report is drawn again below the shell's lines and waits
# for a key in raw mode.
stopped_report() {  # stopped_report HOW: the pane after stop, shell, fg, key
  printf '$ cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1\n'; seq 60
  printf 'Action=ADD, Amount=1,\n%s\n\n[1]+  Stopped%s VANTREL_HEAP_FAIL_AFTER=0 vtrel +1\n' \
    "$panel_waiting" "$1"
  printf '$ echo shell-here; echo DONE\nshell-here\nDONE\n$ fg\nVANTREL_HEAP_FAIL_AFTER=0 vtrel +1\n'
  memory_report "$EXIT_LINE" | tail -n +2; after_panel; printf '$'
}
for how in TSTP STOP; do
  start 100 40
  send "cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1"
  wait_text "       █ █      << Press any key"
  kill "-$how" "$(program_pid)"
  wait_text '\[1\]+  Stopped'
  if [ "$how" = TSTP ]; then
    check "SIGTSTP: the cursor shown while stopped" 1 "$(tmux -L "$SOCKET" display -p '#{cursor_flag}')"
    check "SIGTSTP: the shell's lines in normal colours" 0 \
      "$(coloured | grep 'Stopped' | sed -E $'s/\e\\[(39|49|0)?m//g' | grep -c $'\e')"
  fi
  type_line "echo shell-here"
  send fg
  wait_for keys_awaited 60
  tmux -L "$SOCKET" send-keys x
  wait_text "       █ █  $EXIT_LINE"
  wait_for shell_waits 60
  if [ "$how" = TSTP ]; then
    check "SIGTSTP, fg, a key: the report drawn again below the shell's lines, the key taken" \
      "$(stopped_report "                ")" "$(seen)"
  else
    # The stop is not seen: the shell writes over the report (its lines keep
    # what they did not cover), which is drawn again below them.
    check "SIGSTOP, fg, a key: the report drawn again below the shell's lines, the key taken" \
      "$(memory_report "$EXIT_LINE" | tail -n +2; after_panel; printf '$')" "$(seen | tail -n 16)"
    check "SIGSTOP, fg: the shell's job line right above it" 1 \
      "$(seen | tail -n 17 | head -1 | grep -c '^VANTREL_HEAP_FAIL_AFTER=0 vtrel +1')"
  fi
  type_line "echo typed-back"
  check_contains "stopped with $how: the terminal echoes again afterwards" "typed-back" "$(plain)"
done

# Stopped during the key wait, continued in the background (kill -CONT, or
# the shell's bg), with a command typed at the prompt or not, then fg: the
# wait, which needs its terminal, stops again until it is brought back, then
# takes its mode again and draws the report anew; one key ends it.
program_state() { ps -o stat= -p "$1" | cut -c1; }
# stopped_again PID: until the program, continued, has stopped again (10 s at most).
stopped_again() {
  wait_for "[ \"\$(program_state $1)\" = T ]" 60
}
while read -r how continue typed; do
  name="SIG$how, $([ "$continue" = kill ] && echo 'kill -CONT' || echo bg)$([ "$typed" = yes ] && echo ', a command'), fg"
  start 100 40
  send "cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1"
  wait_text "       █ █      << Press any key"
  pid=$(program_pid)
  kill "-$how" "$pid"
  wait_text '\[1\]+  Stopped'
  if [ "$continue" = kill ]; then
    kill -CONT "$pid"
  else
    send bg
    wait_text '\[1\]+ VANTREL_HEAP_FAIL_AFTER=0 vtrel +1 &'
  fi
  stopped_again "$pid"
  [ "$typed" = yes ] && type_line "echo shell-here"
  send fg
  wait_for keys_awaited 60
  tmux -L "$SOCKET" send-keys x
  wait_text "       █ █  $EXIT_LINE"
  wait_for shell_waits 60
  # The shell's lines go where the cursor rests, over the report when the
  # stop was not seen; the report is drawn again below them.
  check "$name, a key: the report drawn again, the key taken" \
    "$(memory_report "$EXIT_LINE" | tail -n +2; after_panel; printf '$')" "$(seen | tail -n 16)"
  check "$name: the shell's job line right above it" 1 \
    "$(seen | tail -n 17 | head -1 | grep -c '^VANTREL_HEAP_FAIL_AFTER=0 vtrel +1')"
  type_line "echo typed-back"
  check_contains "$name: the terminal echoes again afterwards" "typed-back" "$(plain)"
done <<'ORDERS'
STOP kill no
TSTP kill no
STOP kill yes
TSTP bg yes
ORDERS

# Ctrl-Z pressed while the program waits for the terminal's answer, over a
# slow link (the relay hands the program Ctrl-Z right after its question,
# the answer a second later): the answer is taken in before the stop, never
# the shell's input. A command typed after it comes through the link after
# anything the answer could have left, so its line shows what the shell got.
start_slow 1.0 --after-query 1a 100 40
send "cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1"
wait_text '\[1\]+  Stopped'
send "echo after-stop"
wait_text after-stop
check "Ctrl-Z during the cursor query: a clean prompt" 1 "$(plain | grep -c '^\$ echo after-stop$')"
send fg
wait_for keys_awaited 60
tmux -L "$SOCKET" send-keys x
wait_text "       █ █  $EXIT_LINE"
send "echo shell-goes-on"
wait_text shell-goes-on
check "Ctrl-Z during the cursor query, fg, a key: the shell goes on" 1 "$(plain | grep -c '^shell-goes-on$')"

# Ctrl-Z before the key wait begins, then bg: the report is drawn in the
# background, and its wait stops until fg brings it back.
start_slow 1.0 --after-query 1a 100 40
send "cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1"
wait_text '\[1\]+  Stopped'
pid=$(pgrep -P "$(program_pid)")  # the relay's child is the shell, the shell's vtrel
send bg
wait_text "       █ █      << Press any key"
stopped_again "$pid"
send fg
wait_for keys_awaited 60
tmux -L "$SOCKET" send-keys x
wait_text "       █ █  $EXIT_LINE"
wait_for shell_waits 60
check_contains "Ctrl-Z, bg, fg: the wait begun in the background waits for fg, then takes the key" \
  "$(memory_report "$EXIT_LINE" | tail -n +2; after_panel; printf '$')" "$(seen)"

# A slow link: the terminal's answer comes 0.8 s after the question, and is
# taken in, not left for the shell; the screen goes where the cursor was. A
# command typed after it comes through the link after the answer.
start_slow 0.8 100 40
send "seq 60; vtrel; echo DONE"
wait_text DONE
send "echo next"
wait_text next
wait_for shell_waits 60
check "answers 0.8 s late: the usage text in its place, then a clean prompt" \
  "$(echo relay-ready; echo '$ seq 60; vtrel; echo DONE'; seq 60; usage_lines; printf 'DONE\n$ echo next\nnext\n$')" "$(seen)"

# Keys typed while the program starts stay input: a command typed ahead runs
# after it, a key typed ahead of the memory report's wait ends the wait.
start 100 40
tmux -L "$SOCKET" send-keys -l $'seq 60; vtrel; echo DONE=$?\recho typed-ahead\r'
wait_text typed-ahead
wait_for shell_waits 60
check "a command typed while the usage text shows runs afterwards" \
  "$(echo '$ seq 60; vtrel; echo DONE=$?'; seq 60; usage_lines; printf 'DONE=1\n$ echo typed-ahead\ntyped-ahead\n$')" "$(seen)"
start 100 40
tmux -L "$SOCKET" send-keys -l $'cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=$?\rxecho typed-ahead\r'
wait_text typed-ahead
wait_for shell_waits 60
check "a key typed ahead ends the memory report's wait, the rest goes to the shell" \
  "$(echo '$ cd empty; seq 60; VANTREL_HEAP_FAIL_AFTER=0 vtrel +1; echo DONE=$?'; seq 60
     memory_report "$EXIT_LINE"; after_panel; printf 'DONE=90\n$ echo typed-ahead\ntyped-ahead\n$')" "$(seen)"

# kb_hit sees a key typed ahead and takes nothing: the key is read after it,
# and what follows goes to the shell.
start 100 30
tmux -L "$SOCKET" send-keys -l $'screen_probe keys; echo DONE\rxecho rest\r'
wait_text rest
wait_for shell_waits 60
check "kb_hit sees a key typed ahead, takes nothing, the rest reaches the shell" \
  "$(printf '$ screen_probe keys; echo DONE\nhit=1 hit=1 key=x\nDONE\n$ echo rest\nrest\n$')" "$(seen)"

# --- real memory limits: the reports with no memory to spare ---------------------------------
if [ -z "${VANTREL_NO_MEMORY_LIMITS:-}" ]; then
  mkdir -p "$WORK/limit"
  "$BIN/rmutil" create "$WORK/limit/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase
  "$BIN/mkaccounts" --count 300 --seed 5 > "$WORK/limit/accounts.seq"
  "$BIN/rmutil" load "$WORK/limit/bbsusr.dat" "$WORK/limit/accounts.seq"
  kib=$(memory_limit "$WORK/limit" +1)
  check "a limit under which vtrel runs out of memory" 1 "$([ -n "$kib" ] && echo 1)"
  rm -f "$WORK/limit/CATASTRO.TXT"
  start 100 40
  tmux -L "$SOCKET" send-keys -l "cd limit; seq 60; prlimit --as=$((${kib:-0} * 1024)) vtrel +1; echo DONE=\$?"
  tmux -L "$SOCKET" send-keys Enter
  wait_text "       █ █      << Press any key"
  tmux -L "$SOCKET" send-keys x
  wait_text DONE
  check "address space used up: the out-of-memory report on the terminal" \
    "$(echo "\$ cd limit; seq 60; prlimit --as=$((${kib:-0} * 1024)) vtrel +1; echo DONE=\$?"; seq 60
       memory_report "$EXIT_LINE"; after_panel; printf 'DONE=90\n$')" "$(seen)"
  check_contains "address space used up: the log line" " There is not enough memory to continue." \
    "$(cat "$WORK/limit/CATASTRO.TXT" 2>/dev/null)"

  # The probe takes every byte it may have before it reports.
  rm -f "$WORK/CATASTRO.TXT"
  start 100 40
  type_line "seq 60; screen_probe fatal"
  check "no free memory at all: a fatal report on the terminal" \
    "$(echo '$ seq 60; screen_probe fatal; echo DONE'; seq 60
       panel "No memory left: report 4464" "" "" "$EXIT_LINE"; after_panel; printf 'DONE\n$')" "$(seen)"
  check_contains "no free memory at all: the log line" " No memory left: report 4464" "$(cat "$WORK/CATASTRO.TXT")"
  while IFS='|' read -r name what lines; do
    rm -f "$WORK/CATASTRO.TXT"
    (cd "$WORK" && VANTREL_SCREEN=plain "$BIN/screen_probe" "$what" >/dev/null 2>"$WORK/probe.err" </dev/null)
    status=$?
    check "$name: exit 90" 90 "$status"
    check "$name: plain lines" "$(printf "$lines")" "$(sed -E 's/^[0-9]{2}-[A-Z]{3}-[0-9]{2} [0-9:]{8}$/STAMP/' "$WORK/probe.err")"
    check "$name: one log line" 1 "$(wc -l < "$WORK/CATASTRO.TXT")"
  done <<'CASES'
no free memory, plain: a fatal report|fatal|STAMP\nNo memory left: report 4464\nUnexpected exit, no recovery method supplied...
no free memory, plain: the out-of-memory report|memory|STAMP\nThere is not enough memory to continue.\nPlease either reduce your memory requirements\nor install more memory, and try again.\n<< Press any key to proceed >>\nUnexpected exit, no recovery method supplied...
CASES
fi

# --- standard error not a terminal: plain lines -------------------------------------------
(cd "$WORK/empty" && "$BIN/vtrel" LIST >/dev/null 2>"$WORK/plain.txt")
plain_lines=$(cat "$WORK/plain.txt")
check "plain lines" "$(date +%d-%b-%y | tr a-z A-Z) 
User account file is empty!
Unexpected exit, no recovery method supplied..." "$(sed -E 's/ [0-9]{2}:[0-9]{2}:[0-9]{2}$/ /' <<<"$plain_lines")"
"$BIN/vtrel" >/dev/null 2>"$WORK/usage.txt"
check "plain usage header" "Vantrel $VERSION" "$(cat "$WORK/usage.txt")"

finish
