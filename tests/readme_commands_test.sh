#!/usr/bin/env bash
# The README's build and test commands as a newcomer runs them, word for
# word, in a copy of the source tree (the build directories and .git left
# out) inside this test's temporary directory:
#
#   - command 1 of the quick start lists its demo archive and builds the two
#     programs and nothing of the tests;
#   - every ctest command runs tests at the same time: two tests that wait
#     for each other pass only when ctest runs them side by side (run
#     against a stand-in build directory of those two);
#   - no -j of a build or of ctest is left without its number;
#   - a configure without the tests says so, however they are left out.
#
# usage: readme_commands_test.sh SOURCE_DIR
set -u
src=$(cd "$1" && pwd) || exit 1
readme=$src/README.md
[ -f "$readme" ] || { echo "FAIL: no $readme"; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/readme_commands.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# The commands of the README: each line of its ```sh blocks (continued
# lines joined, comments left out) and each inline `cmake ...` or
# `ctest ...`, split at && into one command a line.
readme_commands() {
  {
    awk '/^```sh$/ { inside = 1; next }
         inside && /^```$/ { inside = 0; next }
         !inside { next }
         /\\$/ { line = line substr($0, 1, length($0) - 1); next }
         { line = line $0; print line; line = "" }' "$readme" |
      sed -e 's/^[[:space:]]*#.*//' -e 's/[[:space:]]\{2,\}#.*//'
    # shellcheck disable=SC2016  # the backquotes are Markdown's
    grep -o '`c[mt][a-z]* [^`]*`' "$readme" | tr -d '`' | grep -E '^(cmake|ctest) '
  } | awk '{ n = split($0, part, /[[:space:]]*&&[[:space:]]*/)
             for (i = 1; i <= n; i++) { sub(/^[[:space:]]+/, "", part[i]); if (part[i] != "") print part[i] } }'
}
mapfile -t commands < <(readme_commands)
[ "${#commands[@]}" -gt 0 ] || fail "no commands found in the README"

# --- -j with its number ----------------------------------------------------
for command in "${commands[@]}"; do
  case $command in
  "cmake --build"* | ctest*)
    [[ " $command " =~ [[:space:]]-j[[:space:]] ]] &&
      fail "README: -j without its number: $command" ;;
  esac
done

# --- The ctest commands run tests side by side ------------------------------
ctests=()
for command in "${commands[@]}"; do
  [[ $command == "ctest "* ]] && ctests+=("$command")
done
[ "${#ctests[@]}" -gt 0 ] || fail "no ctest commands found in the README"
if [ "$(nproc)" -lt 2 ]; then
  echo "note: one CPU here; the ctest commands were not checked for running tests side by side"
else
  mkdir -p "$tmp/ctest/build" || exit 1
  # Each test marks itself present and waits up to 10 seconds for the other.
  cat >"$tmp/ctest/meet.sh" <<'SCRIPT'
touch "$1/$2"
for _ in $(seq 100); do
  [ -e "$1/$3" ] && exit 0
  sleep 0.1
done
exit 1
SCRIPT
  {
    printf 'add_test(meet.first "%s" "%s" "%s" first second)\n' "$BASH" "$tmp/ctest/meet.sh" "$tmp/ctest/marks"
    printf 'add_test(meet.second "%s" "%s" "%s" second first)\n' "$BASH" "$tmp/ctest/meet.sh" "$tmp/ctest/marks"
  } >"$tmp/ctest/build/CTestTestfile.cmake"
  for command in "${ctests[@]}"; do
    rm -rf "$tmp/ctest/marks" && mkdir "$tmp/ctest/marks" || exit 1
    if ! out=$(cd "$tmp/ctest" && bash -c "$command" 2>&1); then
      fail "README: $command ran the tests one after the other, not side by side:"
      printf '%s\n' "$out"
    fi
  done
fi

# --- A copy of the source tree -----------------------------------------------
mkdir -p "$tmp/tree" || exit 1
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tmp/tree" -xf - ||
  { echo "FAIL: cannot copy the source tree"; exit 1; }

# --- Command 1 of the quick start ---------------------------------------------
quick=$(awk '/^## Quick start/ { section = 1; next }
             /^## / { section = 0 }
             section && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside && !/^#/ && NF { print; exit }' "$readme")
if [ -z "$quick" ]; then
  fail "README: no command 1 in the quick start"
else
  started=$EPOCHREALTIME
  out=$(cd "$tmp/tree" && bash -c "$quick" 2>&1)
  status=$?
  took=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }')
  listing=$(printf '%s\n' "$out" | tail -n 2 | sed -E 's/^x{9} +[0-9]+\/[0-9]+ +[0-9]+ [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9] [0-9]{4} //')
  if [ "$status" != 0 ] || [ "$listing" != $'README.md\nCMakeLists.txt' ]; then
    fail "README: command 1 (exit status $status) did not end in the long listing of README.md and CMakeLists.txt: $quick"
    printf '%s\n' "$out" | tail -n 20
  fi
  for program in ar as; do
    [ -x "$tmp/tree/build/bin/$program" ] || fail "command 1 built no build/bin/$program"
  done
  for built in build/test-bin/ar build/test-bin/as build/test-bin/standin build/tests/unit_tests; do
    [ ! -e "$tmp/tree/$built" ] || fail "command 1 built $built: the tests are command 2's"
  done
  echo "command 1 of the quick start: ${took} s"
fi

# --- A configure without the tests says so -----------------------------------
# cmake's arguments | the line it must print
none=$tmp/no-googletest
without_tests="
-DBUILD_TESTING=OFF|-- BUILD_TESTING is OFF: the tests are not built
-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|-- GoogleTest not found (libgtest-dev): the tests are not built
-DGTEST_FROM_SOURCE=ON -DGTEST_SOURCE_DIR=$none|-- No GoogleTest sources in $none (libgtest-dev): the tests are not built
"
n=0
while IFS='|' read -r args want; do
  [ -n "$args" ] || continue
  n=$((n + 1))
  dir=$tmp/configure-$n
  # shellcheck disable=SC2086  # the arguments are words of the table
  out=$(cmake -S "$tmp/tree" -B "$dir" $args 2>&1)
  status=$?
  if [ "$status" != 0 ] || [ "$(printf '%s\n' "$out" | grep -cxF -- "$want")" != 1 ]; then
    fail "cmake $args (exit status $status) did not print '$want' once:"
    printf '%s\n' "$out"
    continue
  fi
  targets=$(cmake --build "$dir" --target help 2>&1)
  for target in ar as; do
    grep -Eq "(^|[ .])$target(:| |$)" <<<"$targets" || fail "cmake $args: no target $target"
  done
  if grep -Eq '(^|[ .])unit_tests(:| |$)' <<<"$targets"; then
    fail "cmake $args: the tests are built all the same (target unit_tests)"
  fi
done <<<"$without_tests"

[ "$failures" -eq 0 ] || exit 1
echo "README: command 1, the ctest commands and the configure without tests do what the text says"
