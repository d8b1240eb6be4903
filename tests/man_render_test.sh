#!/usr/bin/env bash
# The manual pages as a reader sees them: formatted by man -l (or groff,
# where man is not installed) at 80 columns. The title line holds the left
# title, the centre and the right title whole; no line is wider than 80
# columns; no line ends in a hyphen, so no path, option or message is ever
# split across lines by one; and the paths and messages the pages quote
# appear whole. Exits 77 (skipped) when neither formatter is installed.
#
# usage: man_render_test.sh PAGE ...
set -u
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

render() {
  if command -v man >/dev/null 2>&1; then
    LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$1" 2>&1
  else
    LC_ALL=C groff -man -Tascii -rLL=78n -rLT=78n -P-cbou "$1" 2>&1
  fi
}

# Texts that must appear whole in the page's formatted text, line breaks
# between words allowed.
known_texts() {
  case $(basename "$1") in
  ar.1 | *-ar.1)
    printf '%s\n' /usr/bin/i686-keltra-osmira10-ranlib /usr/i686-keltra-osmira10/bin \
      i686-keltra-osmira10-ar i686-keltra-osmira10-as \
      'Resource temporarily unavailable' 'not found in archive' \
      'archive member not found' 'unsafe member name, not extracted' \
      'would overwrite the archive, not extracted' 'internal ranlib command failed' \
      'only one of -a and -[bi] options allowed' 'creating archive' \
      'ar: stdout: Bad file descriptor' 'File too large' 'Not a directory' \
      'Is a directory' 'is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)' ;;
  as.1 | *-as.1)
    printf '%s\n' /usr/i686-keltra-osmira10/lib/as/family/as \
      /usr/i686-keltra-osmira10/lib/as/i386/as /usr/i686-keltra-osmira10/lib/as/ppc/as \
      '/usr/i686-keltra-osmira10/lib/as/*/as' i686-keltra-osmira10-as \
      'more than one -arch option (not allowed, use cc(1) instead)' \
      'missing argument to -arch option' 'Installed assemblers are:' \
      'no assemblers installed' "can't find or exec:" 'fatal error in' ;;
  esac
}

if ! command -v man >/dev/null 2>&1 && ! command -v groff >/dev/null 2>&1; then
  echo "skipped: neither man nor groff is installed"
  exit 77
fi

for page in "$@"; do
  [ -f "$page" ] || { fail "no page $page"; continue; }
  text=$(render "$page")
  # The title line: "TITLE(SECTION)", the centre, "TITLE(SECTION)".
  read -r title section centre < <(awk '/^\.TH / {
      n = split($0, w, "\"")
      split($0, f, " ")
      print f[2], f[3], (n >= 5 ? w[4] : "")
      exit }' "$page")
  head=${text%%$'\n'*}
  if [ "${head%%  *}" != "$title($section)" ] || [ "${head##*  }" != "$title($section)" ] ||
    [[ $head != *"  $centre  "* ]]; then
    fail "$page: the title line is not \"$title($section)  $centre  $title($section)\": $head"
  fi
  while IFS= read -r line; do
    [ "${#line}" -le 80 ] || fail "$page: a line of ${#line} columns: $line"
    case $line in
    *-) fail "$page: a line ends in a hyphen: $line" ;;
    esac
  done <<<"$text"
  flat=$(printf '%s\n' "$text" | tr -s ' \n' '  ')
  while IFS= read -r known; do
    [[ $flat == *"$known"* ]] || fail "$page: \"$known\" does not appear whole"
  done < <(known_texts "$page")
  # ".." ending a text line would end a sentence: two spaces follow it.
  if grep -n '[^.&]\.\.$' "$page"; then
    fail "$page: a text line ends in \"..\" without \\&"
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "manual pages: $# pages render whole at 80 columns"
