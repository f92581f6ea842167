#!/usr/bin/env bash
# vtrel on account files that were damaged or crafted by hand: it stops with
# its fatal report (exit 90, a CATASTRO.TXT line) as soon as it meets the
# damage, instead of ending as if the pass were complete or corrupting its own
# memory. Usage: damaged_e2e.sh BIN_DIR
set -u
source "$(dirname "$0")/lib.sh"
e2e_start "$1"

"$BIN/mkaccounts" --count 2000 --seed 3 > "$WORK/accounts.seq"

# damaged NAME REPORT SQL: a fresh file of 2000 accounts, edited with SQL;
# vtrel +1 must stop with REPORT, and vtrel LIST too.
damaged() {
  local dir=$WORK/$1
  mkdir -p "$dir"
  "$BIN/rmutil" create "$dir/bbsusr.dat" --record-length 338 \
    --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase >/dev/null || exit 1
  "$BIN/rmutil" load "$dir/bbsusr.dat" "$WORK/accounts.seq" || exit 1
  sqlite3 "$dir/bbsusr.dat" "$3" || exit 1
  for args in +1 LIST; do
    rm -f "$dir/CATASTRO.TXT"
    (cd "$dir" && "$BIN/vtrel" $args > "$dir/out.txt" 2> "$dir/err.txt")
    check "$1, $args: fatal stop" 90 $?
    check_contains "$1, $args: the report" "$2" "$(cat "$dir/err.txt")"
    check "$1, $args: one log line" 1 "$(grep -c "$2" "$dir/CATASTRO.TXT")"
  done
}

# A layout whose rows say more than the file's layout block (an extra
# segment of key 0): refused at open as a damaged file, never used to size a
# buffer.
damaged layout 'BTRIEVE OPEN ERROR 2 ON FILE "bbsusr.dat"' \
  "INSERT INTO rm_segment VALUES (0, 1, 31, 200, 0, 0, 0)"
# A record whose bytes no longer match its index entry, half way through.
damaged record 'BTRIEVE QUERY-NP ERROR 2 ON FILE "bbsusr.dat"' \
  "UPDATE rm_record SET data = 'zzzz' || substr(data, 5) WHERE position = 1000"
# An index entry whose record is gone.
damaged entry 'BTRIEVE QUERY-NP ERROR 2 ON FILE "bbsusr.dat"' \
  "DELETE FROM rm_record WHERE position = 1000"
# A record cut short.
damaged short 'BTRIEVE QUERY-NP ERROR 2 ON FILE "bbsusr.dat"' \
  "UPDATE rm_record SET data = substr(data, 1, 100) WHERE position = 1000"

finish
