#!/usr/bin/env bash
# The terminal as a program sees it, byte for byte: vtrel on a real
# pseudo-terminal (pty_terminal.py) that answers cursor queries late, never,
# twice, in pieces or behind a key, is typed into ahead, sends signals while
# the screen is drawn, says it is dumb or nothing, is shared with a pager,
# is left non-blocking behind a busy link, and runs at 9,600 and 38,400 baud.
# Every key is typed at a moment the program's output shows, never after a
# guessed time. Usage: pty_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export LC_ALL=C

mkdir -p "$WORK/empty"
"$BIN/rmutil" create "$WORK/empty/bbsusr.dat" --record-length 338 --key 1:30:zstring:nocase >/dev/null

# on_pty OPTIONS... -- COMMAND...: runs it in WORK/empty on a fresh terminal
# of 80 x 24 whose cursor stands at row 5; prints the facts the terminal
# saw (status=, mode=, queries=, left=), its bytes in WORK/out.
on_pty() {
  (cd "$WORK/empty" && python3 "$HERE/pty_terminal.py" run --clean-env --env TERM=xterm \
    --env LANG=C.UTF-8 --cursor "5;1" --output "$WORK/out" "$@")
}
fact() { grep "^$1=" <<<"$2" | cut -d= -f2-; }
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }
KEYS=@keys  # the out-of-memory report's key wait has begun: the terminal is in raw mode
HEADER=$'\e\\[5;1H\e\\[37;40mVantrel'  # the usage header at the cursor's row

# --- the cursor's answer, in time on a slow link, late, never ------------------------
# One question is two queries at once; its answer, the two reports.
facts=$(on_pty --answer-delay 0.8 -- "$BIN/vtrel")
check "answer after 0.8 s: the usage header at the cursor's row" 1 "$(grep -c "$HEADER" "$WORK/out")"
check "answer after 0.8 s: nothing left for the shell" "" "$(fact left "$facts")"
facts=$(on_pty --answer-delay 2.5 --input-after "Usage:$(hex 'ls -l')" -- "$BIN/vtrel")
check "answer after 2.5 s: the usage text, status 1" 1 "$(fact status "$facts")"
check "answer after 2.5 s: taken in at the end, keys typed meanwhile kept" "$(hex 'ls -l')" "$(fact left "$facts")"
check "answer after 2.5 s: asked once" 2 "$(fact queries "$facts")"
facts=$(on_pty --answer-delay -1 -- "$BIN/vtrel")
check "no answer: the run ends all the same" 1 "$(fact status "$facts")"
check "no answer: the terminal as it was" same "$(fact mode "$facts")"

# --- answers taken strictly ------------------------------------------------------------
# A key that looks like a report (Shift-F3 is ESC [ 1 ; 2 R) just before the
# answer, the answer twice, an answer outside any terminal, an answer that
# comes in two pieces across the end of the wait: the screen goes where the
# cursor is (or, without an answer, to the last row), and what is no answer
# is left for the shell whole, in order.
shift_f3=1b5b313b3252
while IFS='|' read -r name options row left; do
  # shellcheck disable=SC2086
  facts=$(on_pty $options -- "$BIN/vtrel")
  check "$name: the screen placed from row $row" 1 "$(grep -c $'\e\\['"$row;1H" "$WORK/out")"
  check "$name: the usage header shown" 1 "$(grep -c 'Vantrel' "$WORK/out")"
  check "$name: left for the shell" "$left" "$(fact left "$facts")"
  check "$name: the terminal as it was" same "$(fact mode "$facts")"
done <<CASES
Shift-F3 just before the answer|--answer-extra $shift_f3|5|$shift_f3
each query answered twice|--answer-copies 2|5|
an answer of 0;0|--cursor 0;0|24|1b5b303b30521b5b303b3052
an answer split across the end of the wait|--answer-delay 1.5 --answer-split 1.0|5|
CASES

# --- keys typed ahead, more than a few hundred --------------------------------------
ahead=$(head -c 1200 /dev/zero | tr '\0' 'k')$'echo typed-ahead\n'
facts=$(on_pty --typed-ahead "$(hex "$ahead")" -- "$BIN/vtrel")
check "1217 bytes typed ahead: every one left for the shell, in order" "$(hex "$ahead")" "$(fact left "$facts")"

# --- where the kernel refuses to put keys back (TIOCSTI) ---------------------------------
# Nothing is read that could not be given back: keys typed ahead stay in the
# terminal's input (the cursor is then not asked for), and so do the keys
# typed behind the one a key wait takes.
facts=$(on_pty --refuse-tiocsti --typed-ahead "$(hex 'ls -l')" -- "$BIN/vtrel")
check "TIOCSTI refused, keys typed ahead: left for the shell, in order" "$(hex 'ls -l')" "$(fact left "$facts")"
check "TIOCSTI refused, keys typed ahead: the cursor not asked for" 0 "$(fact queries "$facts")"
facts=$(on_pty --refuse-tiocsti --env VANTREL_HEAP_FAIL_AFTER=0 --input-after "$KEYS:$(hex xls)" -- "$BIN/vtrel" +1)
check "TIOCSTI refused, keys behind the one a key wait takes: left for the shell" "$(hex ls)" "$(fact left "$facts")"

# --- signals that end the program, while the screen is drawn ----------------------------
# The answer comes after 0.3 s; the panel then opens in steps of 10 ms. At
# any of these moments the terminal must be left as it was found: its own
# mode, attributes reset after the last ones set, the cursor shown after it
# was last hidden; and the program must end by the signal.
as_found() {  # as_found FILE: "ok", or what is wrong
  python3 - "$1" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
hidden, shown = data.rfind(b"\x1b[?25l"), data.rfind(b"\x1b[?25h")
colours = [m.end() for m in re.finditer(rb"\x1b\[0;[0-9;]*m", data)]
reset = data.rfind(b"\x1b[0m")
if hidden > shown:
    print("cursor left hidden")
elif colours and reset < colours[-1]:
    print("colours left set")
else:
    print("ok")
PY
}
for moment in 0.1 0.35 0.4 0.45 0.5; do
  for sig in INT TERM HUP; do
    facts=$(on_pty --answer-delay 0.3 --signal "$moment:SIG$sig" -- "$BIN/vtrel" LIST)
    status=$(fact status "$facts")
    check "SIG$sig at $moment s: ended by it, or done before it" 1 \
      "$([ "$status" = "-$(kill -l "$sig")" ] || [ "$status" = 90 ] && echo 1)"
    check "SIG$sig at $moment s: the terminal's own mode" same "$(fact mode "$facts")"
    check "SIG$sig at $moment s: colours and cursor as found" ok "$(as_found "$WORK/out")"
    check "SIG$sig at $moment s: no answer left for the shell" "" "$(fact left "$facts")"
  done
done

# --- the out-of-memory report's key wait -----------------------------------------------
facts=$(on_pty --env VANTREL_HEAP_FAIL_AFTER=0 --input-after "$KEYS:03" -- "$BIN/vtrel" +1)
check "Ctrl-C in the key wait is a key: the report ends as usual" 90 "$(fact status "$facts")"
check "Ctrl-C in the key wait: the exit line" 1 "$(grep -c 'Unexpected exit,' "$WORK/out")"
facts=$(on_pty --env TERM=dumb --env VANTREL_HEAP_FAIL_AFTER=0 --input-after "$KEYS:7861" -- "$BIN/vtrel" +1)
check "TERM=dumb: plain lines" 1 "$(grep -c '^<< Press any key to proceed >>' "$WORK/out")"
check "TERM=dumb: the wait takes the key typed, the next stays input" 61 "$(fact left "$facts")"
check "TERM=dumb: the terminal's own mode after the wait" same "$(fact mode "$facts")"
facts=$(on_pty --env TERM=dumb --env VANTREL_HEAP_FAIL_AFTER=0 --typed-ahead 78 -- \
  sh -c "exec '$BIN/vtrel' +1 </dev/null")
check "TERM=dumb, standard input no terminal: no wait, the key stays input" 78 "$(fact left "$facts")"

# --- TERM unset or empty, NO_COLOR ------------------------------------------------------
# A terminal that says nothing of itself gets the plain lines, as a dumb one;
# NO_COLOR (set to anything, the empty text too) keeps the frame and drops every colour and blink.
sgr() { grep -ao $'\e\\[[0-9;]*m' "$WORK/out" | grep -vc $'^\e\\[0\\?m$'; }
for how in "--unset TERM" "--env TERM="; do
  # shellcheck disable=SC2086
  facts=$(on_pty $how -- "$BIN/vtrel" LIST)
  check "$how: a fatal report as plain lines" 1 "$(grep -c '^User account file is empty!' "$WORK/out")"
  check "$how: no escape sequence" 0 "$(grep -c $'\e' "$WORK/out")"
done
facts=$(on_pty --env NO_COLOR=1 --screen "$WORK/screen" -- "$BIN/vtrel" LIST)
check "NO_COLOR=1: no colour, no blink" 0 "$(sgr)"
check "NO_COLOR=1: the frame and the message" 2 "$(grep -c '█ █  User account file is empty!\|^       █▀▀▀▀' "$WORK/screen")"
facts=$(on_pty --env NO_COLOR= -- "$BIN/vtrel" LIST)
check "NO_COLOR empty: no colour, no blink" 0 "$(sgr)"

# --- a pager on the same terminal -----------------------------------------------------
# less takes the terminal's mode when it starts and puts it back when it
# quits: started at any moment of the run, it must find the terminal's own.
# vtrel, sharing the terminal with it, neither asks it nor sets its mode.
for moment in 0 0.01 0.03 0.1 0.3; do
  facts=$(on_pty --input-after "(END):71" -- sh -c "'$BIN/vtrel' LIST | (sleep $moment; exec less)")
  check "vtrel LIST | less started after $moment s: less quit" 0 "$(fact status "$facts")"
  check "vtrel LIST | less started after $moment s: the terminal's own mode" same "$(fact mode "$facts")"
  check "vtrel LIST | less started after $moment s: no question asked" 0 "$(fact queries "$facts")"
done
facts=$(on_pty --env VANTREL_HEAP_FAIL_AFTER=0 --input-after "(END):71" -- sh -c "'$BIN/vtrel' +1 | less")
check "out of memory into less: no key wait, less quits" 0 "$(fact status "$facts")"
check "out of memory into less: the terminal's own mode" same "$(fact mode "$facts")"
facts=$(on_pty -- sh -c "'$BIN/vtrel' LIST; echo done")
check "run from a shell script: the terminal is its own, asked" 2 "$(fact queries "$facts")"

# --- a non-blocking terminal behind a busy, slow link ------------------------------------
# Another program left the terminal's file non-blocking, and the link still
# carries its output: every byte of the panel arrives all the same.
facts=$(on_pty --rows 25 --busy 100000 --stall 1 --read-rate 20000 --screen "$WORK/screen" -- "$BIN/vtrel" LIST)
check "non-blocking, busy: the run ends with its report" 90 "$(fact status "$facts")"
check "non-blocking, busy: the summary line written" 1 "$(grep -c '^List,' "$WORK/out")"
check "non-blocking, busy: the message and the exit line in the panel" 2 \
  "$(grep -c '█ █  User account file is empty!  \|█ █  Unexpected exit, no recovery method supplied\.\.\.  ' "$WORK/screen")"

# --- slow links: what one panel costs ------------------------------------------------
# Below 19,200 baud the opening shows its last step only; at any speed no
# character is written over itself and the cursor's shape is set once (and
# put back once); the final picture is the same.
for speed in 9600 38400; do
  facts=$(on_pty --rows 25 --speed "$speed" --screen "$WORK/screen-$speed" -- "$BIN/vtrel" LIST)
  echo "a panel at $speed baud: $(fact bytes "$facts") bytes"
  check "$speed baud: nothing written over itself" 0 "$(fact rewritten "$facts")"
  check "$speed baud: two cursor shape codes" 2 "$(grep -ao $'\e\\[[0-9] q' "$WORK/out" | wc -l)"
  [ "$speed" = 9600 ] && check "9600 baud: the panel in 3 KB at most" 1 "$([ "$(fact bytes "$facts")" -le 3072 ] && echo 1)"
done
check "9600 and 38400 baud: the same final picture" "$(sed 's/[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/TIME/' "$WORK/screen-38400")" \
  "$(sed 's/[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/TIME/' "$WORK/screen-9600")"

finish
