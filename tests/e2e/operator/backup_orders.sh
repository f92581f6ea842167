#!/usr/bin/env bash
# Backups taken with cp during a pass, the log and the file in either order
# (cp bbsusr.dat-wal bak/; cp bbsusr.dat bak/, and the other way round), on a
# loaded machine, each put back later in a folder of its own: it opens as
# one state that existed (the pass's change on a first part of the accounts
# in key order, none on the rest), with its log taken in or set aside, and
# rmutil check never calls a state that never existed sound.
# Usage: backup_orders.sh BIN_DIR [ROUNDS]
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
rounds=${2:-${VANTREL_BACKUP_ROUNDS:-8}}

load_machine

fresh_file "$WORK/base" 30000
balances "$WORK/base" > "$WORK/before.txt"
for order in log-first file-first; do
  for round in $(seq "$rounds"); do
    name="$order, round $round"
    dir=$WORK/p && rm -rf "$dir" "$WORK/bak" && mkdir -p "$dir" "$WORK/bak"
    cp "$WORK/base/bbsusr.dat" "$dir/"
    start_pass "$dir"
    wait_for '[ "$(wc -l < "$dir/report.txt")" -ge $((1000 + 3000 * round)) ] || ! kill -0 $pass 2>/dev/null' 120
    if [ $order = log-first ]; then
      cp "$dir/bbsusr.dat-wal" "$WORK/bak/" && cp "$dir/bbsusr.dat" "$WORK/bak/"
    else
      cp "$dir/bbsusr.dat" "$WORK/bak/" && cp "$dir/bbsusr.dat-wal" "$WORK/bak/"
    fi
    wait $pass
    check "$name: the pass ends" 0 $?
    rm -rf "$WORK/put" && mkdir "$WORK/put" && cp "$WORK/bak/"* "$WORK/put/"
    checked=$("$BIN/rmutil" check "$WORK/put/bbsusr.dat" 2>/dev/null)
    balances "$WORK/put" > "$WORK/after.txt"
    state=$(changed_prefix "$WORK/before.txt" "$WORK/after.txt")
    check "$name: opens as a state that existed" yes "$([[ $state =~ ^[0-9]+$ ]] && echo yes)"
    check "$name: check calls it sound only as such" yes \
      "$([ "$checked" != ok ] || [[ $state =~ ^[0-9]+$ ]] && echo yes)"
  done
done

finish
