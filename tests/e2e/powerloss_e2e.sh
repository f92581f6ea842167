#!/usr/bin/env bash
# Power lost at any moment of a run: a run traced with strace, then states
# the folder could be left in rebuilt from its calls (tests/powerloss/
# powerloss.py: every write before the last sync of its file kept, a random
# part of the rest, in order or not), and each state checked.
#   pass    vtrel +1 on a fresh file: the file sound, every account at its
#           old balance or one more, all of them and the whole report once
#           vtrel has exited; then vtrel-undo --last puts every account back
#           and changes none other
#   create  rmutil create --replace over a file of accounts: the old file or
#           the new one, sound, with the old file's mode; the new one once
#           rmutil has exited
#   load    rmutil load --replace of other accounts: the old records or the
#           new ones, exactly; the new ones once rmutil has exited
# Usage: powerloss_e2e.sh BIN_DIR SCENARIO [STATES]
#        powerloss_e2e.sh BIN_DIR check-SCENARIO REFERENCE STATE FINAL (the checker)
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
TOOL=$HERE/../powerloss/powerloss.py
BIN=$(cd "$1" && pwd)
R=$BIN/rmutil
export VANTREL_SCREEN=off LC_ALL=C
KEYS=(--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase)

# --- the checkers: one state each, silent and 0 when it is sound -------------------------
fail() {
  echo "$*"
  exit 1
}
listed() { (cd "$1" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'; }
sound() {  # STATE: rmutil check finds the file sound, and says nothing else
  local out
  out=$("$R" check "$1/bbsusr.dat" 2>&1)
  [ "$out" = ok ] || fail "rmutil check: $(head -3 <<<"$out" | tr '\n' ' ')"
}
records() { "$R" save "$1/bbsusr.dat" - 2>/dev/null | md5sum; }
mode_of() { stat -c %a "$1/bbsusr.dat"; }

check_pass() {  # REFERENCE STATE FINAL
  local ref=$1 state=$2 final=$3
  sound "$state"
  listed "$state" > "$state/balances.txt"
  local moved
  moved=$(awk 'FILENAME == ARGV[1] { old[$1] = $2; next }
               { if ($2 == old[$1] + 1) up++; else if ($2 != old[$1]) bad++ }
               END { print (bad ? "bad" : up + 0) }' "$ref/start.txt" "$state/balances.txt")
  [ "$moved" != bad ] || fail "an account at neither its old balance nor one more"
  [ "$(wc -l < "$state/balances.txt")" = "$(wc -l < "$ref/start.txt")" ] || fail "accounts lost"
  if [ "$final" = 1 ]; then
    [ "$moved" = "$(wc -l < "$ref/start.txt")" ] || fail "vtrel exited, but only $moved accounts hold its change"
    cmp -s "$state/report.txt" "$ref/report.txt" || fail "vtrel exited, but its report is not whole"
  fi
  local status
  (cd "$state" && "$BIN/vtrel-undo" --last > undo.txt 2> undo.err)
  status=$?
  if [ "$moved" = 0 ] && [ "$status" = 2 ]; then
    grep -q "keeps no record of a run" "$state/undo.err" || fail "vtrel-undo --last: $(cat "$state/undo.err")"
  else
    [ "$status" = 0 ] || fail "vtrel-undo --last: status $status: $(head -3 "$state/undo.err")"
  fi
  sound "$state"
  listed "$state" | cmp -s - "$ref/start.txt" || fail "after vtrel-undo --last, accounts not at their old balances: $(listed "$state" | diff "$ref/start.txt" - | head -4)"
}

check_create() {  # REFERENCE STATE FINAL
  local ref=$1 state=$2 final=$3
  sound "$state"
  local length
  length=$("$R" stat "$state/bbsusr.dat" | awk '/^record / { print $2 }')
  if [ "$length" = 100 ]; then
    [ "$("$R" stat "$state/bbsusr.dat" | awk '/^records / { print $2 }')" = 0 ] || fail "the new file holds records"
  else
    [ "$final" = 0 ] || fail "rmutil exited, but the old file stands"
    [ "$(records "$state")" = "$(cat "$ref/old.md5")" ] || fail "neither the old file nor the new one"
  fi
  [ "$(mode_of "$state")" = 640 ] || fail "the file's mode is $(mode_of "$state"), not the old file's 640"
}

check_load() {  # REFERENCE STATE FINAL
  local ref=$1 state=$2 final=$3
  sound "$state"
  local now
  now=$(records "$state")
  if [ "$now" = "$(cat "$ref/old.md5")" ]; then
    [ "$final" = 0 ] || fail "rmutil exited, but the old records stand"
  else
    [ "$now" = "$(cat "$ref/new.md5")" ] || fail "neither the old records nor the new ones"
  fi
  [ "$(mode_of "$state")" = 640 ] || fail "the file's mode is $(mode_of "$state"), not the old file's 640"
}

case "$2" in
  check-*)
    "check_${2#check-}" "$3" "$4" "$5"
    exit 0
    ;;
esac

# --- a scenario: the traced run, then its states checked --------------------------------------
need_strace
SCENARIO=$2 STATES=${3:-250}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
F=$WORK/folder REF=$WORK/reference
mkdir -p "$F" "$REF"
make_accounts() {  # COUNT SEED
  "$R" create "$F/bbsusr.dat" "${KEYS[@]}" >/dev/null || exit 1
  "$BIN/mkaccounts" --count "$1" --seed "$2" | "$R" load "$F/bbsusr.dat" - || exit 1
  chmod 640 "$F/bbsusr.dat"
}
case "$SCENARIO" in
  pass)
    make_accounts 2500 7
    listed "$F" > "$REF/start.txt"
    python3 "$TOOL" trace "$F" "$WORK/trace" report.txt -- "$BIN/vtrel" +1 || exit 1
    cp "$F/report.txt" "$REF/report.txt"
    ;;
  create)
    make_accounts 300 7
    records "$F" > "$REF/old.md5"
    python3 "$TOOL" trace "$F" "$WORK/trace" out.txt -- "$R" create bbsusr.dat --replace \
      --record-length 100 --key 1:10 || exit 1
    ;;
  load)
    make_accounts 2000 7
    records "$F" > "$REF/old.md5"
    "$BIN/mkaccounts" --count 1500 --seed 8 > "$WORK/new.seq"
    python3 "$TOOL" trace "$F" "$WORK/trace" out.txt -- "$R" load bbsusr.dat "$WORK/new.seq" \
      --replace || exit 1
    mkdir "$WORK/new" && cp "$F/bbsusr.dat" "$WORK/new/" && records "$WORK/new" > "$REF/new.md5"
    ;;
  *)
    echo "unknown scenario: $SCENARIO"
    exit 2
    ;;
esac
python3 "$TOOL" check "$F" "$WORK/trace" --states "$STATES" --seed 1 -- \
  bash "$0" "$BIN" "check-$SCENARIO" "$REF"
