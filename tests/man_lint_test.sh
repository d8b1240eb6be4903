#!/usr/bin/env bash
# The manual pages must format without a single warning: groff in its
# strictest mode and, where installed, mandoc's linter. Exits 77 (skipped)
# when neither is installed.
#
# usage: man_lint_test.sh PAGE ...
set -u
linters=0
failures=0
for page in "$@"; do
  [ -f "$page" ] || { echo "FAIL: no page $page"; failures=$((failures + 1)); }
done
if command -v groff >/dev/null 2>&1; then
  linters=$((linters + 1))
  for page in "$@"; do
    if ! out=$(groff -man -ww -z "$page" 2>&1) || [ -n "$out" ]; then
      printf 'FAIL: groff -man -ww -z %s:\n%s\n' "$page" "$out"
      failures=$((failures + 1))
    fi
  done
fi
if command -v mandoc >/dev/null 2>&1; then
  linters=$((linters + 1))
  for page in "$@"; do
    if ! out=$(mandoc -Tlint "$page" 2>&1) || [ -n "$out" ]; then
      printf 'FAIL: mandoc -Tlint %s:\n%s\n' "$page" "$out"
      failures=$((failures + 1))
    fi
  done
fi
if [ "$linters" -eq 0 ]; then
  echo "skipped: neither groff nor mandoc is installed"
  exit 77
fi
[ "$failures" -eq 0 ] || exit 1
echo "manual pages: $# pages clean under $linters linter(s)"
