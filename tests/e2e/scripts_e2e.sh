#!/usr/bin/env bash
# The scripts as a newcomer meets them: scripts/setup-deps run by a user who is
# not root, with or without a sudo that refuses, says what to install and ends
# with status 1 instead of failing half way; scripts/test after the README's
# own build block runs the tests, and fails when no test ran.
# Usage: scripts_e2e.sh SOURCE_DIR
set -u
SOURCE=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
chmod 755 "$WORK"

# A PATH of its own: dpkg-query that finds every package but lintian (or
# every one), a sudo that refuses (or none), and the tools the script needs.
# fake_path DIR ALL_INSTALLED WITH_SUDO
fake_path() {
  mkdir -p "$1"
  for tool in grep id; do ln -sf "$(command -v "$tool")" "$1/$tool"; done
  cat > "$1/dpkg-query" <<FAKE
#!/bin/bash
[ "\${@: -1}" = lintian ] && [ "$2" = no ] && exit 1
printf 'install ok installed'
FAKE
  if [ "$3" = yes ]; then
    printf '#!/bin/bash\necho "sudo: a password is required" >&2\nexit 1\n' > "$1/sudo"
  fi
  chmod 755 "$1"/*
}
AS=""
[ "$(id -u)" -eq 0 ] && AS="setpriv --reuid=65534 --regid=65534 --clear-groups"
BASH=$(command -v bash)
told="setup-deps: these packages are missing: lintian
setup-deps: install them as root, then run again:
  apt-get install lintian"
for sudo in yes no; do
  expected="installing: lintian"$'\n'
  [ "$sudo" = yes ] && expected+="sudo: a password is required"$'\n'  # sudo's own word
  expected+=$told
  fake_path "$WORK/$sudo" no "$sudo"
  # shellcheck disable=SC2086
  err=$(cd "$WORK" && $AS env -i PATH="$WORK/$sudo" "$BASH" "$SOURCE/scripts/setup-deps" 2>&1 </dev/null)
  check "setup-deps, a package missing, sudo: $sudo: status" 1 $?
  check "setup-deps, a package missing, sudo: $sudo: what to install" "$expected" "$err"
done
fake_path "$WORK/all" yes no
# shellcheck disable=SC2086
err=$(cd "$WORK" && $AS env -i PATH="$WORK/all" "$BASH" "$SOURCE/scripts/setup-deps" 2>&1 </dev/null)
check "setup-deps, nothing missing: status" 0 $?
check "setup-deps, nothing missing: says nothing" "" "$err"

# --- scripts/test after the README's build block -------------------------------
# The real scripts/test in a small tree of one test (its setup-deps installs
# nothing), configured first as the README's build block configures build/.
configure=$(grep -E '^cmake -S \. -B build ' "$SOURCE/README.md" | head -1 | sed 's/ *#.*//')
check "the README has a build block" yes "$([ -n "$configure" ] && echo yes)"
tree=$WORK/tree
mkdir -p "$tree/scripts"
cp "$SOURCE/scripts/test" "$tree/scripts/test"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup-deps"
chmod 755 "$tree/scripts/test" "$tree/scripts/setup-deps"
fixture() {  # fixture TESTS: the tree's CMakeLists.txt, with TESTS (CMake lines) when testing
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(Fixture NONE)\ninclude(CTest)\nif(BUILD_TESTING)\n%s\nendif()\n' \
    "$1" > "$tree/CMakeLists.txt"
  rm -rf "$tree/build"
  (cd "$tree" && eval "$configure" >/dev/null)
}
fixture "add_test(NAME fixture_passes COMMAND true)"
out=$(cd "$tree" && scripts/test 2>&1); status=$?
check "scripts/test after the README's build block: status" 0 "$status"
check_contains "scripts/test after the README's build block: the test ran" \
  "100% tests passed, 0 tests failed out of 1" "$out"
fixture ""
out=$(cd "$tree" && scripts/test 2>&1); status=$?
check "scripts/test where no test ran: a failure" 1 "$([ "$status" -ne 0 ] && echo 1)"
check_contains "scripts/test where no test ran: said so" "scripts/test: no test ran" "$out"

finish
