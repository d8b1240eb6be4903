#!/usr/bin/env bash
# The whole test suite, one stage after the other:
#
#   x86_64  the native build with warnings as errors, then ctest
#   i386    the 32-bit x86 build (cmake/i386.cmake, the tools' real host),
#           then ctest
#   sanitizers  the build with AddressSanitizer and UndefinedBehaviorSanitizer,
#           then ctest
#   fuzz    the AFL++ fuzz target of fuzz/, FUZZ_SECONDS (default 60) long
#   powerloss  on each file system it can make (ext4, xfs with shared
#           blocks, btrfs) on a loop device: power loss with the x86_64
#           build's ar (tests/powerloss_test.sh), and the tests of stopped
#           runs with their temporary directories there
#           (tests/filesystem_test.sh); needs root
#
# usage: bash tests/run-all.sh [STAGE ...]     (default: every stage)
#
# A stage whose prerequisites are missing prints "skipped: <why>". On a
# developer machine that stage is then left out; when CI=true it fails. The
# script exits non-zero when any stage failed. It ends with the ctest
# summary of every stage that ran tests and then one line with each stage's
# result and the first that failed, such as
#   result: x86_64 passed, i386 passed, fuzz skipped, powerloss FAILED; first failed stage: powerloss
#
# Build directories: BUILD_X86_64 (default build), BUILD_I386 (default
# build-i386), BUILD_ASAN (default build-asan) and BUILD_FUZZ (default
# build-fuzz), relative to the repository root.
#
# To add a stage: write a function stage_NAME that returns 0 when the stage
# passed and non-zero when it failed, and that calls `skip "<why>"; return`
# when its prerequisites are missing; run its tests with run_ctest DIR so that its
# summary is repeated at the end; then add NAME to STAGES.
# shellcheck disable=SC2317  # the stage functions are called by name
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

STAGES=(x86_64 i386 sanitizers fuzz powerloss)

# Parallel jobs of the builds and of ctest (default: the number of CPUs).
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD_X86_64=${BUILD_X86_64:-build}
BUILD_I386=${BUILD_I386:-build-i386}
BUILD_ASAN=${BUILD_ASAN:-build-asan}
BUILD_FUZZ=${BUILD_FUZZ:-build-fuzz}
# How long the fuzz stage runs the fuzzer, in seconds.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/run-all.XXXXXX") || exit 1
trap 'rm -rf "$LOGS"' EXIT

# Reports a missing prerequisite and returns 1. On a developer machine the
# stage then counts as skipped; under CI, which must run every stage, as
# failed.
skip() {
  echo "skipped: $*"
  if [ "${CI:-}" = true ]; then
    echo "CI=true: a stage that cannot run is a failure"
  else
    STAGE_SKIPPED=1
  fi
  return 1
}

# Runs the tests of a build directory; the output is kept for the summary.
run_ctest() {
  ctest --test-dir "$1" -j"$JOBS" --output-on-failure 2>&1 | tee "$LOGS/$CURRENT_STAGE.ctest"
}

have_command() {
  command -v "$1" >/dev/null 2>&1
}

# The common prerequisites of every build: cmake, g++ and GoogleTest.
check_build_tools() {
  have_command cmake || { skip "cmake is not installed"; return; }
  have_command g++ || { skip "g++ is not installed"; return; }
  [ -f /usr/include/gtest/gtest.h ] || { skip "libgtest-dev is not installed"; return; }
}

stage_x86_64() {
  check_build_tools || return
  cmake -S . -B "$BUILD_X86_64" -DWERROR=ON &&
    cmake --build "$BUILD_X86_64" -j"$JOBS" &&
    run_ctest "$BUILD_X86_64"
}

stage_i386() {
  check_build_tools || return
  # g++-multilib gives g++ its 32-bit libraries; without them -m32 cannot link.
  if ! echo 'int main() { return 0; }' | g++ -m32 -x c++ - -o "$LOGS/m32-probe" >/dev/null 2>&1; then
    skip "g++ -m32 cannot link a program (g++-multilib is not installed)"
    return
  fi
  [ -f /usr/src/googletest/googletest/CMakeLists.txt ] ||
    { skip "no GoogleTest sources in /usr/src/googletest (libgtest-dev)"; return; }
  cmake -S . -B "$BUILD_I386" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DWERROR=ON &&
    cmake --build "$BUILD_I386" -j"$JOBS" &&
    run_ctest "$BUILD_I386"
}

# The whole project and test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++'s runtimes). The tests run the programs
# with a clean environment, so the options that make every report fatal are
# built into each program of this build (a small object on the link line,
# never in a shipped build): any report ends the program with SIGABRT, which
# no test takes for a success. Leak checking is off: the programs free no
# memory by design, they leave it to the end of the process; a request too
# large to serve gets null, as from the C library, so the tools report it
# themselves. The Debian package test is left out: it checks that the
# shipped programs need the C library alone, which a sanitizer build never
# does.
stage_sanitizers() {
  check_build_tools || return
  local flags=("-fsanitize=address,undefined" -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if ! echo 'int main() { return 0; }' |
    g++ "${flags[@]}" -x c++ - -o "$LOGS/sanitizer-probe" >/dev/null 2>&1; then
    skip "g++ cannot link with -fsanitize=address,undefined (libasan, libubsan)"
    return
  fi
  mkdir -p "$BUILD_ASAN" || return
  local defaults
  defaults="$(cd "$BUILD_ASAN" && pwd)/sanitizer_defaults.o" || return
  cat >"$BUILD_ASAN/sanitizer_defaults.cc" <<'CODE'
// Built by tests/run-all.sh into the sanitizer build only.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1";
}
extern "C" const char *__ubsan_default_options()
{
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
CODE
  g++ -O1 -c "$BUILD_ASAN/sanitizer_defaults.cc" -o "$defaults" || return
  cmake -S . -B "$BUILD_ASAN" -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="$defaults" &&
    cmake --build "$BUILD_ASAN" -j"$JOBS" &&
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
      ctest --test-dir "$BUILD_ASAN" -j"$JOBS" --output-on-failure -E '^Shipping\.DebianPackage$' \
      2>&1 | tee "$LOGS/$CURRENT_STAGE.ctest"
}

# The fuzz target (fuzz/) under AFL++ for FUZZ_SECONDS from the seed corpus;
# any crash or hang it finds fails the stage, and the inputs are kept in
# BUILD_FUZZ/findings. The project's own CMake files build it (FUZZ=ON):
# AFL++'s compiler, the sanitizers, no tests.
stage_fuzz() {
  if ! { have_command afl-fuzz && have_command afl-clang-fast++; }; then
    skip "AFL++ is not installed (package afl++)"
    return
  fi
  have_command cmake || { skip "cmake is not installed"; return; }
  cmake -S . -B "$BUILD_FUZZ" -DFUZZ=ON -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
    >"$LOGS/fuzz-configure.log" 2>&1 || { cat "$LOGS/fuzz-configure.log"; return 1; }
  cmake --build "$BUILD_FUZZ" -j"$JOBS" --target ar_fuzz make_corpus || return
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX") || return
  mkdir -p "$work/in" "$work/tmp" &&
    ASAN_OPTIONS=detect_leaks=0 "$BUILD_FUZZ/make_corpus" "$work/in" || return
  # Root in a container: no CPU frequency control, no core dumps handed to
  # the fuzzer, and other work may hold the CPUs.
  AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:symbolize=0:halt_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1 TMPDIR="$work/tmp" \
    timeout $((FUZZ_SECONDS + 300)) afl-fuzz -i "$work/in" -o "$work/out" -x fuzz/ar.dict \
    -m none -t 2000 -V "$FUZZ_SECONDS" -- "$BUILD_FUZZ/ar_fuzz" @@ >"$LOGS/afl.log" 2>&1
  local rc=$? stats=$work/out/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    echo "afl-fuzz did not run (exit status $rc):"
    tail -n 30 "$LOGS/afl.log"
    rm -rf "$work"
    return 1
  fi
  grep -E '^(execs_done|execs_per_sec|corpus_count|bitmap_cvg|saved_crashes|saved_hangs) ' "$stats"
  local found=0 f
  rm -rf "$BUILD_FUZZ/findings"
  for f in "$work"/out/default/crashes/id:* "$work"/out/default/hangs/id:*; do
    [ -f "$f" ] || continue
    found=$((found + 1))
    mkdir -p "$BUILD_FUZZ/findings"
    cp "$f" "$BUILD_FUZZ/findings/"
    echo "finding: $f"
    od -A d -t x1z -v "$f" | head -n 20
  done
  rm -rf "$work"
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    echo "fuzz: exit status $rc, $found crashes or hangs (inputs in $BUILD_FUZZ/findings)"
    return 1
  fi
}

# Power loss on real file systems (tests/powerloss_test.sh): an image of
# ext4, xfs (shared blocks on) and btrfs on a loop device in turn, the plug
# pulled by copying the image while and after each writing operation runs,
# every copy repaired, mounted and recovered; and on each the tests of
# stopped runs (tests/filesystem_test.sh: kill sweep, crash states,
# interrupt and fault sweeps, journal recovery); and extraction onto a full
# 16 KiB tmpfs (tests/extract_full_disk_test.sh). It runs the x86_64 build,
# built here when needed. Needs root, a free loop device, blockdev, mkfs.ext4,
# e2fsck, mkfs.xfs, mkfs.btrfs and python3; about four minutes a file
# system, bounded.
stage_powerloss() {
  [ "$(id -u)" = 0 ] || { skip "needs root (a loop device and mount)"; return; }
  local tool fs failed=0
  for tool in losetup blockdev mkfs.ext4 mkfs.ext2 e2fsck mkfs.xfs mkfs.btrfs mount python3; do
    have_command "$tool" || { skip "$tool is not installed"; return; }
  done
  if ! { [ -e /dev/loop-control ] && losetup -f >/dev/null 2>&1; }; then
    skip "no free loop device (losetup -f)"
    return
  fi
  check_build_tools || return
  cmake -S . -B "$BUILD_X86_64" -DWERROR=ON >"$LOGS/powerloss-configure.log" 2>&1 ||
    { cat "$LOGS/powerloss-configure.log"; return 1; }
  cmake --build "$BUILD_X86_64" -j"$JOBS" --target ar unit_tests || return
  timeout -k 30 300 bash tests/extract_full_disk_test.sh "$BUILD_X86_64/bin/ar" || failed=1
  for fs in ext4 xfs btrfs; do
    echo "--- $fs"
    POWERLOSS_FS=$fs timeout -k 30 900 bash tests/powerloss_test.sh "$BUILD_X86_64/bin/ar" ||
      failed=1
    timeout -k 30 900 bash tests/filesystem_test.sh "$fs" "$BUILD_X86_64/tests/unit_tests" ||
      failed=1
  done
  # Whole-second times: readers beside writers.
  for fs in ext4-128 ext2; do
    echo "--- $fs"
    timeout -k 30 900 bash tests/filesystem_test.sh "$fs" "$BUILD_X86_64/tests/unit_tests" ||
      failed=1
  done
  return "$failed"
}

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${STAGES[@]}")
for name in "${selected[@]}"; do
  if ! declare -F "stage_$name" >/dev/null; then
    echo "run-all.sh: no stage $name (stages: ${STAGES[*]})" >&2
    exit 2
  fi
done

failed=0
first_failed=""
results=()
for name in "${selected[@]}"; do
  echo "=== stage $name"
  CURRENT_STAGE=$name
  STAGE_SKIPPED=0
  if "stage_$name"; then
    results+=("$name passed")
  elif [ "$STAGE_SKIPPED" = 1 ]; then
    results+=("$name skipped")
  else
    results+=("$name FAILED")
    failed=1
    [ -n "$first_failed" ] || first_failed=$name
  fi
done

echo
echo "=== summary"
for name in "${selected[@]}"; do
  log=$LOGS/$name.ctest
  [ -f "$log" ] || continue
  echo "--- ctest, stage $name:"
  # ctest's closing lines: the failed tests, if any, and the count.
  sed -n -e '/^The following tests FAILED:/,$p' "$log" | grep -v '^Errors while running CTest' |
    grep -v '^Output from these tests' | grep -v '^Use "--rerun-failed' || true
  grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" ||
    echo "(no ctest summary: ctest did not finish)"
done
# The last line says which stage failed, whatever the stages printed.
line=$(printf '%s, ' "${results[@]}")
if [ -n "$first_failed" ]; then
  echo "result: ${line%, }; first failed stage: $first_failed"
else
  echo "result: ${line%, }; no stage failed"
fi
exit "$failed"
