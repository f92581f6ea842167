#!/usr/bin/env bash
# The exit statuses of rmutil, of vtrel's own options and of vtrel-undo, as
# one table of command, input and status. rmutil: 0 done and the file sound,
# 1 the file has problems, 2 a usage error or a failure. vtrel-undo: 0 all
# undone, 1 some accounts left alone, 2 a usage error or a report it cannot
# read, 90 a fatal report. Usage: exit_status_e2e.sh BIN_DIR
set -u
source "$(dirname "$0")/lib.sh"
e2e_start "$1"
need_sqlite3
cd "$WORK"
export VANTREL_SCREEN=off

# The inputs: a sound file, a damaged one, an empty one, sequential files good
# and bad, a file that is no record file, a host folder whose account file the
# operator may only read.
V=$BIN/vtrel U=$BIN/vtrel-undo
layout="--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase"
"$BIN/mkaccounts" --count 50 > good.seq
# shellcheck disable=SC2086
"$R" create sound.dat $layout && "$R" load sound.dat good.seq && "$R" create empty.dat $layout || exit 1
cp sound.dat damaged.dat && sqlite3 damaged.dat "UPDATE rm_record SET data = x'00' WHERE position = 9"
head -c 700 good.seq > cut.seq
echo "not a record file" > text.dat
mkdir -p host && cp sound.dat host/bbsusr.dat && chmod 644 host/bbsusr.dat
read_only_sum=$(md5sum < host/bbsusr.dat)
AS=""
if [ "$(id -u)" -eq 0 ]; then
  # Root may write anything: the operator who may only read is nobody.
  chmod 755 "$WORK" host && cp "$V" vtrel-copy && chmod 755 vtrel-copy && V=$WORK/vtrel-copy
  cp "$U" undo-copy && chmod 755 undo-copy && U=$WORK/undo-copy
  AS="setpriv --reuid=65534 --regid=65534 --clear-groups"
else
  chmod 444 host/bbsusr.dat && chmod 555 host
fi
# Host folders for vtrel-undo, each with a copy of the sound file: a run's
# report, a list's, a wrapped one and an empty one; a run whose accounts
# changed since; a run to undo into a full output and a closed pipe.
for d in undo-a undo-b undo-c; do mkdir -p $d && cp sound.dat $d/bbsusr.dat; done
(cd undo-a && "$V" +1 > run.txt && "$V" LIST > list.txt && fold -w 40 run.txt > wrapped.txt) 2>/dev/null
: > undo-a/empty.txt
(cd undo-b && "$V" +2 > since.txt && "$V" -1 > /dev/null) 2>/dev/null
(cd undo-c && "$V" +3 > run.txt) 2>/dev/null

# status | input | command (run by bash in the work folder)
while IFS='|' read -r expected input command; do
  [ -z "$expected" ] && continue
  rm -f out.seq
  bash -c "$command" >/dev/null 2>&1
  check "$input: $command" "$expected" $?
done <<TABLE
0|help|"$R" --help
0|help|"$R" -h
2|standard output full|"$R" --help >/dev/full
0|help of a command|"$R" create --help
0|help of a command|"$R" load sound.dat -h
2|standard output full|"$R" save --help >/dev/full
0|version|"$R" --version
2|unknown option|"$R" --hepl
2|unknown option of a command|"$R" stat --hepl sound.dat
0|a file after --|"$R" stat -- sound.dat
2|no command|"$R"
2|unknown command|"$R" frobnicate
2|usage error|"$R" create new.dat --key 1:4
2|bad key definition|"$R" create new.dat --record-length 10 --key 1:4:float
0|a new file|"$R" create new.dat --record-length 10 --key 1:4
2|a file that exists|"$R" create sound.dat --record-length 10 --key 1:4
0|sound file|"$R" stat sound.dat
2|missing file|"$R" stat missing.dat
2|no record file|"$R" stat text.dat
0|sound file|"$R" check sound.dat
1|damaged file|"$R" check damaged.dat
2|missing file|"$R" check missing.dat
2|no record file|"$R" check text.dat
0|good sequential file|"$R" load empty.dat good.seq
2|sequential file cut short|"$R" load empty.dat cut.seq
2|missing sequential file|"$R" load empty.dat missing.seq
2|duplicate records|"$R" load sound.dat good.seq
0|sound file|"$R" save sound.dat out.seq
2|damaged file|"$R" save damaged.dat out.seq
0|sound file|"$R" save sound.dat out.seq --salvage
1|damaged file|"$R" save damaged.dat out.seq --salvage
2|missing file|"$R" save missing.dat out.seq --salvage
2|full output|"$R" save sound.dat /dev/full
2|full output|"$R" save damaged.dat /dev/full --salvage
2|standard output full|"$R" stat sound.dat >/dev/full
2|standard output full|"$R" check sound.dat >/dev/full
2|standard output full|"$R" --version >/dev/full
2|standard error full|"$R" check damaged.dat 2>/dev/full
2|standard error full|"$R" stat missing.dat 2>/dev/full
2|standard error full|"$R" save damaged.dat out.seq --salvage 2>/dev/full
0|help|"$V" --help
0|help|"$V" -h
1|standard output full|"$V" --help >/dev/full
1|amount beyond the range|"$V" +2147483648
1|amount beyond the range|"$V" =-2147483649
0|version|"$V" --version
1|standard output full|"$V" --version >/dev/full
1|no argument|"$V"
0|file the operator may only read|cd host && $AS "$V" LIST
90|file the operator may only read|cd host && $AS "$V" +1
0|help|"$U" --help
0|help|"$U" -h
0|version|"$U" --version
2|standard output full|"$U" --version >/dev/full
2|standard output full|"$U" --help >/dev/full
2|no argument|"$U"
2|unknown option|"$U" --dry-run undo-a/run.txt
2|standard input|"$U" - < undo-a/run.txt
2|two reports|"$U" undo-a/run.txt undo-a/list.txt
2|missing report|cd undo-a && "$U" missing.txt
2|a folder|cd undo-a && "$U" .
2|a device|cd undo-a && "$U" /dev/zero
2|wrapped report|cd undo-a && "$U" wrapped.txt
2|empty report|cd undo-a && "$U" empty.txt
2|no account file here|"$U" undo-a/run.txt
2|standard output is the report|cd undo-a && "$U" run.txt >> run.txt
0|report of a list|cd undo-a && "$U" list.txt
0|report of a list, no account file here|"$U" undo-a/list.txt
2|accounts changed since, standard error full|cd undo-b && "$U" since.txt 2>/dev/full
1|accounts changed since|cd undo-b && "$U" since.txt
90|standard output full|cd undo-c && "$U" run.txt >/dev/full
90|file the operator may only read|cd host && $AS "$U" ../undo-c/run.txt
0|a complete run|cd undo-a && "$U" run.txt
0|a run undone already|cd undo-a && "$U" run.txt
0|standard output a closed pipe|cd undo-c && "$U" run.txt | true; exit \${PIPESTATUS[0]}
TABLE
check "the account file the operator may only read is unchanged" \
  "$read_only_sum" "$(md5sum < host/bbsusr.dat)"
for d in undo-a undo-c; do
  check "vtrel-undo: the run of $d undone, every record as at the start" \
    "$("$R" save sound.dat - | md5sum)" "$("$R" save $d/bbsusr.dat - | md5sum)"
done

finish
