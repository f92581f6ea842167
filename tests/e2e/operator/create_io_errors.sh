#!/usr/bin/env bash
# An input/output error injected (strace) at every system call of rmutil
# create, for a new file (CASE new) or over an existing one (CASE replace).
# Each run either makes a sound file and nothing else, or fails with a status
# and leaves the folder as it was (a replaced file whole and unchanged); a
# failed sync of the folder after the rename is the one failure that leaves
# the new file in place.
# Usage: create_io_errors.sh BIN_DIR new|replace
set -u
source "$(dirname "$0")/../lib.sh"
e2e_start "$1"
need_strace

name=$2
case $name in new) replace=no ;; replace) replace=yes ;; *) echo "unknown case $name"; exit 2 ;; esac
dir=$WORK/inject-$name
mkdir -p "$dir"
if [ "$replace" = yes ]; then
  fresh_file "$dir/old" 50
  cp -a "$dir/old/bbsusr.dat" "$dir/original.dat"
fi
reset_target() {
  rm -rf "$dir/t" && mkdir "$dir/t"
  [ "$replace" = yes ] && cp -a "$dir/original.dat" "$dir/t/bbsusr.dat"
}
reset_target
(cd "$dir/t" && strace -f -y -o "$dir/trace.txt" "$R" create bbsusr.dat --replace "${KEYS[@]}" >/dev/null)
# Every call from the first that names the file: its system call and the
# number of its invocation among the calls of that system call (strace
# counts them so). brk is left out: it never fails with an error number
# (the kernel answers the old break), and C's allocator takes an injected
# one for an address. So are the calls that look at other processes in /proc
# (for one that has the file open): each such look that fails is a process
# that cannot be looked into, which refuses the replace, as a failed look at
# any of them does; they are many, one alike the other.
awk '/^[0-9]+ (\+\+\+|---)/ { next }
     { name = $2; sub(/\(.*/, "", name); n[name]++ }
     /bbsusr.dat/ && !/execve/ { started = 1 }
     started && name != "brk" && !/\/proc\// { print name, n[name] }' "$dir/trace.txt" > "$dir/calls.txt"
made=0 failed_runs=0 bad=0
while read -r call nth; do
  reset_target
  (cd "$dir/t" && timeout 20 strace -f -o /dev/null -e inject="$call":error=EIO:when="$nth" \
    "$R" create bbsusr.dat --replace "${KEYS[@]}" >/dev/null 2>"$dir/err.txt" </dev/null)
  status=$?
  left=$(ls -A "$dir/t" | tr '\n' ' ')
  if [ $status -eq 0 ]; then
    made=$((made + 1))
    [ "$left" = "bbsusr.dat " ] && [ "$("$R" check "$dir/t/bbsusr.dat" 2>&1)" = ok ] &&
      [ "$("$R" stat "$dir/t/bbsusr.dat" | awk '/^records/ { print $2 }')" = 0 ] || bad=$((bad + 1))
  elif [ $status -ge 124 ]; then
    bad=$((bad + 1))  # a hang, a crash
    echo "$call #$nth: status $status" >&2
  else
    failed_runs=$((failed_runs + 1))
    if [ "$replace" = yes ] && cmp -s "$dir/t/bbsusr.dat" "$dir/original.dat" && [ "$left" = "bbsusr.dat " ]; then
      :
    elif [ "$replace" = no ] && [ -z "$left" ]; then
      :
    elif [ "$left" = "bbsusr.dat " ] && [ "$("$R" check "$dir/t/bbsusr.dat" 2>&1)" = ok ] &&
      grep -q 'status 2 ' "$dir/err.txt"; then
      :  # the folder's sync after the rename failed: reported, the new file in place
    else
      bad=$((bad + 1))
      echo "$call #$nth: status $status, left: $left" >&2
    fi
  fi
done < "$dir/calls.txt"
check "create ($name): every injected error ends in a whole file or none" 0 "$bad"
check "create ($name): some runs failed" 1 "$([ $failed_runs -gt 20 ] && echo 1)"
check "create ($name): some runs made the file" 1 "$([ $made -gt 0 ] && echo 1)"

finish
