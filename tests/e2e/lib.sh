# Helpers shared by the end-to-end scripts: assertions, the setup of a run, a
# fresh account file, waits for a condition, and the fault drivers.
#
# Layout: each script in tests/e2e/ is one CTest test (NAME_e2e.sh is
# NAME_end_to_end). The faults of tests/e2e/faults/ and tests/e2e/operator/
# are one CTest test each (faults_NAME, operator_NAME; a script that takes a
# case argument is one test per case), so that each runs alone with
# `ctest -R faults_killed_runs` and all run at once with `ctest -j`.
# A case that cannot run on this machine calls skip, which exits with
# SKIP_STATUS; tests/CMakeLists.txt registers that status as a CTest skip.
SKIP_STATUS=77
skip() {  # skip REASON: this test cannot run here
  echo "SKIP: $*"
  exit "$SKIP_STATUS"
}

# wait_for CONDITION SECONDS: evaluates CONDITION (a shell command) every
# 20 ms until it holds; returns 1 if it still does not after SECONDS (whole
# seconds, so up to one more).
wait_for() {
  local condition=$1 deadline=$((SECONDS + $2))
  until eval "$condition"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "timed out after $2 s waiting for: $condition" >&2
      return 1
    fi
    sleep 0.02
  done
}

# e2e_start BIN_DIR: the start of a script: BIN (the programs), R (rmutil),
# WORK (a folder removed at the end, as are the script's background jobs),
# the plain screen.
e2e_start() {
  BIN=$(cd "$1" && pwd)
  R=$BIN/rmutil
  WORK=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT
  export VANTREL_SCREEN=plain
}

# The account file's layout.
KEYS=(--record-length 338 --key 1:30:zstring:nocase --key 257:16:zstring:dup:mod:nocase)

fresh_file() {  # fresh_file DIR COUNT: DIR holds a new bbsusr.dat of COUNT accounts and nothing else
  rm -rf "$1" && mkdir -p "$1"
  "$BIN/rmutil" create "$1/bbsusr.dat" "${KEYS[@]}" >/dev/null || exit 1
  "$BIN/mkaccounts" --count "$2" --seed 7 > "$1/accounts.seq"
  "$BIN/rmutil" load "$1/bbsusr.dat" "$1/accounts.seq" || exit 1
  rm "$1/accounts.seq"
}

balances() {  # balances DIR > "id balance" lines in key order
  (cd "$1" && "$BIN/vtrel" LIST 2>/dev/null) | tail -n +2 | awk '{ print $1, $NF }'
}

undo() {  # undo DIR ARGS...: runs vtrel-undo ARGS in DIR; sets out, err, status
  local dir=$1
  shift
  out=$(cd "$dir" && "$BIN/vtrel-undo" "$@" 2>"$WORK/undo.err")
  status=$?
  err=$(cat "$WORK/undo.err")
}

need_sqlite3() {  # need_sqlite3: the sqlite3 shell, which damages files for the test, or a failure
  command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/setup-deps installs it)"; exit 1; }
}

# start_pass DIR: starts vtrel +1 in DIR in the background, its report in
# DIR/report.txt (there from the start) and its messages in DIR/pass.err;
# pass is its process id.
start_pass() {
  touch "$1/report.txt"
  (cd "$1" && exec "$BIN/vtrel" +1 > "$1/report.txt" 2>"$1/pass.err") &
  pass=$!
}

need_strace() {  # need_strace: skips the test where strace cannot trace (no strace, no ptrace)
  strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
}

# pipe_bytes FD: how many bytes wait in the pipe open on this shell's FD.
pipe_bytes() {
  python3 -c 'import fcntl, struct, sys, termios
print(struct.unpack("i", fcntl.ioctl(int(sys.argv[1]), termios.FIONREAD, b"\0" * 4))[0])' "$1"
}

# killed_pass DIR LINES: starts vtrel +1 in DIR, its report in DIR/report.txt,
# and kills it with SIGKILL once the report has LINES lines (or after 30 s).
killed_pass() {
  (cd "$1" && exec "$BIN/vtrel" +1 > "$1/report.txt" 2>/dev/null) &
  local pid=$!
  wait_for "[ \"\$(wc -l 2>/dev/null < '$1/report.txt' || echo 0)\" -ge $2 ]" 30
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
}

passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}
check_contains() {  # check_contains NAME NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  missing: %q\n  in:      %q\n' "$1" "$2" "$3"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# agree BEFORE AFTER ALLOWED_MISSES REPORT...: every account's balance moved by
# the number of report lines that name it (each report line is one +1, each
# note of a failed rewrite takes one back), with at most ALLOWED_MISSES
# accounts one short (a line written, its rewrite not: a killed run).
agree() {
  local before=$1 after=$2 misses=$3
  shift 3
  awk -v misses="$misses" '
    FILENAME == ARGV[1] { old[$1] = $2; next }
    FILENAME == ARGV[2] { new[$1] = $2; next }
    / -> / { lines[$1]++ }
    / not changed: its rewrite failed$/ { lines[$1]-- }
    END {
      bad = 0; short = 0
      for (id in old) {
        d = new[id] - old[id]
        if (d < -2000000000) d += 4294967296
        if (d == lines[id]) continue
        if (d == lines[id] - 1) { short++; continue }
        bad++
        if (bad < 5) printf "account %s: %s -> %s with %d report lines\n", id, old[id], new[id], lines[id] > "/dev/stderr"
      }
      if (bad == 0 && short <= misses) print "agree"; else printf "%d wrong, %d short\n", bad, short
    }' "$before" "$after" "$@"
}

# --- real memory limits -------------------------------------------------------------
# Runs under an address-space limit of a given size; the programs see a small,
# fixed environment, so that a limit found once holds for later runs.
OOM_MESSAGE="There is not enough memory to continue."

limited() {  # limited KIB DIR PROGRAM ARGS... > out, 2> err; returns its status
  local kib=$1 dir=$2
  shift 2
  (cd "$dir" && exec env -i PATH=/usr/bin:/bin VANTREL_SCREEN=plain \
    prlimit --as=$((kib * 1024)) "$@" </dev/null)
}

# limit_outcome KIB DIR ARGS...: runs vtrel with ARGS in DIR under the limit and
# prints what became of it: "start" (the program never got to its summary
# line), "done" (exit 0), "memory" (exit 90 with the out-of-memory report),
# "report: <first message line>" (exit 90 with another report), or
# "status <n>" for anything else. Its output is left in DIR/limit.out and
# DIR/limit.err.
limit_outcome() {
  local kib=$1 dir=$2
  shift 2
  limited "$kib" "$dir" "$BIN/vtrel" "$@" >"$dir/limit.out" 2>"$dir/limit.err"
  local status=$?
  if [ ! -s "$dir/limit.out" ]; then
    echo start
  elif [ "$status" -eq 0 ]; then
    echo done
  elif [ "$status" -eq 90 ] && grep -q "^$OOM_MESSAGE\$" "$dir/limit.err"; then
    echo memory
  elif [ "$status" -eq 90 ]; then
    echo "report: $(sed -n 2p "$dir/limit.err")"
  else
    echo "status $status"
  fi
}

# lowest_start DIR ARGS...: the smallest limit in KiB (to 16 KiB) under which
# vtrel gets as far as its summary line.
lowest_start() {
  local dir=$1 low=1024 high=262144 middle
  shift
  while [ $((high - low)) -gt 16 ]; do
    middle=$(((low + high) / 2))
    if [ "$(limit_outcome "$middle" "$dir" "$@")" = start ]; then low=$middle; else high=$middle; fi
  done
  echo "$high"
}

# memory_limit DIR ARGS...: a limit in KiB under which vtrel starts and then
# ends in the out-of-memory report: the middle of the first run of such limits
# above the lowest start. Prints nothing when there is none.
memory_limit() {
  local dir=$1 kib first="" last=""
  shift
  kib=$(lowest_start "$dir" "$@")
  for _ in $(seq 80); do
    if [ "$(limit_outcome "$kib" "$dir" "$@")" = memory ]; then
      [ -z "$first" ] && first=$kib
      last=$kib
    elif [ -n "$first" ]; then
      break
    fi
    kib=$((kib + 8))
  done
  [ -n "$first" ] && echo $(((first + last) / 2))
}

# --- runs killed at a random moment --------------------------------------------------
# killed_after SECONDS DIR OUT PROGRAM ARGS...: runs PROGRAM in DIR, its
# standard output to OUT, and kills it with SIGKILL after SECONDS.
killed_after() {
  local seconds=$1 dir=$2 out=$3
  shift 3
  (cd "$dir" && exec "$@" > "$out" 2>/dev/null) &
  local pid=$!
  sleep "$seconds"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
# moment SEED LOW SPREAD: a moment in seconds from LOW to LOW + SPREAD, the same for a seed.
moment() { awk -v r="$1" -v low="$2" -v spread="$3" 'BEGIN { srand(r); printf "%.3f", low + rand() * spread }'; }

# --- reports that say exactly what changed ------------------------------------------
# whole_lines REPORT: the lines of REPORT that its last line end closes.
whole_lines() { head -n "$(tr -cd '\n' < "$1" | wc -c)" "$1"; }

# report_true BEFORE AFTER MISSES REPORT: prints "true" when the whole change
# lines of REPORT ("ID CLASS OLD -> NEW", ids of one word) say exactly what
# changed between the balance lists BEFORE and AFTER ("id balance" lines):
# each account a line names went from OLD to NEW, or is still at OLD where a
# note says its rewrite failed or, for at most MISSES lines, where the line
# was out and its change never committed (a killed run); every account no
# line names kept its balance. Otherwise it prints what disagrees.
report_true() {
  whole_lines "$4" | awk -v misses="$3" '
    FILENAME == ARGV[1] { old[$1] = $2; next }
    FILENAME == ARGV[2] { new[$1] = $2; next }
    / -> / { named[$1]++; from[$1] = $(NF - 2); to[$1] = $NF; next }
    / not changed: its rewrite failed$/ { failed[$1] = 1 }
    END {
      bad = 0; short = 0
      for (id in old) {
        if (!(id in new)) { bad++; why = "gone"; }
        else if (!(id in named)) { if (new[id] == old[id]) continue; bad++; why = "changed, no line" }
        else if (named[id] > 1) { bad++; why = "named twice" }
        else if (old[id] != from[id]) { bad++; why = "was not at the line'"'"'s old balance" }
        else if (new[id] == to[id]) continue
        else if (new[id] == from[id] && (failed[id] || ++short <= misses)) continue
        else { bad++; why = "not at the line'"'"'s new balance" }
        if (bad <= 3) printf "%s %s -> %s: %s; ", id, old[id], new[id], why
      }
      if (bad == 0) print "true"; else printf "%d wrong\n", bad
    }' "$1" "$2" -
}

# built_version BIN_DIR: the version the programs of a build tree print, as
# CMakeLists.txt sets it (the build's generated version.h).
built_version() {
  sed -n 's/^#define VANTREL_VERSION "\(.*\)"$/\1/p' "$1/../generated/version.h"
}

# changed_prefix BEFORE AFTER: the balances (as balances prints them) of a
# file before a pass of +1 and after: how many accounts, a first part of them
# in key order, carry the change, or "mixed" when the change is not on such a
# part (a state that never existed), "mismatch" when the accounts differ.
changed_prefix() {
  paste -d' ' "$1" "$2" | awk '
    $1 != $3 { print "mismatch"; exit }
    { d = $4 - $2 }
    d == 1 && !unchanged { n++; next }
    d == 0 { unchanged = 1; next }
    { print "mixed"; exit }
    END { print n + 0 }' | tail -1
}

# load_machine: a busy loop on each processor until the script ends, so that
# a test of timing runs on a loaded machine.
load_machine() {
  hogs=()
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    hogs+=($!)
  done
  trap 'kill "${hogs[@]}" 2>/dev/null' EXIT
}

# build_locale NAME DIR: the locale NAME (en_US.ISO-8859-1, say) built into
# DIR for the test alone, for LOCPATH=DIR; a failure when it cannot be built.
build_locale() {
  mkdir -p "$2"
  localedef -i "${1%%.*}" -f "${1#*.}" "$2/$1" 2>/dev/null || {
    echo "localedef cannot build $1 (the locales package is missing; scripts/setup-deps installs it)"
    exit 1
  }
}
