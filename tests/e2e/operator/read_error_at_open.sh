#!/usr/bin/env bash
# An input/output error (injected with strace) reading the file at open is an
# I/O error (2), not a file that is no record file (30).
# Usage: read_error_at_open.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
need_strace

fresh_file "$WORK/eio" 10
(cd "$WORK/eio" && strace -o trace.txt -e trace=openat,pread64 "$R" stat bbsusr.dat >/dev/null)
read_at=$(awk '/^openat\(.*"bbsusr.dat"/ { seen = 1 } seen && /^pread64\(/ { print n + 1; exit } /^pread64\(/ { n++ }' "$WORK/eio/trace.txt")
err=$(cd "$WORK/eio" && strace -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when="$read_at" \
  "$R" stat bbsusr.dat 2>&1 >/dev/null)
check "a read error at open: an I/O error, its cause and the next step" \
  "rmutil: bbsusr.dat: open failed: status 2 (I/O error): Input/output error; the disk may be failing: look at the system log (dmesg), then run rmutil check bbsusr.dat" \
  "$(head -1 <<<"$err")"

finish
