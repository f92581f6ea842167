#!/usr/bin/env bash
# Something not a file at a companion's name: what rmutil says. The
# explanation names what lies there and the next step, on the failure's one
# line, which sends the operator neither to the system log (no disk is
# failing) nor to rmutil check (which would meet the same).
# Usage: odd_companions.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"

fresh_file "$WORK/odd" 10
while read -r name make; do
  (cd "$WORK/odd" && eval "$make")
  err=$(cd "$WORK/odd" && timeout 10 "$R" stat bbsusr.dat 2>&1 >/dev/null)
  status=$?
  check "$name: refused" 2 $status
  check "$name: no step the other way" 0 "$(head -1 <<<"$err" | grep -c 'disk may be failing\|run rmutil check')"
  check_contains "$name: what lies there, and the next step" "move it away" "$err"
  check "$name: one line" 1 "$(wc -l <<<"$err")"
  rm -rf "$WORK/odd/bbsusr.dat-wal" "$WORK/odd/bbsusr.dat-shm" "$WORK/odd/bbsusr.dat-journal"
done <<'CASES'
fifo-shm mkfifo bbsusr.dat-shm
folder-wal mkdir bbsusr.dat-wal
link-journal ln -s /etc/passwd bbsusr.dat-journal
fifo-journal mkfifo bbsusr.dat-journal
CASES

finish
