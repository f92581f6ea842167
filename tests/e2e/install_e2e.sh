#!/usr/bin/env bash
# Vantrel as an operator installs it: the manual pages render without a
# warning (groff, man, mandoc -Tlint), "cmake --install" puts exactly the
# shipped files into a prefix, the Debian package holds them with its
# dependencies, the installed programs run on a demo file and follow the
# command-line conventions, and their bash completion completes them.
# Usage: install_e2e.sh SOURCE_DIR BUILD_DIR VERSION
set -u
SOURCE=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
VERSION=$3
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export VANTREL_SCREEN=plain LC_ALL=C.UTF-8
for tool in groff man mandoc lexgrog dpkg-deb dpkg-shlibdeps cpack lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup-deps installs it)"; exit 1; }
done

# The programs, each with its manual page, and the files an installation
# holds, relative to its root, one a line.
PROGRAMS="rmutil vtrel-accounts vtrel-undo vtrel"
SHIPPED=$( (for p in $PROGRAMS; do
    echo "bin/$p"; echo "share/man/man1/$p.1.gz"; echo "share/bash-completion/completions/$p"
  done
  printf 'share/doc/vantrel/%s\n' README.md changelog.gz copyright record-files.md) | sort)
files_under() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

# make_demo BIN_DIR DIR: the demo account file in DIR, made from the demo's
# list with the vtrel-accounts of BIN_DIR.
make_demo() {
  mkdir -p "$2" && (cd "$2" && "$1/vtrel-accounts" make "$SOURCE/demo-data/accounts.txt")
}
# demo_list BIN_DIR: vtrel LIST of a fresh demo file, with the programs of BIN_DIR.
demo_list() {
  local dir
  dir=$(mktemp -d -p "$WORK")
  make_demo "$1" "$dir" && (cd "$dir" && "$1/vtrel" LIST 2>&1)
}
versions() { sqlite3 "$1" "SELECT position, version FROM rm_record ORDER BY position"; }
# docs_named ROOT: checks that each installed document a manual page names
# (as PREFIX/share/doc/vantrel/..., the installation's own prefix) is in the
# installation whose prefix is ROOT. The pages of vtrel and rmutil name the
# record file format; vtrel-undo's and vtrel-accounts' name no document.
docs_named() {
  local f path named
  for f in $PROGRAMS; do
    named=$(MANWIDTH=200 man -l "$SOURCE/docs/man/$f.1" 2>/dev/null |
      grep -oE '[^ (]*/share/doc/vantrel/[A-Za-z.-]*[A-Za-z]' | sort -u)
    [ "$f" = vtrel-undo ] || [ "$f" = vtrel-accounts ] ||
      check "$f.1 names the installed documents" 1 "$([ -n "$named" ] && echo 1)"
    for path in $named; do
      check "$f.1 names $path: it is under $1" yes \
        "$([[ "$path" == PREFIX/* ]] && [ -f "$1/${path#PREFIX/}" ] && echo yes)"
    done
  done
}
expected_list=$(demo_list "$BUILD/bin")
check_contains "the build tree's demo list" "Sysop                           SYSOP             1000000" "$expected_list"

# --- manual pages: no warning, a NAME line for whatis, nothing wider than 80 ---
pages=$(cd "$SOURCE/docs/man" && ls -- *.1 | sort | tr '\n' ' ')
check "manual pages in the tree: one per program" "$(printf '%s.1 ' $PROGRAMS)" "$pages"
# The pages as built: the tree's pages with the version filled in.
for page in "$BUILD"/man/*.1; do
  name=$(basename "$page")
  check "groff -ww: $name" "" "$(groff -ww -z -man "$page" 2>&1)"
  check "mandoc -Tlint: $name" "" "$(mandoc -Tlint "$page" 2>&1)"
  check "man -l: $name" "" "$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$WORK/page.txt")"
  check "$name fits 80 columns" yes "$([ "$(wc -L <"$WORK/page.txt")" -le 80 ] && echo yes)"
  check "$name has a NAME line" 0 "$(lexgrog "$page" >/dev/null; echo $?)"
  check "$name: its title line names this version" yes \
    "$(sed -n '/^\.TH /p' "$page" | grep -qF "\"Vantrel $VERSION\"" && echo yes)"
done

# --- one version: set in CMakeLists.txt, nowhere else -------------------------
check "the version is set in CMakeLists.txt" yes \
  "$(grep -qE "^project\(Vantrel VERSION $VERSION " "$SOURCE/CMakeLists.txt" && echo yes)"
check "no program source, manual page or changelog names the version itself" "" \
  "$(cd "$SOURCE" && grep -rlF -- "$VERSION" app tools docs/man packaging)"

# --- cmake --install into a fresh prefix --------------------------------------
PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1
check "cmake --install" 0 $?
check "installed files, exactly" "$SHIPPED" "$(files_under "$PREFIX")"
check "installed list of the demo file" "$expected_list" "$(demo_list "$PREFIX/bin")"
check "man finds the installed page" "$PREFIX/share/man/man1/rmutil.1.gz" "$(man -M "$PREFIX/share/man" -w rmutil)"
for f in $PROGRAMS; do
  check "installed $f.1.gz is the built page" 0 "$(zcat "$PREFIX/share/man/man1/$f.1.gz" | cmp -s "$BUILD/man/$f.1" -; echo $?)"
done
docs_named "$PREFIX"

# --- bash completion, as installed: each program's file under its name ------
# completions MODE LINE: what the completion offers for the last word of LINE
# (a line ending in a blank completes an empty word), one a line, run in the
# folder $WORK/completing. MODE plain: bash alone, the program's file
# sourced; loader: bash-completion loaded, which finds the file itself, as
# an interactive shell does, beside the program on the PATH.
completions() {
  (cd "$WORK/completing" && PATH=$PREFIX/bin:$PATH XDG_DATA_DIRS=$PREFIX/share bash --norc -c '
    read -r -a words <<<"$3"
    [ "${3: -1}" = " " ] && words+=("")
    if [ "$1" = plain ]; then
      source "$2/${words[0]}"
    else
      source /usr/share/bash-completion/bash_completion && __load_completion "${words[0]}"
    fi
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMP_LINE=$3 COMP_POINT=${#3}
    function=$(complete -p "${words[0]}" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    "$function" "${words[0]}" "${words[-1]}" "${words[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$1" "$PREFIX/share/bash-completion/completions" "$2")
}
mkdir -p "$WORK/completing" && : > "$WORK/completing/bbsusr.dat" && : > "$WORK/completing/night.txt"
# A name with a blank is one reply, as it is.
: > "$WORK/completing/my list.txt" && : > "$WORK/completing/[1].txt"
[ -f /usr/share/bash-completion/bash_completion ] ||
  { echo "bash-completion is missing (scripts/setup-deps installs it)"; exit 1; }
while IFS='|' read -r line expected; do
  [ -z "$line" ] && continue
  expected=${expected//,/$'\n'}
  for mode in plain loader; do
    check "bash ($mode) completes '$line'" "$expected" "$(completions "$mode" "$line")"
  done
done <<'TABLE'
rmutil st|stat
rmutil |create,stat,load,save,check
rmutil --v|--version
rmutil save bbsusr.dat out.seq --sal|--salvage
rmutil load bbsusr.dat in.seq --r|--replace
rmutil create new.dat --record-length |
rmutil check bbs|bbsusr.dat
vtrel L|LIST
vtrel --h|--help
vtrel-undo ni|night.txt
vtrel-undo --v|--version
vtrel-accounts m|make
vtrel-accounts make --r|--replace
vtrel-accounts make ni|night.txt
vtrel-accounts make my|my list.txt
rmutil load bbsusr.dat my|my list.txt
TABLE
# A name that is a pattern matching another file: bash alone (bash-completion
# has a way of its own with a word that begins with "[").
: > "$WORK/completing/1.txt"
check "bash (plain) completes a name that is a pattern as it is" "[1].txt" \
  "$(completions plain "vtrel-undo [")"
check "the changelog's latest entry is this version" "vantrel ($VERSION) unstable; urgency=medium" \
  "$(zcat "$PREFIX/share/doc/vantrel/changelog.gz" | head -1)"

# --- rmutil's conventions, on the installed program ---------------------------
R=$PREFIX/bin/rmutil
help=$("$R" --help 2>"$WORK/err"); status=$?
check "--help status" 0 "$status"
check "--help writes nothing to standard error" "" "$(cat "$WORK/err")"
check_contains "--help is the usage" "usage: rmutil create FILE --record-length N" "$help"
check "-h is --help" "$help" "$("$R" -h 2>&1)"
check "--version" "rmutil (Vantrel) $VERSION" "$("$R" --version 2>&1)"
for f in $PROGRAMS; do
  check "installed $f --version is PROJECT_VERSION" "$f (Vantrel) $VERSION" \
    "$("$PREFIX/bin/$f" --version 2>&1)"
done
check "vtrel's usage header is PROJECT_VERSION" "Vantrel $VERSION" \
  "$(cd "$WORK" && VANTREL_SCREEN=plain "$PREFIX/bin/vtrel" 2>&1 >/dev/null | head -1)"
out=$("$R" frobnicate 2>"$WORK/err"); status=$?
check "unknown command: status" 2 "$status"
check "unknown command: nothing on standard output" "" "$out"
check "unknown command: named, then where help is, on standard error" \
  "rmutil: unknown command: frobnicate
Try 'rmutil --help'." "$(cat "$WORK/err")"

# vtrel's own options: the usage text or the version, and the file is never
# opened, let alone rewritten.
dir=$WORK/options
make_demo "$PREFIX/bin" "$dir"
before=$(versions "$dir/bbsusr.dat")
usage=$(cd "$WORK" && "$PREFIX/bin/vtrel" 2>/dev/null)
for case in "--help;0;usage" "-h;0;usage" "+100 --help;0;usage" "--version;0;vtrel (Vantrel) $VERSION"; do
  IFS=';' read -r args status expected <<<"$case"
  [ "$expected" = usage ] && expected=$usage
  # shellcheck disable=SC2086
  # (no leak check under ptrace)
  out=$(cd "$dir" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -o "$WORK/trace" -e trace=openat "$PREFIX/bin/vtrel" $args 2>/dev/null)
  check "vtrel $args: status" "$status" $?
  check "vtrel $args: output" "$expected" "$out"
  check "vtrel $args: bbsusr.dat never opened" 0 "$(grep -c 'bbsusr.dat' "$WORK/trace")"
done
check "vtrel's options: no record rewritten" "$before" "$(versions "$dir/bbsusr.dat")"

# --- the Debian package ---------------------------------------------------------
ARCH=$(dpkg --print-architecture)
DEB=$WORK/package/vantrel_${VERSION}_${ARCH}.deb
(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/package") >"$WORK/cpack.log" 2>&1
check "cpack -G DEB" 0 $?
check "package file name" "vantrel_${VERSION}_${ARCH}.deb" "$(cd "$WORK/package" && ls -- *.deb)"
packaged=$(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | sort)
check "package contents, exactly" "$SHIPPED" "$packaged"
check "lintian: no error and no warning" "" \
  "$(lintian "$DEB" 2>&1 | grep -v '^running with root privileges' | grep -E '^[EW]: ')"
check "package name" "vantrel" "$(dpkg-deb -f "$DEB" Package)"
check "package version" "$VERSION" "$(dpkg-deb -f "$DEB" Version)"
description=$(dpkg-deb -f "$DEB" Description)
check_contains "description: summary" "credit utility" "$(head -1 <<<"$description")"
check_contains "description: body" "rmutil creates" "$description"
# The dependency names the package of the SQLite library vtrel is linked with.
library=$(ldd "$BUILD/bin/vtrel" | awk '/libsqlite3/ { print $3 }')
sqlite_package=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -1 | cut -d: -f1)
check_contains "the SQLite library's package is known" "libsqlite3" "$sqlite_package"
check_contains "depends on it" "$sqlite_package (>= " "$(dpkg-deb -f "$DEB" Depends)"

# --- scripts/uninstall: exactly what cmake --install put in place, also after cpack
echo "another program's" > "$PREFIX/bin/other"
err=$(bash "$SOURCE/scripts/uninstall" "$PREFIX" "$BUILD" 2>&1)
check "scripts/uninstall after cpack: status" 0 $?
check "scripts/uninstall: says what it did" "uninstall: $(wc -l <<<"$SHIPPED") files removed from $PREFIX" "$err"
check "scripts/uninstall: every shipped file gone, another program's kept" "bin/other" "$(files_under "$PREFIX")"
err=$(bash "$SOURCE/scripts/uninstall" "$PREFIX" "$BUILD" 2>&1)
check "scripts/uninstall of nothing installed: said" "0|uninstall: nothing of Vantrel's is installed in $PREFIX (installed with another --prefix? name it: scripts/uninstall PREFIX)" "$?|$err"
# Named from the folder it is run in, as every command's arguments are, not
# from the source folder it works in.
mkdir -p "$WORK/elsewhere"
(cd "$WORK/elsewhere" && cmake --install "$BUILD" --prefix inst >/dev/null)
err=$(cd "$WORK/elsewhere" && bash "$SOURCE/scripts/uninstall" inst "$(realpath --relative-to=. "$BUILD")" 2>&1)
check "scripts/uninstall PREFIX BUILD, named from here" "0|uninstall: $(wc -l <<<"$SHIPPED") files removed from $WORK/elsewhere/inst|" \
  "$?|$err|$(files_under "$WORK/elsewhere/inst")"

ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"
check "extracted files" "$SHIPPED" "$(files_under "$ROOT/usr")"
docs_named "$ROOT/usr"
check "packaged list of the demo file" "$expected_list" "$(demo_list "$ROOT/usr/bin")"
check "packaged rmutil --version" "rmutil (Vantrel) $VERSION" "$("$ROOT/usr/bin/rmutil" --version)"
check "packaged manual page renders" "" "$(MANWIDTH=80 man --warnings -l "$ROOT/usr/share/man/man1/vtrel.1.gz" 2>&1 >/dev/null)"
check "packaged vtrel-undo --version" "vtrel-undo (Vantrel) $VERSION" "$("$ROOT/usr/bin/vtrel-undo" --version)"
# The packaged programs on a demo file: a change, and its undo.
dir=$WORK/packaged-undo
make_demo "$ROOT/usr/bin" "$dir"
(cd "$dir" && "$ROOT/usr/bin/vtrel" =0 user > night.txt 2>/dev/null &&
  "$ROOT/usr/bin/vtrel-undo" night.txt > undo.txt 2>/dev/null)
check "packaged vtrel-undo: the change undone" 0 $?
check "packaged vtrel-undo: the demo list as before" "$expected_list" "$(cd "$dir" && "$ROOT/usr/bin/vtrel" LIST 2>&1)"

finish
