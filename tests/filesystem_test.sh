#!/usr/bin/env bash
# The tests of what survives a stopped run, on a file system of each kind:
# the kill sweep, the crash states, the interrupt sweep, the journal's
# recovery and fallback cases and the fault sweep run with their temporary
# directories on an image of FS (ext4, xfs with shared blocks, or btrfs) on
# a loop device, so that the journal's clones (xfs, btrfs) and copies
# (ext4) are both put to the test. On ext4 made with 128-byte inodes and on
# ext2, whose times have whole seconds, the readers beside held writers
# run: a change within the second of the archive's last one must be seen.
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
tests='KillSweep.*:*CrashStates.*:InterruptSweep.*:JournalRecovery.*:JournalFallback.*:*FaultSweep.*'
readers='*ReaderLook.*:*PrintIntoAPipe.*:*ReadersAndWriters.AReaderDuringAHeldChange*'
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
