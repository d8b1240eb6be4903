#!/usr/bin/env bash
# The tests of what survives a stopped run, on a file system of each kind:
# the kill sweep, the crash states, the interrupt sweep, the journal's
# recovery and fallback cases and the fault sweep run with their temporary
# directories on an image of FS (ext4, xfs with shared blocks, or btrfs) on
# a loop device, so that the journal's clones (xfs, btrfs) and copies
# (ext4) are both put to the test. On ext4 made with 128-byte inodes and on
# ext2, whose times have whole seconds, the readers beside held writers
# run: a change within the second of the archive's last one must be seen,
# and no change may wait for the next second.
# Then, on ext4, xfs and btrfs, a change stopped part-way on the image is
# recovered after the image is mounted from another loop device, which
# gives every file there another device number (and on xfs another file
# system id).
#
# Needs root, losetup with a free loop device, the file system's mkfs and
# mount. Every loop device and mount is undone on every way out.
#
# usage: filesystem_test.sh FS UNIT_TESTS   (FS: ext4, xfs, btrfs, ext4-128, ext2)
set -uo pipefail
fs=$1
unit_tests=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") || exit 1
[ -x "$unit_tests" ] || { echo "FAIL: no program $2"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root"; exit 1; }
tests='KillSweep.*:*CrashStates.*:InterruptSweep.*:StoppedChanges.*:StoppedChanges/*:WithoutAJournal.*:JournalTrust.*:JournalTrust/*:ChangeCount.*:ChangeCount/*:*FaultSweep.*'
readers='*ReaderLook.*:*PrintIntoAPipe.*:*ReadersAndWriters.AReaderDuringAHeldChange*:ChangeCount.*:ChangeCount/*'
case $fs in
  ext4) mkfs=(mkfs.ext4 -q -F) ;;
  xfs) mkfs=(mkfs.xfs -q -f -m reflink=1) ;;
  btrfs) mkfs=(mkfs.btrfs -q -f) ;;
  ext4-128) mkfs=(mkfs.ext4 -q -F -I 128) tests=$readers ;;
  ext2) mkfs=(mkfs.ext2 -q -F) tests=$readers ;;
  *) echo "FAIL: $fs: not ext4, xfs, btrfs, ext4-128 or ext2"; exit 1 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/filesystem.XXXXXX") || exit 1
# The tests that run as other users reach their directories through it.
chmod 0755 "$work" || exit 1
dev=""
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  if [ -n "$dev" ]; then
    case $(losetup -n -O BACK-FILE "$dev" 2>/dev/null) in "$work"/*) losetup -d "$dev" ;; esac
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

truncate -s 2G "$work/disk.img" || exit 1
"${mkfs[@]}" "$work/disk.img" >/dev/null || { echo "FAIL: ${mkfs[0]} failed"; exit 1; }
dev=$(losetup -f --show "$work/disk.img") || { echo "FAIL: losetup -f --show failed"; exit 1; }
mkdir -p "$work/mnt" || exit 1
mount "$dev" "$work/mnt" || { echo "FAIL: cannot mount $dev"; exit 1; }
mkdir -p "$work/mnt/tmp" && chmod 1777 "$work/mnt/tmp" || exit 1
echo "$fs on $dev"
TMPDIR=$work/mnt/tmp "$unit_tests" --gtest_brief=1 --gtest_filter="$tests"
status=$?
case $fs in ext4-128|ext2) [ "$status" = 0 ]; exit ;; esac

# The remount: a deletion killed as it cuts the archive, the file system
# unmounted and mounted again from a second loop device while the first
# still holds the image, so that the device number cannot come back
# (where the file system takes it from the device).
ar=$(dirname "$unit_tests")/../test-bin/ar
remount_case() {
  local d=$work/mnt/remount dev2 got
  mkdir -p "$d" || return 1
  printf 'first member\n' >"$d/a.o" && printf 'second\n' >"$d/b.o" || return 1
  (cd "$d" && "$ar" -qcS lib.a a.o b.o) || return 1
  cp "$d/lib.a" "$work/old.a" || return 1
  { (cd "$d" && strace -f -qq -o /dev/null -e trace=ftruncate,ftruncate64 \
     -e inject=ftruncate,ftruncate64:signal=SIGKILL:when=1 "$ar" -dS lib.a a.o); } 2>/dev/null
  [ -e "$d/lib.a-journal" ] || { echo "FAIL: remount: the killed run left no journal"; return 1; }
  local before
  before=$(stat -c %d "$d/lib.a")
  umount "$work/mnt" || return 1
  dev2=$(losetup -f --show "$work/disk.img") || return 1
  mount "$dev2" "$work/mnt" || { losetup -d "$dev2"; echo "FAIL: cannot mount $dev2"; return 1; }
  # btrfs numbers its subvolumes' devices itself: there the number stays.
  [ "$(stat -c %d "$d/lib.a")" != "$before" ] || echo "remount: $fs keeps the device number"
  got=$(cd "$d" && "$ar" -t lib.a 2>&1)
  local ok=0
  [ "$got" = "$(printf 'a.o\nb.o')" ] || { echo "FAIL: remount: -t said: $got"; ok=1; }
  cmp -s "$d/lib.a" "$work/old.a" || { echo "FAIL: remount: not the old archive"; ok=1; }
  [ ! -e "$d/lib.a-journal" ] || { echo "FAIL: remount: the journal is still there"; ok=1; }
  umount "$work/mnt" && losetup -d "$dev2" && mount "$dev" "$work/mnt" || return 1
  [ "$ok" = 0 ] && echo "remount from $dev2: the old archive is back"
  return "$ok"
}
remount_case || status=1
[ "$status" = 0 ]
