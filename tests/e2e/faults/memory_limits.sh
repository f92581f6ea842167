#!/usr/bin/env bash
# Real memory limits (prlimit --as), from the lowest under which vtrel starts
# up to a whole pass. Every limit ends in a whole pass or in a report with its
# log line; none in an abort. Memory that runs out is reported as such, and
# every account that a report line names as changed is changed.
# Usage: memory_limits.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
command -v prlimit >/dev/null || skip "prlimit is missing: no memory limit can be set"

fresh_file "$WORK/limit" 300
kib=$(lowest_start "$WORK/limit" +1)
reports=0 memory_reports=0 done_at=""
for _ in $(seq 120); do
  balances "$WORK/limit" > "$WORK/before.txt"
  rm -f "$WORK/limit/CATASTRO.TXT"
  outcome=$(limit_outcome "$kib" "$WORK/limit" +1)
  case $outcome in
    start) ;;
    done) done_at=$kib; break ;;
    memory | report:*)
      reports=$((reports + 1))
      [ "$outcome" = memory ] && memory_reports=$((memory_reports + 1))
      err=$(cat "$WORK/limit/limit.err")
      check_contains "limit $kib KiB: the exit line" "Unexpected exit, no recovery method supplied..." "$err"
      check "limit $kib KiB: one log line" 1 "$(wc -l < "$WORK/limit/CATASTRO.TXT" 2>/dev/null)"
      check "limit $kib KiB: the log holds the report's message" 1 \
        "$(grep -cF " $(sed -n 2p <<<"$err")" "$WORK/limit/CATASTRO.TXT" 2>/dev/null)"
      [ "$outcome" = memory ] || check "limit $kib KiB: exhausted memory reported as such" memory "$outcome"
      ;;
    *) check "limit $kib KiB: a report or a whole pass" "memory or done" "$outcome" ;;
  esac
  balances "$WORK/limit" > "$WORK/after.txt"
  check "limit $kib KiB: balances agree with the report" agree \
    "$(agree "$WORK/before.txt" "$WORK/after.txt" 1 "$WORK/limit/limit.out")"
  kib=$((kib + 16))
done
check "limits: some ended in the out-of-memory report" 1 "$([ "$memory_reports" -ge 3 ] && echo 1)"
check "limits: a whole pass once there is enough" 1 "$([ -n "$done_at" ] && echo 1)"
check "limits: the file passes the check" ok "$("$BIN/rmutil" check "$WORK/limit/bbsusr.dat")"

finish
