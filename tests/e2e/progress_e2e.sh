#!/usr/bin/env bash
# The progress meter of rmutil load, save and check in a real terminal (tmux):
# it shows on a load of 200,000 records, a long save and a slow check, is gone
# when the work ends (also before the message of a failed load), and never
# reaches standard error when that is not a terminal.
# Usage: progress_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
if ! command -v tmux >/dev/null; then
  echo "tmux is missing"; exit 1
fi
WORK=$(mktemp -d)
SOCKET="vt-progress-$$"
trap 'tmux -L "$SOCKET" kill-server 2>/dev/null; sleep 0.2; rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil
ln -s "$R" rmutil  # short command lines in the pane, wherever the build lies

new_file() {
  rm -f "$1" "$1"-wal "$1"-shm
  "$R" create "$1" --record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase
}
"$BIN/mkaccounts" --count 200000 > many.seq
# A thousand accounts, a pause, then the first account again, so that a load
# of it fails after its meter has shown.
"$BIN/mkaccounts" --count 1000 | head -c -1 > first.seq
"$BIN/mkaccounts" --count 1 | head -c -1 > duplicate.seq

# A 100 x 30 pane with a plain shell; everything the terminal receives is
# kept in raw.log.
tmux -L "$SOCKET" -f /dev/null new-session -d -x 100 -y 30 -c "$WORK" \
  "env -i PATH=/usr/bin:/bin TERM=xterm-256color PS1='$ ' HOME=$WORK bash --norc --noprofile"
tmux -L "$SOCKET" set-option -g status off
sleep 0.3
plain() { tmux -L "$SOCKET" capture-pane -p; }
# run COMMAND: clears the pane and the log, runs the command, waits for the
# shell's DONE after it; sets screen (the pane at the end) and raw (the bytes).
run() {
  tmux -L "$SOCKET" send-keys -l "clear"
  tmux -L "$SOCKET" send-keys Enter
  sleep 0.3
  tmux -L "$SOCKET" pipe-pane
  : > raw.log
  tmux -L "$SOCKET" pipe-pane -o "cat >> $WORK/raw.log"
  tmux -L "$SOCKET" send-keys -l "$1; echo DONE"
  tmux -L "$SOCKET" send-keys Enter
  for _ in $(seq 600); do
    sleep 0.1
    plain | grep -q '^DONE' && break
  done
  sleep 0.2
  screen=$(plain)
  raw=$(tr '\r' '\n' < raw.log)
}
# after_command: the pane's line below the typed command.
after_command() { sed -n '/echo DONE$/{n;p;q}' <<<"$screen"; }

# --- load: slowed down as on a slow disk (each write waits 20 us), so that it lasts
# over a second however fast this machine is -----------------------------------------
new_file f.dat
if strace -o /dev/null true 2>/dev/null; then
  run "ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_enter=20 ./rmutil load f.dat many.seq"
else
  run "./rmutil load f.dat many.seq"  # lasts over a second on a slow machine only
fi
check_contains "load: the meter was drawn" "rmutil load: " "$raw"
check_contains "load: with the rate" " records/s" "$raw"
check_contains "load: and the time left" " left" "$raw"
check "load: one line, rewritten in place (no line end between its drawings)" 1 \
  "$(grep -ac 'records/s' raw.log)"
check "load: drawn more than once" yes "$([ "$(grep -o 'rmutil load: ' <<<"$raw" | wc -l)" -gt 1 ] && echo yes)"
check "load: gone at the end, the shell goes on at its line" "DONE" "$(after_command)"
check "load: nothing of it left on the screen" 0 "$(grep -c 'records' <<<"$screen")"
check "load: every record loaded" "records      200000" "$("$R" stat f.dat | grep '^records')"

# --- save: to a reader that takes its time, so the save lasts over a second ---------
run "./rmutil save f.dat - --key 1 | (sleep 2; cat > saved.seq)"
check_contains "save: the meter was drawn, with the time left" "rmutil save: " "$raw"
check_contains "save: knows the record count" " left" "$(grep -a 'rmutil save: ' <<<"$raw" | tail -1)"
check "save: gone at the end" "DONE" "$(after_command)"
check "save: every record saved" 200000 "$(grep -ac $'^338,' saved.seq)"

# --- check: slowed down as on a slow disk (each read waits 0.1 ms), so that it lasts ---
if strace -o /dev/null true 2>/dev/null; then
  run "ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=pread64 -e inject=pread64:delay_enter=100 ./rmutil check f.dat"
  check_contains "check: the meter was drawn while SQLite checks the pages" "rmutil check: the database's pages" "$raw"
  check_contains "check: then with the records, the rate and the time left" "records/s, about " \
    "$(grep -a 'rmutil check: [0-9]' <<<"$raw" | tail -1)"
  check "check: gone at the end, its report at the start of its line" "ok" "$(after_command)"
  check "check: nothing of it left on the screen" 0 "$(grep -c 'rmutil check:' <<<"$screen")"
else
  echo "skipped: strace cannot trace here"
fi

# --- a failed load: the meter is cleared before the message ---------------------------
new_file g.dat
run "(cat first.seq; sleep 1.5; cat duplicate.seq) | ./rmutil load g.dat -"
check_contains "failed load: the meter was drawn" "rmutil load: " "$raw"
message="rmutil: -: record 1001 at byte offset 344000: insert into g.dat failed"
check "failed load: the message stands at the start of its line" \
  "$message" "$(after_command | cut -c1-${#message})"
check "failed load: nothing of the meter left" 0 "$(grep -c 'records/s' <<<"$screen")"

# --- standard error not a terminal ---------------------------------------------------
"$R" save f.dat - 2>save.err | (sleep 1.5; cat > /dev/null)
check "save to a pipe: nothing on a standard error that is a file" "" "$(cat save.err)"

finish
