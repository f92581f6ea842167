#!/usr/bin/env bash
# The terminal as a program sees it, byte for byte: vtrel on a real
# pseudo-terminal (pty_terminal.py) that answers cursor queries late or
# never, is typed into ahead, sends signals while the screen is drawn, and
# says it is dumb. Usage: pty_e2e.sh BIN_DIR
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

# --- the cursor's answer, in time on a slow link, late, never ------------------------
facts=$(on_pty --answer-delay 0.8 -- "$BIN/vtrel")
check "answer after 0.8 s: the usage header at the cursor's row" 1 \
  "$(grep -c $'\e\\[5;1H\e\\[0;37;40mVantrel' "$WORK/out")"
check "answer after 0.8 s: nothing left for the shell" "" "$(fact left "$facts")"
facts=$(on_pty --answer-delay 2.5 --input 1.0:"$(hex 'ls -l')" -- "$BIN/vtrel")
check "answer after 2.5 s: the usage text, status 1" 1 "$(fact status "$facts")"
check "answer after 2.5 s: taken in at the end, keys typed meanwhile kept" "$(hex 'ls -l')" "$(fact left "$facts")"
check "answer after 2.5 s: asked once" 1 "$(fact queries "$facts")"
facts=$(on_pty --answer-delay -1 -- "$BIN/vtrel")
check "no answer: the run ends all the same" 1 "$(fact status "$facts")"
check "no answer: the terminal as it was" same "$(fact mode "$facts")"

# --- keys typed ahead, more than a few hundred --------------------------------------
ahead=$(head -c 1200 /dev/zero | tr '\0' 'k')$'echo typed-ahead\n'
facts=$(on_pty --input 0:"$(hex "$ahead")" -- "$BIN/vtrel")
check "1217 bytes typed ahead: every one left for the shell, in order" "$(hex "$ahead")" "$(fact left "$facts")"

# --- where the kernel refuses to put keys back (TIOCSTI) ---------------------------------
# Nothing is read that could not be given back: keys typed ahead stay in the
# terminal's input (the cursor is then not asked for), and so do the keys
# typed behind the one a key wait takes.
facts=$(on_pty --refuse-tiocsti --input 0:"$(hex 'ls -l')" -- "$BIN/vtrel")
check "TIOCSTI refused, keys typed ahead: left for the shell, in order" "$(hex 'ls -l')" "$(fact left "$facts")"
check "TIOCSTI refused, keys typed ahead: the cursor not asked for" 0 "$(fact queries "$facts")"
facts=$(on_pty --refuse-tiocsti --env VANTREL_HEAP_FAIL_AFTER=0 --input 1.5:"$(hex xls)" -- "$BIN/vtrel" +1)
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
facts=$(on_pty --env VANTREL_HEAP_FAIL_AFTER=0 --input 1.5:03 -- "$BIN/vtrel" +1)
check "Ctrl-C in the key wait is a key: the report ends as usual" 90 "$(fact status "$facts")"
check "Ctrl-C in the key wait: the exit line" 1 "$(grep -c 'Unexpected exit,' "$WORK/out")"
facts=$(on_pty --env TERM=dumb --env VANTREL_HEAP_FAIL_AFTER=0 --input 1.5:78 --input 1.6:61 -- "$BIN/vtrel" +1)
check "TERM=dumb: plain lines" 1 "$(grep -c '^<< Press any key to proceed >>' "$WORK/out")"
check "TERM=dumb: the wait takes the key typed, the next stays input" 61 "$(fact left "$facts")"
check "TERM=dumb: the terminal's own mode after the wait" same "$(fact mode "$facts")"
facts=$(on_pty --env TERM=dumb --env VANTREL_HEAP_FAIL_AFTER=0 --input 0:78 -- \
  sh -c "exec '$BIN/vtrel' +1 </dev/null")
check "TERM=dumb, standard input no terminal: no wait, the key stays input" 78 "$(fact left "$facts")"

finish
