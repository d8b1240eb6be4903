#!/usr/bin/env bash
# The whole test suite, one stage after the other:
#
#   x86_64  the native build with warnings as errors, then ctest
#   i386    the 32-bit x86 build (cmake/i386.cmake, the tools' real host),
#           then ctest
#
# usage: bash tests/run-all.sh [STAGE ...]     (default: every stage)
#
# A stage whose prerequisites are missing prints "skipped: <why>". On a
# developer machine that stage is then left out; when CI=true it fails. The
# script exits non-zero when any stage failed and ends with the ctest
# summary of every stage that ran tests.
#
# Build directories: BUILD_X86_64 (default build) and BUILD_I386 (default
# build-i386), relative to the repository root.
#
# To add a stage: write a function stage_NAME that returns 0 when the stage
# passed and non-zero when it failed, and that calls `skip "<why>"; return`
# when its prerequisites are missing; run its tests with run_ctest DIR so that its
# summary is repeated at the end; then add NAME to STAGES.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

STAGES=(x86_64 i386)

JOBS=$(nproc 2>/dev/null || echo 2)
BUILD_X86_64=${BUILD_X86_64:-build}
BUILD_I386=${BUILD_I386:-build-i386}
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

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${STAGES[@]}")
for name in "${selected[@]}"; do
  if ! declare -F "stage_$name" >/dev/null; then
    echo "run-all.sh: no stage $name (stages: ${STAGES[*]})" >&2
    exit 2
  fi
done

failed=0
results=()
for name in "${selected[@]}"; do
  echo "=== stage $name"
  CURRENT_STAGE=$name
  STAGE_SKIPPED=0
  if "stage_$name"; then
    results+=("$name: passed")
  elif [ "$STAGE_SKIPPED" = 1 ]; then
    results+=("$name: skipped")
  else
    results+=("$name: FAILED")
    failed=1
  fi
done

echo
echo "=== summary"
printf '%s\n' "${results[@]}"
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
exit "$failed"
