#!/usr/bin/env bash
# rmutil from the command line: usage, create, stat, load, save and check,
# their messages and exit statuses. Usage: rmutil_e2e.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
R=$BIN/rmutil
device() {  # device NAME MINOR: a memory device (1, MINOR) of this folder, or a link to /dev's
  mknod "$1" c 1 "$2" 2>/dev/null || ln -s "/dev/$3" "$1"
}

# Usage errors: one line naming what is wrong, then where help is.
for case in "|no command given" "create f.dat --key 1:4|create needs --record-length" \
            "create f.dat --record-length 10 --key 1:4:float|bad key definition 1:4:float: unknown word (types: string, zstring, integer, unsigned; flags: dup, mod, nocase, desc, seg)" \
            "create f.dat --record-length 10 --key 1:4:seg|the last --key says seg, but no segment follows" \
            "create f.dat --record-length|--record-length needs a value" \
            "stat|stat takes one file" "save f.dat|save takes a file and a sequential file" \
            "save f.dat out.seq --key x|--key needs a key number from 0 to 118" \
            "save f.dat out.seq --salvag|save: unknown option --salvag" "frobnicate|unknown command: frobnicate" \
            "load f.dat --replace|load takes a file and a sequential file" \
            "load f.dat in.seq --replac|load: unknown option --replac" \
            "create f.dat --record-length 10 --key 1:4 --replace=yes|create: --replace takes no value" \
            "stat f.dat --frob=1|stat: unknown option --frob=1"; do
  IFS='|' read -r args problem <<<"$case"
  # shellcheck disable=SC2086
  out=$("$R" $args 2>"$WORK/usage.err"); status=$?
  check "usage error '$args': status" 2 "$status"
  check "usage error '$args': the problem and where help is" "rmutil: $problem
Try 'rmutil --help'." "$(cat "$WORK/usage.err")"
  check "usage error '$args': nothing on standard output" "" "$out"
done
# A name with a line end or an escape keeps the message one line, and
# reaches the terminal as its shell word, not as the bytes.
named() {  # named COMMAND NAME MESSAGE
  "$R" "$1" "$2" 2>"$WORK/named.err"
  local status=$?
  check "a name holding controls ($1 $(printf %q "$2")): one line, its shell word" "2|$3" \
    "$status|$(cat "$WORK/named.err")"
}
named stat $'nowhere\e]2;x\a\n.dat' "rmutil: \$'nowhere\\x1b]2;x\\x07\\n.dat': open failed: status 12 (file not found): No such file or directory"
named check $'\n' "rmutil: \$'\\n': open failed: status 12 (file not found): No such file or directory"
named stat $'--x\e[2J' "rmutil: stat: unknown option \$'--x\\x1b[2J'
Try 'rmutil --help'."
# GNU's --OPTION=VALUE is --OPTION VALUE.
"$R" create eq.dat --record-length=12 --key=1:4:zstring --page-size=1024
check "--record-length=12 --key=1:4:zstring --page-size=1024" "0|create       rmutil create eq.dat --record-length 12 --page-size 1024 --key 1:4:zstring" \
  "$?|$("$R" stat eq.dat | tail -1)"
err=$("$R" create f.dat --record-length 10 --key 8:4 2>&1); check "segment beyond the record" 2 $?
check "failure message names file, operation and status" "rmutil: f.dat: create failed: status 27 (key segment beyond the record)" "$err"

"$R" create f.dat --record-length 12 --page-size 1024 --key 1:4:zstring:nocase \
  --key 5:2:integer:dup:mod:seg --key 7:2:desc:dup:mod
check "create" 0 $?
"$R" create f.dat --record-length 12 --key 1:4 2>/dev/null; check "existing file refused" 2 $?
expected="file         f.dat
record       12 bytes, fixed length
page size    1024
records      0
key 0        1 segment, unique, 0 distinct values
  segment    position 1, length 4, zstring, case-insensitive
key 1        2 segments, duplicates, modifiable, 0 distinct values
  segment    position 5, length 2, integer
  segment    position 7, length 2, string, descending
create       rmutil create f.dat --record-length 12 --page-size 1024 --key 1:4:zstring:nocase --key 5:2:integer:dup:mod:seg --key 7:2:dup:mod:desc"
check "stat" "$expected" "$("$R" stat f.dat)"

# stat's create line makes a file of the same layout: run as it stands, in
# place of the file, it gives the same stat (records and all).
while read -r layout; do
  [ -z "$layout" ] && continue
  rm -f rt.dat
  # shellcheck disable=SC2086
  "$R" create rt.dat $layout || { check "create $layout" 0 1; continue; }
  before=$("$R" stat rt.dat)
  line=$(sed -n 's/^create *//p' <<<"$before")
  rm -f rt.dat rt.dat-wal rt.dat-shm
  (PATH=$BIN:$PATH && eval "$line"); check "the create line of $layout runs" 0 $?
  check "the create line of $layout: the same stat" "$before" "$("$R" stat rt.dat)"
done <<'LAYOUTS'
--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase
--record-length 12 --page-size 1024 --key 1:4:zstring:nocase --key 5:2:integer:dup:mod:seg --key 7:2:desc:dup:mod
--record-length 40 --variable --page-size 512 --key 3:8:unsigned:desc --key 1:2:string:seg --key 11:4:integer:seg --key 20:1:nocase:desc
LAYOUTS
mkdir -p "odd name"
"$R" create "odd name/it's.dat" --record-length 10 --key 1:4
check "the create line quotes a name for the shell" \
  "create       rmutil create 'odd name/it'\\''s.dat' --record-length 10 --key 1:4" "$("$R" stat "odd name/it's.dat" | tail -1)"
# A name with a line end or another control byte: the create line stays one
# line ($'...'), and sed takes from it the whole command.
for name in $'line\nend.dat' $'esc\e[31m\t\x7f\'\\.dat'; do
  "$R" create "$name" --record-length 10 --key 1:4
  line=$("$R" stat "$name" | sed -n 's/^create *//p')
  check "create line of $(printf %q "$name"): the whole command, on one line" \
    "1 record-length 10 --key 1:4" "$(wc -l <<<"$line") ${line#* --}"
  rm -f "$name"
  (PATH=$BIN:$PATH && eval "$line"); check "create line of $(printf %q "$name") runs" 0 $?
  check "create line of $(printf %q "$name"): the file it names" yes "$([ -f "$name" ] && echo yes)"
done
check "the control bytes by their escapes" "create       rmutil create \$'line\\nend.dat' --record-length 10 --key 1:4" \
  "$("$R" stat $'line\nend.dat' | tail -1)"

# create over something that is not a file says what is there, with or without --replace.
device dev.null 3 null && mkfifo a.fifo && mkdir -p a.dir
for case in "a.dir|a directory" "a.fifo|a fifo" "dev.null|a character device"; do
  IFS='|' read -r target what <<<"$case"
  for replace in "" --replace; do
    # shellcheck disable=SC2086
    err=$("$R" create "$target" --record-length 10 --key 1:4 $replace 2>&1)
    check "create over $what $replace: status" 2 $?
    check "create over $what $replace: says what is there" \
      "rmutil: $target: create failed: $what is there, not a record file; nothing created" "$err"
  done
done

# A name longer than a request takes (254 bytes) is no missing file.
long=$(printf 'd%.0s' $(seq 130))/$(printf 'e%.0s' $(seq 130))/f.dat
mkdir -p "${long%/*}" && cp "odd name/it's.dat" "$long"
for command in stat check "save - --key 0" "create --record-length 10 --key 1:4"; do
  set -- $command
  err=$("$R" "$1" "$long" "${@:2}" 2>&1 >/dev/null); status=$?
  [ "$1" = check ] && { check "check of a long name works" 0 "$status"; continue; }
  check "$1 of a name over 254 bytes: status" 2 "$status"
  check_contains "$1 of a name over 254 bytes: the cause and the way round it" \
    "failed: File name too long (${#long} bytes; a record file's name has at most 254)" "$err"
done

printf '12,bbb\0\1\0zz..xx\r\n12,aaa\0\2\0yy..xx\r\n\032' > good.seq
"$R" load f.dat good.seq; check "load" 0 $?
check "saved in key 0 order" "$(printf '12,aaa\0\2\0yy..xx\r\n12,bbb\0\1\0zz..xx\r\n\032' | od -c)" "$("$R" save f.dat - --key 0 | od -c)"
check "saved in position order" "$(od -c < good.seq)" "$("$R" save f.dat - | od -c)"
printf '12,ccc\0\1\0zz..xx\r\n12,AAA\0\2\0yy..xx\r\n' > dup.seq
err=$("$R" load f.dat dup.seq 2>&1); check "load of a duplicate fails" 2 $?
check "names the bad record and its offset" "rmutil: dup.seq: record 2 at byte offset 17: insert into f.dat failed: status 5 (duplicate key value); nothing loaded; to put the records of dup.seq in place of those of f.dat, add --replace" "$err"
check "all or nothing" "records      2" "$("$R" stat f.dat | grep records)"
printf '12,ddd\0\1\0zz..xx\n' > bad.seq
err=$("$R" load f.dat bad.seq 2>&1); check "load of a bad line end fails" 2 $?
check_contains "bad line end" "record 1 at byte offset 0: carriage return and line feed expected" "$err"
printf '12,ddd\0\1\0zz..xx\r\n\032' | "$R" load f.dat -; check "load from standard input" 0 $?
check "check" ok "$("$R" check f.dat)"

# --- load: nothing unless the whole sequential file is read -------------------------------
# Without the end mark the input may be the first part of a file (a save that
# failed writes none): refused from a file, a pipe or a fifo alike.
printf '12,eee\0\1\0zz..xx\r\n' > nomark.seq
: > empty.seq
records=$("$R" stat f.dat | grep records)
for input in file pipe fifo; do
  for seq in nomark.seq empty.seq; do
    case $input in
      file) name=$seq; err=$("$R" load f.dat "$seq" 2>&1) ;;
      pipe) name=-; err=$(cat "$seq" | "$R" load f.dat - 2>&1) ;;
      fifo) name=in.fifo; rm -f in.fifo; mkfifo in.fifo; (cat "$seq" > in.fifo &); err=$("$R" load f.dat in.fifo 2>&1) ;;
    esac
    check "$seq from a $input: refused" 2 $?
    check "$seq from a $input: message" "rmutil: $name: ends at byte offset $(stat -c %s "$seq") without the end mark (Ctrl-Z), so it may be incomplete; nothing loaded" "$err"
  done
done
# A save that fails part way, piped into a load: nothing of it is loaded.
"$R" create p.dat --record-length 12 --key 1:4:zstring >/dev/null
"$R" create q.dat --record-length 12 --key 1:4:zstring >/dev/null
printf '12,aaa\0\1\0zz..xx\r\n12,bbb\0\1\0zz..xx\r\n12,ccc\0\1\0zz..xx\r\n\032' | "$R" load p.dat -
sqlite3 p.dat "UPDATE rm_record SET data = x'00' WHERE position = 3"
"$R" save p.dat - 2>/dev/null | "$R" load q.dat - 2>/dev/null
check "a partial save piped into load: both fail" "2 2" "${PIPESTATUS[*]}"
check "a partial save piped into load: nothing loaded" "records      0" "$("$R" stat q.dat | grep records)"
# Read errors: a folder, unreadable memory (EIO at once).
mkdir -p folder
err=$("$R" load f.dat folder 2>&1); check "load of a folder refused" 2 $?
check "load of a folder: message" "rmutil: folder: is a directory, not a sequential file; nothing loaded" "$err"
err=$("$R" load f.dat /proc/self/mem 2>&1); check "load on a read error refused" 2 $?
check "load on a read error: message" "rmutil: /proc/self/mem: read failed at byte offset 0: Input/output error; nothing loaded; the disk may be failing: look at the system log (dmesg)" "$err"
check "nothing loaded by any of them" "$records" "$("$R" stat f.dat | grep records)"
# EIO injected into the read of the second 64 KiB block, after 64 records went in.
if strace -o /dev/null true 2>/dev/null; then
  for i in $(seq 200); do printf '1000,%-1000s\r\n' "$(printf 'id%08d' "$i")"; done > big.seq
  printf '\032' >> big.seq
  "$R" create e.dat --record-length 1000 --key 1:10 >/dev/null
  traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace "$@"; }  # no leak check under ptrace
  traced -o trace.txt -e trace=read "$R" load e.dat big.seq
  block=$(awk '/^read\(/ { n++ } /"1000,id00000001/ { print n + 1; exit }' trace.txt)
  "$R" create e.dat --replace --record-length 1000 --key 1:10 >/dev/null
  err=$(traced -o /dev/null -e trace=read -e inject=read:error=EIO:when="$block" "$R" load e.dat big.seq 2>&1)
  check "a read error half way: refused" 2 $?
  check "a read error half way: message" "rmutil: big.seq: read failed at byte offset 65536: Input/output error; nothing loaded; the disk may be failing: look at the system log (dmesg)" "$err"
  check "a read error half way: nothing loaded" "records      0" "$("$R" stat e.dat | grep records)"
else
  echo "skipped: strace cannot trace here"
fi

# A damaged index is found.
sqlite3 f.dat "DELETE FROM rm_index WHERE key_no = 1 AND position = 2"
out=$("$R" check f.dat 2>check.err); check "check finds damage" 1 $?
check "check's problems: what saves the rest" "rmutil: f.dat: the file has problems; rmutil save f.dat SEQFILE --salvage saves every record that can still be read" "$(cat check.err)"
check_contains "damage named" "record at position 2: key 1" "$out"
err=$("$R" check nothere.dat 2>&1); check "check of a missing file" 2 $?
check "missing file message" "rmutil: nothere.dat: open failed: status 12 (file not found): No such file or directory" "$err"

# --- save: never onto the record file or its companions, never a partial file ------------
"$R" create s.dat --record-length 12 --key 1:4:zstring --key 5:2:integer:dup:mod >/dev/null
printf '12,bbb\0\1\0zz..xx\r\n12,aaa\0\2\0yy..xx\r\n\032' | "$R" load s.dat -
mkdir -p sub && ln -s ../s.dat sub/link.dat && ln s.dat hard.dat && ln -s s.dat-journal journal.link
before=$(md5sum < s.dat)
for target in s.dat ./s.dat "$WORK/s.dat" sub/../s.dat sub/link.dat hard.dat s.dat-wal ./s.dat-shm s.dat-journal journal.link; do
  err=$("$R" save s.dat "$target" 2>&1); status=$?
  check "save onto $target refused" 2 "$status"
  check "save onto $target: message" "rmutil: $target: is the record file or one of its companion files; nothing saved" "$err"
done
check "the record file untouched" "$before" "$(md5sum < s.dat)"
check "the record file still sound" ok "$("$R" check s.dat)"
"$R" save s.dat backup.seq; check "save to a file" 0 $?
saved=$(md5sum < backup.seq)
err=$("$R" save s.dat backup.seq --key 5 2>&1); check "a failed save" 2 $?
check "a failed save says why" "rmutil: s.dat: get failed: status 6 (invalid key number); nothing saved" "$err"
check "a failed save leaves the old target" "$saved" "$(md5sum < backup.seq)"
check "a failed save leaves no temporary file" "" "$(ls -A | grep rmutil-save)"
out=$("$R" save s.dat - --key 5 2>/dev/null | od -An -c | tr -d ' \n'); check "a failed save to standard output: no end mark" "" "$out"
chmod 555 sub
if [ "$(id -u)" -ne 0 ]; then
  err=$("$R" save s.dat sub/new.seq 2>&1); check "save into a folder that cannot be written" 2 $?
  check_contains "names the target" "sub/new.seq: write beside it failed: Permission denied" "$err"
fi
chmod 755 sub

# --- save: what kind of file the target is ------------------------------------------------
# A device, a fifo or standard output is written in place as a stream, never
# replaced; a link's file is replaced and the link stays a link; a replaced
# file keeps its permissions (and its owner, for root).
"$R" save s.dat expected.seq
device null.dev 3 null && device full.dev 7 full && mkfifo out.fifo lonely.fifo && mkdir -p adir
for case in "null.dev|0|" "full.dev|2|rmutil: full.dev: write failed: No space left on device; the output has no end mark; free space and run again" \
            "lonely.fifo|2|rmutil: lonely.fifo: no process opened the fifo for reading within 3 seconds; nothing saved" \
            "adir|2|rmutil: adir: is a directory; nothing saved"; do
  IFS='|' read -r target status message <<<"$case"
  kind=$(stat -L -c %F "$target")
  err=$("$R" save s.dat "$target" 2>&1)
  check "save to $target: exit status" "$status" $?
  check "save to $target: message" "$message" "$err"
  check "save to $target: still a $kind" "$kind" "$(stat -L -c %F "$target")"
done
timeout 20 cat out.fifo > via-fifo.seq &
"$R" save s.dat out.fifo; check "save to a fifo with a reader" 0 $?
wait
check "save to a fifo: the reader has every record and the end mark" "$(md5sum < expected.seq)" "$(md5sum < via-fifo.seq)"
err=$("$R" save s.dat - 2>&1 >/dev/full); check "save to a full standard output" 2 $?
check "save to a full standard output: message" "rmutil: -: write failed: No space left on device; the output has no end mark; free space and run again" "$err"
mkdir -p backup sub2 && echo old | tee backup/a.seq backup/b.seq backup/c.seq >/dev/null
ln -s backup/a.seq link.seq && ln -s ../backup/b.seq sub2/rel.seq && ln -s backup/c.seq link2.seq &&
  ln -s link2.seq chain.seq && ln -s backup/new.seq dangling.seq
for case in link.seq:backup/a.seq sub2/rel.seq:backup/b.seq chain.seq:backup/c.seq dangling.seq:backup/new.seq; do
  link=${case%%:*} named=${case#*:}
  points=$(readlink "$link")
  "$R" save s.dat "$link"; check "save through $link" 0 $?
  check "save through $link: still the same link" "$points" "$(readlink "$link")"
  check "save through $link: $named replaced" "$(md5sum < expected.seq)" "$(md5sum < "$named")"
done
check "save through links: no temporary file left" "" "$(find . -name '.rmutil-save-*' -o -name '.rm-new-*')"
for mode in 600 640 604 755; do
  echo old > "mode$mode.seq" && chmod "$mode" "mode$mode.seq"
  (umask 022 && "$R" save s.dat "mode$mode.seq")
  check "save over a file of mode $mode keeps it" "$mode" "$(stat -c %a "mode$mode.seq")"
done
for mask in 022:644 077:600; do
  (umask "${mask%:*}" && "$R" save s.dat "new${mask%:*}.seq")
  check "a new file under umask ${mask%:*}" "${mask#*:}" "$(stat -c %a "new${mask%:*}.seq")"
done
if [ "$(id -u)" -eq 0 ]; then
  echo old > owned.seq && chown nobody:nogroup owned.seq && chmod 640 owned.seq
  "$R" save s.dat owned.seq
  check "root's save keeps the owner, group and mode" "nobody nogroup 640" "$(stat -c '%U %G %a' owned.seq)"
fi

# --- a file in a folder that cannot be written is read ------------------------------------
mkdir -p ro && "$R" create ro/r.dat --record-length 12 --key 1:4:zstring >/dev/null
printf '12,ccc\0\1\0zz..xx\r\n\032' | "$R" load ro/r.dat -
chmod 755 ro && chmod 644 ro/r.dat
AS=""
if [ "$(id -u)" -eq 0 ]; then
  # Root writes any folder: the reader runs as nobody, with a copy of rmutil it can reach.
  chmod 755 "$WORK" && cp "$R" "$WORK/rmutil-copy" && chmod 755 "$WORK/rmutil-copy"
  AS="setpriv --reuid=65534 --regid=65534 --clear-groups" R2="$WORK/rmutil-copy"
else
  chmod 555 ro
  R2=$R
fi
check "read-only folder: stat" "records      1" "$($AS "$R2" stat ro/r.dat | grep records)"
check "read-only folder: check" ok "$($AS "$R2" check ro/r.dat)"
check "read-only folder: save" "$(printf '12,ccc\0\1\0zz..xx\r\n\032' | od -c)" "$($AS "$R2" save ro/r.dat - | od -c)"
err=$($AS "$R2" load ro/r.dat good.seq 2>&1); check "read-only folder: no writes" 2 $?
check "read-only folder: access denied" "rmutil: ro/r.dat: open failed: status 46 (access denied): Permission denied; nothing loaded; check the permissions of ro/r.dat and of its folder" "$err"
check "read-only folder: nothing made beside it" "r.dat" "$(ls -A ro)"
chmod 755 ro

# --- contradictory key definitions and odd lengths ---------------------------------------
for keydef in "1:4:unsigned:zstring|two types are given" "1:4:integer:nocase|nocase applies to texts, not to numbers" \
            "1:3:integer|a number is 1, 2, 4 or 8 bytes long" "1:4:dup:dup|a word is given twice" \
            "1:300|a length from 1 to 255 comes after the position" "0:4|a position from 1 to 65535 comes first"; do
  err=$("$R" create k.dat --record-length 10 --key "${keydef%%|*}" 2>&1); check "key ${keydef%%|*} refused" 2 $?
  check_contains "key ${keydef%%|*}: message" "bad key definition ${keydef%%|*}: ${keydef#*|}" "$err"
done
check "no file made" "" "$(ls k.dat 2>/dev/null)"
printf '0000012,eee\0\1\0zz..xx\r\n\032' | "$R" load f.dat -; check "a length with leading zeros loads" 0 $?
err=$(printf '70000,x\r\n' | "$R" load f.dat - 2>&1); check "a length beyond 65535" 2 $?
check_contains "says so" "record 1 at byte offset 0: record length beyond 65535 bytes" "$err"

# --- exhausted memory: reported as such, never an abort nor a problem of the file ----------
# From the lowest address-space limit under which rmutil runs at all up to one
# under which the command succeeds, every limit ends in success or in the one
# out-of-memory report (a load's names the record it stopped at), and leaves
# the files as a failure must. (Below that
# lowest limit the dynamic loader, or the record manager's start-up before
# rmutil's code runs, gives up.) The sanitizer build does not fit in a limit.
memory_outcome() {  # memory_outcome KIB ARGS...: how rmutil ARGS ended under the limit
  limited "$1" "$WORK" "$R" "${@:2}" >mem.out 2>mem.err
  local status=$?
  if [ "$status" -eq 0 ]; then
    echo done
  elif [ "$status" -eq 2 ] && [ "$(wc -l <mem.err)" -eq 1 ] &&
    grep -qE "^rmutil: .*: [^:]* failed: status 88 \(out of memory\)(: Cannot allocate memory)?(; nothing (loaded|saved))?; free memory, or raise this process's memory limit, and run again$" mem.err; then
    echo memory
  elif [ "$status" -eq 127 ] || grep -qx "terminate called without an active exception" mem.err; then
    # Just above the loader's limit the C++ runtime cannot set aside its
    # reserve for exceptions at start, and the first exception ends the
    # program before rmutil's code can report it.
    echo start
  else
    echo "exit $status: $(head -c 200 mem.err mem.out | tr '\n' ' ')"
  fi
}
prepare() {  # prepare COMMAND: the files as the command must find them
  case $1 in
    load) "$R" create l.dat --replace --record-length 338 --key 1:30:zstring:nocase \
      --key 257:16:zstring:dup:mod:nocase >/dev/null ;;
    save) echo old > saved.seq ;;
    create) rm -f c.dat ;;
  esac
}
if [ -z "${VANTREL_NO_MEMORY_LIMITS:-}" ] && limited 1048576 "$WORK" "$R" --version >/dev/null 2>&1; then
  "$BIN/mkaccounts" --count 2000 > m.seq
  prepare load && "$R" load l.dat m.seq && mv l.dat m.dat
  for command in "check m.dat" "stat m.dat" "save m.dat saved.seq" "load l.dat m.seq" \
    "create c.dat --record-length 338 --key 1:30:zstring:nocase"; do
    verb=${command%% *} low=4096 high=65536
    while [ $((high - low)) -gt 32 ]; do
      middle=$(((low + high) / 2))
      prepare "$verb"
      # shellcheck disable=SC2086
      if [ "$(memory_outcome "$middle" $command)" = start ]; then low=$middle; else high=$middle; fi
    done
    outcomes="" kib=$high
    for _ in $(seq 200); do
      prepare "$verb"
      # shellcheck disable=SC2086
      outcome=$(memory_outcome "$kib" $command)
      [ "$outcome" = done ] && break
      [ "$outcome" = memory ] || outcomes+="$kib KiB: $outcome; "
      case $verb in
        load) [ "$("$R" stat l.dat | grep records)" = "records      0" ] || outcomes+="$kib KiB: records loaded; " ;;
        save) [ "$(cat saved.seq)" = old ] || outcomes+="$kib KiB: target changed; " ;;
        create) [ "$outcome" = done ] || [ ! -e c.dat ] || outcomes+="$kib KiB: file made; " ;;
      esac
      kib=$((kib + 32))
    done
    check "$command under memory limits from $high KiB: the out-of-memory report up to success at $kib KiB" "done" "$outcomes$outcome"
  done
  check "memory limits: no temporary file left" "" "$(find . -name '.rmutil-save-*' -o -name '.rm-new-*')"
else
  echo "skipped: memory limits do not fit this build"
fi

finish
