#!/usr/bin/env bash
# A hostile file in place of bbsusr.dat: vtrel +1 stops with the OPEN report
# naming the file, leaves it untouched and leaves no journal beside it.
# KIND is one of: empty, random (64 KiB of noise), foreign (an SQLite file of
# another program), folder, unreadable (mode 000; run as nobody when root).
# Usage: hostile_file.sh BIN_DIR KIND
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
kind=$2
dir=$WORK/hostile-$kind
mkdir -p "$dir"
VTREL=$BIN/vtrel AS_USER=()
case $kind in
  empty) : > "$dir/bbsusr.dat" ;;
  random) head -c 65536 /dev/urandom > "$dir/bbsusr.dat" ;;
  foreign)
    command -v sqlite3 >/dev/null || skip "sqlite3 is missing: no foreign SQLite file can be made"
    sqlite3 "$dir/bbsusr.dat" "CREATE TABLE accounts(id, credits); INSERT INTO accounts VALUES ('a', 1);" ;;
  folder) mkdir "$dir/bbsusr.dat" ;;
  unreadable)
    fresh_file "$WORK/sound" 10
    cp "$WORK/sound/bbsusr.dat" "$dir/bbsusr.dat"
    chmod 000 "$dir/bbsusr.dat"
    if [ "$(id -u)" -eq 0 ]; then
      # Root reads any file: this case runs as nobody, with a copy of the
      # program that nobody can reach wherever the build tree lies.
      command -v setpriv >/dev/null || skip "setpriv is missing: root cannot run as nobody to meet an unreadable file"
      chmod 777 "$WORK" "$dir"
      cp "$BIN/vtrel" "$WORK/vtrel" && chmod 755 "$WORK/vtrel"
      VTREL=$WORK/vtrel AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    fi ;;
  *) echo "hostile_file.sh: unknown kind $kind"; exit 2 ;;
esac

before=$(stat -c '%F %s %Y %a' "$dir/bbsusr.dat"; cat "$dir/bbsusr.dat" 2>/dev/null | md5sum)
(cd "$dir" && "${AS_USER[@]}" "$VTREL" +1 > "$dir/out.txt" 2>"$dir/err.txt")
status=$?
check "hostile $kind: exit 90" 90 "$status"
check_contains "hostile $kind: OPEN report with a status" 'BTRIEVE OPEN ERROR ' "$(cat "$dir/err.txt")"
check_contains "hostile $kind: names the file" 'ON FILE "bbsusr.dat"' "$(cat "$dir/err.txt")"
check "hostile $kind: file untouched" "$before" "$(stat -c '%F %s %Y %a' "$dir/bbsusr.dat"; cat "$dir/bbsusr.dat" 2>/dev/null | md5sum)"
check "hostile $kind: no journal left beside it" "" "$(ls "$dir" | grep -E 'bbsusr.dat-(wal|shm|journal)')"

finish
