#!/usr/bin/env bash
# The README's "Using it from a build system", tried as written: a small
# CMake project configured with the README's CMAKE_AR and CMAKE_RANLIB lines
# and a makefile of the README's archive-member rules, run against the test
# build's ar and the stand-in ranlib (which records each run) in place of
# the installed programs. The README must hold the lines this script runs;
# no other archive tool or ranlib is run.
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
# The README holds this line as it is.
in_readme() {
  grep -qxF -- "$1" "$readme" || fail "README.md has no line: $1"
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

# --- CMake -------------------------------------------------------------------
in_readme "cmake -S . -B build \\"
in_readme "  -DCMAKE_AR=$real_ar \\"
in_readme "  -DCMAKE_RANLIB=$real_ranlib"
proj=$tmp/cmake
mkdir -p "$proj" || exit 1
cat >"$proj/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(m C)
add_library(m STATIC a.c b.c)
EOF
echo 'int a(void) { return 1; }' >"$proj/a.c"
echo 'int b(void) { return 2; }' >"$proj/b.c"
touch -d '-20 seconds' "$proj/a.c" "$proj/b.c"
standin_at "$proj/build" || exit 1
(cd "$proj" && cmake -S . -B build -DCMAKE_AR="$bin/ar" -DCMAKE_RANLIB="$bin/standin" \
  >"$tmp/configure.log" 2>&1)
status=$?
expect "cmake configure status" 0 "$status"
[ "$status" = 0 ] || cat "$tmp/configure.log"
: >"$log"
cmake --build "$proj/build" >"$tmp/build.log" 2>&1
status=$?
expect "cmake build status" 0 "$status"
[ "$status" = 0 ] || cat "$tmp/build.log"
listing=$(cd "$proj/build" && "$bin/ar" -t libm.a 2>&1)
expect "cmake status of ar -t" 0 $?
expect "cmake library's members" "a.c.o
b.c.o" "$listing"
# ar's own ranlib run (-q), then CMake's on the library.
expect "cmake ranlib runs" "./$ranlib_here
-q
libm.a
--
$bin/standin
libm.a
--" "$(cat "$log")"

# A source changed: the library is made again, with the same members.
# (What the first build made is dated back, so that no clock is needed.)
find "$proj/build" \( -name '*.o' -o -name libm.a \) -exec touch -d '-15 seconds' {} +
echo 'int b(void) { return 3; }' >"$proj/b.c"
touch -d '-5 seconds' "$proj/b.c"
: >"$log"
cmake --build "$proj/build" >"$tmp/rebuild.log" 2>&1
expect "cmake rebuild status" 0 $?
expect "cmake ranlib runs, rebuild" "./$ranlib_here
-q
libm.a
--
$bin/standin
libm.a
--" "$(cat "$log")"
expect "cmake rebuilt library's members" "a.c.o
b.c.o" "$(cd "$proj/build" && "$bin/ar" -t libm.a 2>&1)"

# --- make --------------------------------------------------------------------
in_readme "AR = $real_ar"
in_readme 'ARFLAGS = rc'
in_readme 'libm.a: libm.a(sin.o) libm.a(cos.o)'
mk=$tmp/make
mkdir -p "$mk" || exit 1
standin_at "$mk" || exit 1
printf 'AR = %s\nARFLAGS = rc\nlibm.a: libm.a(sin.o) libm.a(cos.o)\n' "$bin/ar" >"$mk/Makefile"
printf 'sin\n' >"$mk/sin.o"
printf 'cos!\n' >"$mk/cos.o"
touch -d '-10 seconds' "$mk/sin.o" "$mk/cos.o"
: >"$log"
out=$(make -s -C "$mk" 2>&1)
expect "make status" 0 $?
expect "make output" "" "$out"
expect "make library's members" "sin.o
cos.o" "$(cd "$mk" && "$bin/ar" -t libm.a 2>&1)"
expect "make ranlib runs" "./$ranlib_here
-q
libm.a
--
./$ranlib_here
-q
libm.a
--" "$(cat "$log")"
out=$(make -s -C "$mk" 2>&1)
expect "make status, nothing to do" 0 $?
expect "make output, nothing to do" "" "$out"
# A member newer than the archive's copy is replaced in place.
printf 'COS!\n' >"$mk/cos.o"
touch -d '-5 seconds' "$mk/cos.o"
out=$(make -s -C "$mk" 2>&1)
expect "make status, cos.o changed" 0 $?
expect "make output, cos.o changed" "" "$out"
expect "make members, cos.o changed" "sin.o
cos.o" "$(cd "$mk" && "$bin/ar" -t libm.a 2>&1)"
expect "make cos.o in the library" "COS!" "$(cd "$mk" && "$bin/ar" -p libm.a cos.o 2>&1)"

if [ "$failures" -gt 0 ]; then
  echo "build_system_test: $failures failures"
  exit 1
fi
echo "build_system_test: passed"
