#!/usr/bin/env bash
# The licence as the package states it: the copyright file that the install
# and the Debian package ship (machine-readable, one paragraph for every
# file) names the licence that CMake's package metadata names, and carries
# the holder and the text of LICENSE, word for word. lintian checks the
# file's form; this checks that it says what LICENSE says.
#
# usage: licence_test.sh SOURCE_DIR LICENCE_NAME
set -u
src=$1 name=$2
licence=$src/LICENSE copyright=$src/cmake/package/copyright
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

for f in "$licence" "$copyright"; do
  [ -f "$f" ] || { echo "FAIL: no $f"; exit 1; }
done

# LICENSE: a title line, an empty line, the copyright line, an empty line,
# the text.
holder=$(sed -n '3s/^Copyright (c) //p' "$licence")
[ -n "$holder" ] || fail "LICENSE: line 3 is not \"Copyright (c) YEAR HOLDER\": $(sed -n 3p "$licence")"
text=$(sed -n '5,$p' "$licence")

# A field of the paragraph for all files, continuation lines unfolded as the
# format has them: the leading space removed, a line "." an empty line.
field() {
  awk -v want="$1" '
    /^$/ { if (all) exit; next }
    /^Files:[ \t]*\*[ \t]*$/ { all = 1 }
    !all { next }
    /^[^ \t]/ { inside = 0 }
    inside { line = substr($0, 2); print (line == "." ? "" : line); next }
    index($0, want ":") == 1 {
      inside = 1
      value = substr($0, length(want) + 2)
      sub(/^[ \t]+/, "", value)
      print value
    }' "$copyright"
}

format=https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
[ "$(head -n 1 "$copyright")" = "Format: $format" ] ||
  fail "the copyright file does not begin with \"Format: $format\": $(head -n 1 "$copyright")"
grep -qx 'Files: \*' "$copyright" || fail "the copyright file has no paragraph \"Files: *\""
[ "$(field Copyright)" = "$holder" ] ||
  fail "Copyright: '$(field Copyright)', LICENSE says '$holder'"
licence_field=$(field License)
[ "${licence_field%%$'\n'*}" = "$name" ] ||
  fail "License: '${licence_field%%$'\n'*}', the package metadata says '$name'"
if [ "${licence_field#*$'\n'}" != "$text" ]; then
  fail "the licence text of the copyright file is not that of LICENSE"
  diff -u <(printf '%s\n' "$text") <(printf '%s\n' "${licence_field#*$'\n'}") |
    sed -e '1s/.*/--- LICENSE/' -e '2s/.*/+++ copyright file/'
fi

[ "$failures" -eq 0 ] || exit 1
echo "licence: the copyright file states $name with the holder and text of LICENSE"
