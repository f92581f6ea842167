#!/usr/bin/env bash
# A longer pass (20,000 accounts) under real memory limits: memory runs out as
# the log's index grows (its mapping fails, which SQLite reports as an I/O
# error), still reported as such, up to the limit of a whole pass.
# Usage: memory_limits_long_pass.sh BIN_DIR
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
command -v prlimit >/dev/null || skip "prlimit is missing: no memory limit can be set"

fresh_file "$WORK/long-limit" 20000
kib=$(lowest_start "$WORK/long-limit" +1) outcomes=""
for _ in $(seq 40); do
  outcome=$(limit_outcome "$kib" "$WORK/long-limit" +1)
  [ "$outcome" = done ] && break
  [ "$outcome" = memory ] || [ "$outcome" = start ] || outcomes+="$kib KiB: $outcome; "
  kib=$((kib + 128))
done
check "long pass under limits: the out-of-memory report up to a whole pass" "done" "$outcomes$outcome"

finish
