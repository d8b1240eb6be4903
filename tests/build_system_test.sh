#!/usr/bin/env bash
# The README's "Using it from a build system", run as written: its command
# blocks, its makefiles and its inline commands are read from the README
# itself, the installed paths of ar and ranlib replaced with the test
# build's ar and the stand-in ranlib (which records each run), and run
# against a small CMake project, the makefiles' objects, a stand-in
# configure script and the program itself. Every block of the section is
# run; a block this script does not know fails it. Only `dpkg -s`, which
# needs the package installed, is not run. No other archive tool or ranlib
# is run.
#
# usage: build_system_test.sh TEST_BIN SOURCE_DIR
set -uo pipefail
bin=$(cd "$1" && pwd) || exit 1
src=$2
readme=$src/README.md
for tool in cmake make cc; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done
if [ ! -x "$bin/ar" ] || [ ! -x "$bin/standin" ]; then
  echo "FAIL: no $bin/ar or $bin/standin"
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/build_system.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect WHAT EXPECTED ACTUAL
expect() {
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# The installed names, as the README gives them, and what the test puts in
# their place. The test build's ar runs the ranlib at
# ./toolchain/bin/i686-keltra-osmira10-ranlib of its working directory.
real_ar=/usr/bin/i686-keltra-osmira10-ar
real_ranlib=/usr/bin/i686-keltra-osmira10-ranlib
ranlib_here=toolchain/bin/i686-keltra-osmira10-ranlib
log=$tmp/ranlib.log
export STANDIN_LOG=$log
standin_at() {  # dir
  mkdir -p "$1/$(dirname "$ranlib_here")" && cp "$bin/standin" "$1/$ranlib_here"
}
# The stand-in's record of one run of ar's own ranlib step on libm.a, and
# of one run of the ranlib a build system was given.
ar_ranlib="./$ranlib_here
-q
libm.a
--"
given_ranlib="$bin/standin
libm.a
--"

# --- The section, read from the README ---------------------------------------
section=$(awk '/^## Using it from a build system$/ { on = 1; next }
               on && /^## / { exit }
               on' "$readme")
[ -n "$section" ] || { echo "FAIL: README.md has no section \"Using it from a build system\""; exit 1; }
substitute() {
  sed -e "s|$real_ar|$bin/ar|g" -e "s|$real_ranlib|$bin/standin|g"
}
# The fences that open a block, in order: every one must be run below.
# shellcheck disable=SC2016  # Markdown's backquotes
expect "the section's blocks" '```sh ```sh ```make ```make' \
  "$(printf '%s\n' "$section" | awk '/^```/ { if (!inside) printf "%s%s", sep, $0; sep = " "; inside = !inside }')"
# block KIND N: the Nth block of that kind, the paths replaced.
block() {
  printf '%s\n' "$section" |
    awk -v fence="\`\`\`$1" -v want="$2" '
      $0 == fence { n++; inside = (n == want); next }
      /^```$/ { inside = 0; next }
      inside' | substitute
}
# inline TEXT: the section holds `TEXT`; the text, the paths replaced.
inline() {
  printf '%s\n' "$section" | grep -qF -- "\`$1\`" || fail "the section has no \`$1\`"
  printf '%s\n' "$1" | substitute
}
# The usage text, as the README's Usage section shows it.
usage=$(awk '/^## Usage$/ { on = 1; next }
             on && /^```$/ { if (inside) exit; inside = 1; next }
             inside' "$readme")
[ -n "$usage" ] || fail "README.md shows no usage text"

# --- CMake -------------------------------------------------------------------
# A small project of two sources, configured by a block of the section.
cmake_project() {  # dir
  mkdir -p "$1" || return 1
  cat >"$1/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(m C)
add_library(m STATIC a.c b.c)
EOF
  echo 'int a(void) { return 1; }' >"$1/a.c"
  echo 'int b(void) { return 2; }' >"$1/b.c"
  touch -d '-20 seconds' "$1/a.c" "$1/b.c"
  standin_at "$1/build"
}
# configure_and_build WHAT DIR BLOCK: the block run in DIR, then the build.
configure_and_build() {
  local status
  (cd "$2" && bash -c "$3") >"$tmp/configure.log" 2>&1
  status=$?
  expect "$1: configure status" 0 "$status"
  [ "$status" = 0 ] || cat "$tmp/configure.log"
  : >"$log"
  cmake --build "$2/build" >"$tmp/build.log" 2>&1
  status=$?
  expect "$1: build status" 0 "$status"
  [ "$status" = 0 ] || cat "$tmp/build.log"
  expect "$1: the library's members" "a.c.o
b.c.o" "$(cd "$2/build" && "$bin/ar" -t libm.a 2>&1)"
}

proj=$tmp/cmake
cmake_project "$proj" || exit 1
configure_and_build "cmake" "$proj" "$(block sh 1)"
# ar's own ranlib run (-q), then CMake's on the library.
expect "cmake: ranlib runs" "$ar_ranlib
$given_ranlib" "$(cat "$log")"

# A source changed: the library is made again, with the same members.
# (What the first build made is dated back, so that no clock is needed.)
find "$proj/build" \( -name '*.o' -o -name libm.a \) -exec touch -d '-15 seconds' {} +
echo 'int b(void) { return 3; }' >"$proj/b.c"
touch -d '-5 seconds' "$proj/b.c"
: >"$log"
cmake --build "$proj/build" >"$tmp/rebuild.log" 2>&1
expect "cmake: rebuild status" 0 $?
expect "cmake: ranlib runs, rebuild" "$ar_ranlib
$given_ranlib" "$(cat "$log")"
expect "cmake: the rebuilt library's members" "a.c.o
b.c.o" "$(cd "$proj/build" && "$bin/ar" -t libm.a 2>&1)"

# CMake's ranlib left out: only ar's own run.
proj=$tmp/cmake-true
cmake_project "$proj" || exit 1
configure_and_build "cmake, ranlib left out" "$proj" "$(block sh 2)"
expect "cmake, ranlib left out: ranlib runs" "$ar_ranlib" "$(cat "$log")"

# --- make --------------------------------------------------------------------
# A directory with the makefile of block N and the objects.
make_dir() {  # dir N
  mkdir -p "$1" || return 1
  block make "$2" >"$1/Makefile" || return 1
  printf 'sin\n' >"$1/sin.o"
  printf 'cos!\n' >"$1/cos.o"
  touch -d '-10 seconds' "$1/sin.o" "$1/cos.o"
}
# The line of the makefile in dir that holds its recipe.
recipe_line() {
  grep -n "$(printf '^\t')" "$1/Makefile" | cut -d: -f1
}

# Archive-member rules: one ar run a member, replaced in place when newer.
mk=$tmp/make
make_dir "$mk" 1 && standin_at "$mk" || exit 1
: >"$log"
out=$(make -s -C "$mk" 2>&1)
expect "make: status" 0 $?
expect "make: output" "" "$out"
expect "make: the library's members" "sin.o
cos.o" "$(cd "$mk" && "$bin/ar" -t libm.a 2>&1)"
expect "make: ranlib runs" "$ar_ranlib
$ar_ranlib" "$(cat "$log")"
out=$(make -s -C "$mk" 2>&1)
expect "make: status, nothing to do" 0 $?
expect "make: output, nothing to do" "" "$out"
printf 'COS!\n' >"$mk/cos.o"
touch -d '-5 seconds' "$mk/cos.o"
out=$(make -s -C "$mk" 2>&1)
expect "make: status, cos.o changed" 0 $?
expect "make: output, cos.o changed" "" "$out"
expect "make: members, cos.o changed" "sin.o
cos.o" "$(cd "$mk" && "$bin/ar" -t libm.a 2>&1)"
expect "make: cos.o in the library" "COS!" "$(cd "$mk" && "$bin/ar" -p libm.a cos.o 2>&1)"

# One command for the library, under .DELETE_ON_ERROR: the changed member
# replaced in place.
mk=$tmp/make-one
make_dir "$mk" 2 && standin_at "$mk" || exit 1
: >"$log"
out=$(make -s -C "$mk" 2>&1)
expect "make, one command: status" 0 $?
expect "make, one command: output" "" "$out"
expect "make, one command: ranlib runs" "$ar_ranlib" "$(cat "$log")"
# (The library is dated back, so that no clock is needed.)
touch -d '-8 seconds' "$mk/libm.a"
printf 'COS!\n' >"$mk/cos.o"
touch -d '-5 seconds' "$mk/cos.o"
out=$(make -s -C "$mk" 2>&1)
expect "make, one command: status, cos.o changed" 0 $?
expect "make, one command: members, cos.o changed" "sin.o
cos.o" "$(cd "$mk" && "$bin/ar" -t libm.a 2>&1)"
expect "make, one command: cos.o in the library" "COS!" \
  "$(cd "$mk" && "$bin/ar" -p libm.a cos.o 2>&1)"

# A ranlib that fails: with either makefile as the README gives it, the
# library is gone after the run, and the next run fails the same way
# instead of taking a library without its table for up to date.
ranlib_fails="$bin/ar: internal ranlib command failed"
for n in 1 2; do
  mk=$tmp/make-fails-$n
  make_dir "$mk" "$n" && standin_at "$mk" || exit 1
  line=$(recipe_line "$mk")
  if [ "$n" = 1 ]; then
    what="make, a failed member rule"
    expected="$ranlib_fails
make: *** [Makefile:$line: libm.a(sin.o)] Error 1"
  else
    what="make, a failed command under .DELETE_ON_ERROR"
    expected="$ranlib_fails
make: *** [Makefile:$line: libm.a] Error 1
make: *** Deleting file 'libm.a'"
  fi
  for run in first second; do
    out=$(STANDIN_EXIT=1 make -s -C "$mk" 2>&1)
    expect "$what: status, $run run" 2 $?
    expect "$what: output, $run run" "$expected" "$out"
    [ ! -e "$mk/libm.a" ] || fail "$what: libm.a is still there after the $run run"
  done
done

# --- Autotools ---------------------------------------------------------------
# A stand-in for the configure script that Autoconf writes: VAR=value
# arguments set what it substitutes into Makefile.in; the rule is the one
# of an Automake library, ar and then the ranlib given.
ac=$tmp/autotools
mkdir -p "$ac" && standin_at "$ac" || exit 1
cat >"$ac/configure" <<'EOF'
#!/bin/sh
AR=ar RANLIB=ranlib
for arg; do
  case $arg in AR=*) AR=${arg#AR=} ;; RANLIB=*) RANLIB=${arg#RANLIB=} ;; esac
done
sed -e "s|@AR@|$AR|" -e "s|@RANLIB@|$RANLIB|" Makefile.in >Makefile
EOF
chmod +x "$ac/configure"
# shellcheck disable=SC2016  # make's variables
printf 'AR = @AR@\nRANLIB = @RANLIB@\nARFLAGS = cru\nlibm.a: sin.o cos.o\n\t$(AR) $(ARFLAGS) $@ sin.o cos.o\n\t$(RANLIB) $@\n' \
  >"$ac/Makefile.in"
printf 'sin\n' >"$ac/sin.o" && printf 'cos!\n' >"$ac/cos.o"
configure=$(inline "./configure AR=$real_ar RANLIB=$real_ranlib")
(cd "$ac" && bash -c "$configure")
expect "configure: status" 0 $?
: >"$log"
out=$(make -s -C "$ac" 2>&1)
expect "configure: make status" 0 $?
expect "configure: make output" "" "$out"
expect "configure: the library's members" "sin.o
cos.o" "$(cd "$ac" && "$bin/ar" -t libm.a 2>&1)"
expect "configure: ranlib runs" "$ar_ranlib
$given_ranlib" "$(cat "$log")"

# --- The program's own answers -----------------------------------------------
# By the name the section uses, in an empty directory: the usage alone
# (each is a command of one word), status 1, and nothing made.
# as_written TEXT: its status, then what it wrote.
as_written() {
  local dir=$tmp/as-written out status
  rm -rf "$dir" && mkdir -p "$dir" || exit 1
  out=$(cd "$dir" && PATH="$bin:/usr/bin:/bin" bash -c "$1" 2>&1)
  status=$?
  expect "$1: files made" "" "$(ls -A "$dir")"
  printf 'status %s\n%s\n' "$status" "$out" >"$tmp/as-written.out"
}
as_written "$(inline 'ar --version')"
expect "ar --version" "status 1
$usage" "$(cat "$tmp/as-written.out")"
for letter in D U; do
  as_written "$(inline "ar rc$letter")"
  expect "ar rc$letter" "status 1
$usage" "$(cat "$tmp/as-written.out")"
done

# The touch line: two builds of the same files, made at other times, give
# the same archive, each header dated SOURCE_DATE_EPOCH.
# shellcheck disable=SC2016  # the line as the README writes it
touch_line=$(inline 'touch -d @$SOURCE_DATE_EPOCH *.o')
for build in one two; do
  d=$tmp/reproducible-$build
  mkdir -p "$d" && standin_at "$d" || exit 1
  printf 'sin\n' >"$d/sin.o" && printf 'cos!\n' >"$d/cos.o"
  [ "$build" = one ] && touch -d '-30 seconds' "$d/sin.o" "$d/cos.o"
  (cd "$d" && SOURCE_DATE_EPOCH=1700000000 bash -c "$touch_line" && "$bin/ar" rc libm.a sin.o cos.o)
  expect "reproducible, build $build: status" 0 $?
done
cmp -s "$tmp/reproducible-one/libm.a" "$tmp/reproducible-two/libm.a" ||
  fail "reproducible: the two archives differ"
expect "reproducible: the first header's date" "1700000000  " \
  "$(dd if="$tmp/reproducible-one/libm.a" bs=1 skip=24 count=12 2>/dev/null)"

if [ "$failures" -gt 0 ]; then
  echo "build_system_test: $failures failures"
  exit 1
fi
echo "build_system_test: passed"
