#!/usr/bin/env bash
# Extraction onto a full file system (a 16 KiB tmpfs): the member that does
# not fit ends the run with "No space left on device" and leaves no partial
# file; a file that was at its name keeps its bytes, mode, times and inode;
# the members before it stay extracted. The same there under a file-size
# limit, and a signal during a member is held while the members read with
# it are written, the one that does not fit among them.
#
# Needs root (the mount). Without it: "skipped: needs root", status 77,
# except under CI=true, where that is a failure.
#
# usage: extract_full_disk_test.sh AR
set -uo pipefail
ar=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") || exit 1
[ -x "$ar" ] || { echo "FAIL: no program $1"; exit 1; }
if [ "$(id -u)" != 0 ]; then
  [ "${CI:-}" = true ] && { echo "FAIL: needs root (CI=true)"; exit 1; }
  echo "skipped: needs root (a tmpfs mount)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fulldisk.XXXXXX") || exit 1
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  rm -rf "$work"
}
trap cleanup EXIT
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

cd "$work" || exit 1
printf 'AAA' >a.o
head -c 60000 /dev/zero | tr '\0' 'b' >b1.o
printf 'CC' >c.o
"$ar" -rcS lib.a a.o b1.o c.o || { echo "FAIL: cannot make the archive"; exit 1; }
head -c 2000 /dev/zero | tr '\0' 'o' >old.o
mkdir mnt || exit 1
mount -t tmpfs -o size=16k,mode=0755 tmpfs mnt || { echo "FAIL: cannot mount a tmpfs"; exit 1; }

# A new file: nothing of b1.o is left.
err=$(cd mnt && TMPDIR=$work "$ar" -x ../lib.a 2>&1 >/dev/null)
expect "status, new file" 1 $?
expect "message, new file" "ar: b1.o: No space left on device" "$err"
expect "files left, new file" "a.o" "$(cd mnt && echo *)"
expect "a.o, new file" "AAA" "$(cat mnt/a.o)"

# An existing file: put back as it was.
rm -f mnt/a.o
cp old.o mnt/b1.o && chmod 0640 mnt/b1.o && touch -d @1000 mnt/b1.o || exit 1
before=$(stat -c '%i %a %s %X %Y' mnt/b1.o)
err=$(cd mnt && TMPDIR=$work "$ar" -x ../lib.a 2>&1 >/dev/null)
expect "status, existing file" 1 $?
expect "message, existing file" "ar: b1.o: No space left on device" "$err"
expect "files left, existing file" "a.o b1.o" "$(cd mnt && echo *)"
expect "inode, mode, size, times" "$before" "$(stat -c '%i %a %s %X %Y' mnt/b1.o)"
cmp -s old.o mnt/b1.o || fail "b1.o was not put back byte for byte"

# An ordinary user (the owner of what is extracted): the same.
if command -v setpriv >/dev/null 2>&1; then
  rm -f mnt/a.o mnt/b1.o
  # A copy of the program that the user can reach.
  cp "$ar" "$work/ar" && chmod 0755 "$work" "$work/ar" && chmod 0777 mnt && chmod 0644 lib.a ||
    exit 1
  err=$(cd mnt && TMPDIR=$work setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$work/ar" -x ../lib.a 2>&1 >/dev/null)
  expect "status, as user 65534" 1 $?
  expect "message, as user 65534" "ar: b1.o: No space left on device" "$err"
  expect "files left, as user 65534" "a.o" "$(cd mnt && echo *)"
  # A file of the user's that the user may not read: left empty, its mode
  # and times as they were.
  rm -f mnt/a.o
  cp old.o mnt/b1.o && chown 65534:65534 mnt/b1.o && chmod 0200 mnt/b1.o &&
    touch -d @1000 mnt/b1.o || exit 1
  err=$(cd mnt && TMPDIR=$work setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$work/ar" -x ../lib.a 2>&1 >/dev/null)
  expect "status, unreadable file" 1 $?
  expect "message, unreadable file" "ar: b1.o: No space left on device" "$err"
  expect "mode, size, mtime, unreadable file" "200 0 1000" "$(stat -c '%a %s %Y' mnt/b1.o)"
  chmod 0755 mnt || exit 1
else
  echo "note: setpriv is not installed; the run as an ordinary user was left out"
fi

# The file-size limit reached first (8 KiB): the same, with its own message.
rm -f mnt/a.o mnt/b1.o
err=$(cd mnt && ulimit -f 8 && TMPDIR=$work "$ar" -x ../lib.a 2>&1 >/dev/null)
expect "status, file-size limit" 1 $?
expect "message, file-size limit" "ar: b1.o: File too large" "$err"
expect "files left, file-size limit" "a.o" "$(cd mnt && echo *)"

# SIGINT while a.o is written: signals are held until the walk reads the
# archive again, so b1.o, which came in the same read, is begun too and does
# not fit. The run ends with that failure: a.o whole with its mode, nothing
# of b1.o, nothing after it begun.
if command -v strace >/dev/null 2>&1; then
  rm -f mnt/a.o mnt/b1.o
  err=$(cd mnt && strace -qq -o "$work/strace.log" -e trace=write -e inject=write:signal=SIGINT:when=1 \
    "$ar" -x ../lib.a 2>&1 >/dev/null)
  expect "status, SIGINT" 1 $?
  expect "message, SIGINT" "ar: b1.o: No space left on device" "$err"
  expect "signal held, SIGINT" 0 "$(grep -c '^+++ killed by SIGINT' "$work/strace.log")"
  expect "files left, SIGINT" "a.o" "$(cd mnt && echo *)"
  expect "a.o, SIGINT" "AAA" "$(cat mnt/a.o)"
  expect "a.o's mode, SIGINT" "$(stat -c %a a.o)" "$(stat -c %a mnt/a.o)"
else
  echo "note: strace is not installed; the run stopped by a signal was left out"
fi

# What fits is extracted as ever.
rm -f mnt/a.o mnt/b1.o
err=$(cd mnt && "$ar" -x ../lib.a a.o c.o 2>&1)
expect "status, members that fit" 0 $?
expect "output, members that fit" "" "$err"
expect "c.o" "CC" "$(cat mnt/c.o)"

if [ "$failures" -gt 0 ]; then
  echo "extract_full_disk_test: $failures failures"
  exit 1
fi
echo "extract_full_disk_test: passed"
