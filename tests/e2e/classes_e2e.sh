#!/usr/bin/env bash
# A class and an amount as an operator types them: classes with letters above
# 7Fh typed in UTF-8 and in Latin-1 (and with !) select the accounts a list
# shows with that class, vtrel-undo undoes those runs, the 15-character limit
# counts characters, amounts at both ends of the signed 32-bit range are taken
# and amounts beyond them refused before the file is opened, and a pass that
# selects nothing changes nothing. Usage: classes_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
e2e_start "$BIN"
V=$BIN/vtrel
export LC_ALL=C.UTF-8
build_locale en_US.ISO-8859-1 "$WORK/locale"
LATIN1=(env -u LC_ALL LOCPATH="$WORK/locale" LANG=en_US.ISO-8859-1)

# A file of the classes Élite (90h "lite") and ÉÉÉÉÉÉÉÉ (eight 90h), made
# from a list typed in UTF-8.
E=$'\xc3\x89'
fresh() {  # fresh DIR: the accounts anew
  rm -rf "$1" && mkdir -p "$1"
  printf 'M\xc3\xa4rta\t%slite\t10\nbob\tuser\t5\neight\t%s\t7\n' "$E" "$E$E$E$E$E$E$E$E" |
    (cd "$1" && "$BIN/vtrel-accounts" make -)
}
balances_of() { balances "$1" | tr '\n' ' '; }
run() {  # run DIR ARGS...: vtrel in DIR; sets out, err, status
  out=$(cd "$1" && shift && "$V" "$@" 2>"$WORK/stderr")
  status=$?
  err=$(cat "$WORK/stderr")
}
D=$WORK/host

# --- classes typed in the locale's charset: only the ASCII letters are folded,
# so é (82h) is no É (90h) ----------------------------------------------------
for case in "UTF-8|${E}lite|bob 5 eight 7 M?rta 11 " "UTF-8|!${E}lite|bob 6 eight 8 M?rta 10 " \
            "UTF-8|${E,,}LITE|bob 5 eight 7 M?rta 10 " \
            "UTF-8|$E$E$E$E$E$E$E$E|bob 5 eight 8 M?rta 10 " \
            "UTF-8|"$'\x90lite'"|bob 5 eight 7 M?rta 11 " \
            "Latin-1|"$'\xc9lite'"|bob 5 eight 7 M?rta 11 " \
            "Latin-1|"$'!\xc9lite'"|bob 6 eight 8 M?rta 10 " \
            "Latin-1|"$'\x90lite'"|bob 5 eight 7 M?rta 11 "; do
  IFS='|' read -r locale class expected <<<"$case"
  fresh "$D"
  if [ "$locale" = Latin-1 ]; then
    (cd "$D" && "${LATIN1[@]}" "$V" +1 "$class" > run.txt 2>/dev/null)
  else
    (cd "$D" && "$V" +1 "$class" > run.txt 2>/dev/null)
  fi
  check "$locale class $(printf %q "$class"): status" 0 $?
  check "$locale class $(printf %q "$class"): the accounts changed" "$expected" \
    "$(balances_of "$D" | LC_ALL=C sed 's/M[^ ]*rta/M?rta/')"
  # vtrel-undo reads the report's ids and classes as vtrel wrote them.
  (cd "$D" && "$BIN/vtrel-undo" run.txt > undo.txt 2>/dev/null)
  check "$locale class $(printf %q "$class"): undone" "0|bob 5 eight 7 M?rta 10 " \
    "$?|$(balances_of "$D" | LC_ALL=C sed 's/M[^ ]*rta/M?rta/')"
done
check "the summary names the class as typed" "Action=ADD, Amount=1, Class=NOT ${E}LITE, " \
  "$(cd "$D" && "$V" +1 "!${E}lite" 2>/dev/null | head -1)"
# In a charset of several bytes a character, a byte that reads as a letter
# may be the second of one: GB18030's 81h 61h is no 81h 41h. The summary
# keeps the characters typed; only ASCII letters of their own are capitals.
build_locale zh_CN.GB18030 "$WORK/locale"
typed=$(printf 'vip\xe4\xb8\xad\xe4\xb9\xa4a' | iconv -f UTF-8 -t GB18030)  # vip中乤a
check "GB18030: the summary names the class as typed, ASCII letters in capitals" \
  "List, Class=VIP中乤A, " \
  "$(cd "$D" && env -u LC_ALL LOCPATH="$WORK/locale" LANG=zh_CN.GB18030 "$V" LIST "$typed" 2>/dev/null |
    head -1 | iconv -f GB18030 -t UTF-8)"
# A report in the terminal's form (UTF-8 on the screen) is undone as well.
fresh "$D"
(cd "$D" && VANTREL_REPORT=terminal "$V" =0 "${E}lite" > run.txt 2>/dev/null &&
  "$BIN/vtrel-undo" run.txt > undo.txt 2>/dev/null)
check "a terminal-form report of an accented class: undone" "0|bob 5 eight 7 M?rta 10 " \
  "$?|$(balances_of "$D" | LC_ALL=C sed 's/M[^ ]*rta/M?rta/')"
check_contains "the terminal-form report shows the class as typed" "${E}lite" "$(cat "$D/run.txt")"

# The limit counts characters: 15 letters of two bytes each fit, 16 do not.
fifteen=$E$E$E$E$E$E$E$E$E$E$E$E$E$E$E
run "$D" +1 "$fifteen"
check "15 letters above 7Fh: a class" 0 "$status"
run "$D" +1 "${fifteen}E"
check "16 letters: refused" "1|Class \"$fifteen"E"\" is too long: at most 15 characters." "$status|$err"

# --- amounts at and beyond both ends of the signed 32-bit range --------------
fresh "$D"
for case in "+2147483647|Amount=2147483647|bob -2147483644 eight -2147483642 M?rta -2147483639 " \
            "=-2147483648|Amount=-2147483648|bob -2147483648 eight -2147483648 M?rta -2147483648 " \
            "--2147483648|Amount=-2147483648|bob 0 eight 0 M?rta 0 "; do
  IFS='|' read -r amount summary expected <<<"$case"
  run "$D" "$amount"
  check "amount $amount: taken" "0|Action=$( [ "${amount:0:1}" = = ] && echo SET || { [ "${amount:0:1}" = + ] && echo ADD || echo SUBTRACT; }), $summary, " \
    "$status|$(head -1 <<<"$out")"
  check "amount $amount: the balances" "$expected" "$(balances_of "$D" | LC_ALL=C sed 's/M[^ ]*rta/M?rta/')"
done
usage=$(cd "$WORK" && "$V" 2>/dev/null)
fresh "$D"
before=$("$R" save "$D/bbsusr.dat" - | md5sum)
need_strace
for amount in +2147483648 =-2147483649 -2147483648 +99999999999 =99999999999 "+99999999999999999999999"; do
  # (no leak check under ptrace)
  out=$(cd "$D" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -o "$WORK/trace" -e trace=openat "$V" +1 "$amount" 2>"$WORK/stderr")
  status=$?
  check "amount $amount: a usage error" 1 "$status"
  check "amount $amount: the usage text, no summary" "$usage" "$out"
  check_contains "amount $amount: said on the screen" "Amount \"$amount\" is out of range: from -2147483648 to 2147483647." \
    "$(tr '\n' ' ' < "$WORK/stderr" | sed 's/  */ /g')"
  check "amount $amount: bbsusr.dat never opened" 0 "$(grep -c 'bbsusr.dat' "$WORK/trace")"
done
check "amounts beyond the range: no record changed" "$before" "$("$R" save "$D/bbsusr.dat" - | md5sum)"

# --- a pass that selects nothing ---------------------------------------------
run "$D" =0 trail
check "a class no account has: a completed pass" 0 "$status"
check "a class no account has: the summary alone" "Action=SET, Amount=0, Class=TRAIL, " "$out"
check "a class no account has: no balance changed" "bob 5 eight 7 M?rta 10 " \
  "$(balances_of "$D" | LC_ALL=C sed 's/M[^ ]*rta/M?rta/')"

finish
