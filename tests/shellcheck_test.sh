#!/usr/bin/env bash
# Runs shellcheck over every shell script of the repository: the *.sh files and
# .ci/run. Any note, of any severity, fails. Exits 77 (skipped) when the
# checker is not installed, except under CI=true, where it must run.
#
# usage: shellcheck_test.sh SOURCE_DIR
set -u
src=$1
if ! command -v shellcheck >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: shellcheck is not installed (CI=true)"
    exit 1
  fi
  echo "skipped: shellcheck is not installed"
  exit 77
fi
scripts=("$src/.ci/run")
# Build directories are left out: they hold no scripts of ours.
while IFS= read -r -d '' f; do
  scripts+=("$f")
done < <(find "$src" \( -name .git -o -name 'build*' \) -prune -o -name '*.sh' -type f -print0 |
  LC_ALL=C sort -z)
if ! shellcheck --severity=style -- "${scripts[@]}"; then
  echo "FAIL: shellcheck found the notes above"
  exit 1
fi
echo "shellcheck: ${#scripts[@]} scripts clean"
