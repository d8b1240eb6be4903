#!/usr/bin/env bash
# Power loss on a real file system. An image of the file system
# POWERLOSS_FS (ext4, the default; xfs with shared blocks; btrfs) on a loop
# device holds the archive; each writing operation runs on it, and the plug
# is pulled by copying the loop device's backing file, which is exactly what
# reached the device:
#
#   at once     as soon as the run has returned
#   after 6 s   the file system's own commit interval (5 s) has passed
#   after sync  everything is on the device
#   part-way    the run stopped (SIGSTOP) at 10, 35, 60 and 85 % of the time
#               a run takes, and as soon as its journal is there, as soon as
#               the archive carries the mark of a change, and as soon as the
#               archive was first written (for a new archive: has its name)
#   written back  some of those stopped runs again after half of the pages of
#               every file the run holds open on the image were written back
#               (sync_file_range on every other 256 KiB) and 6 s more, so
#               that the file system has committed what that writeback
#               allocated: an archive part-way changed on the device
#
# A copy is taken only while the device is idle: no request in flight
# before and after it and no write or discard completed during it, so it is
# the device's contents at one instant, as a power cut would leave them.
# Each copy is repaired (ext4: e2fsck -fy; xfs and btrfs replay their log
# when mounted, as after a restart) and mounted from the loop device that
# the file system was on when the plug was pulled, as after a restart with
# the same disk: that device stays attached for the whole test, and the
# copy's bytes are written into its backing file while nothing has it
# open (the file system's own state kept aside meanwhile), so that no
# other program can take the device between two checks. With
# POWERLOSS_OTHER_DEVICE=1 each copy is attached to a free loop device of
# its own instead. Then `ar -t lib.a`
# must list the old archive or the new one (for a run that makes the
# archive: say that it does not exist, or list the new one), `ar -qS lib.a
# probe.o` must succeed, and the archive must then be, byte for byte, the
# old or the new one followed by probe.o, with nothing else beside it. The
# new archive is the same operation run on a copy of the old one on the
# ordinary disk.
#
# Needs root, losetup with a free loop device, blockdev, the file system's
# mkfs (and e2fsck for ext4), mount and python3 (which makes the members and does the
# partial writeback). Every loop device and mount is undone on every way out.
#
# usage: powerloss_test.sh AR
set -uo pipefail
ar_prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") || exit 1
[ -x "$ar_prog" ] || { echo "FAIL: no program $1"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root"; exit 1; }
fs=${POWERLOSS_FS:-ext4}
case $fs in
  ext4) fs_tools=(mkfs.ext4 e2fsck) ;;
  xfs) fs_tools=(mkfs.xfs) ;;
  btrfs) fs_tools=(mkfs.btrfs) ;;
  *) echo "FAIL: POWERLOSS_FS=$fs: not ext4, xfs or btrfs"; exit 1 ;;
esac
for tool in losetup blockdev "${fs_tools[@]}" mount umount python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/powerloss.XXXXXX") || exit 1
image=$work/disk.img
mnt=$work/mnt
chk=$work/chk
ref=$work/ref
in=$work/in
# The loop device of the file system, attached once for the whole test.
main_dev=""
# With POWERLOSS_OTHER_DEVICE=1, the device of the copy being checked.
chk_dev=""
other_device=${POWERLOSS_OTHER_DEVICE:-0}
# The file system's own image while the copies are checked on its device.
live=$work/live.img
ar_pid=""
failures=0
checked=0
started=$(date +%s)

cleanup() {
  if [ -n "$ar_pid" ]; then
    kill -CONT "$ar_pid" 2>/dev/null
    kill -KILL "$ar_pid" 2>/dev/null
    wait "$ar_pid" 2>/dev/null
  fi
  mountpoint -q "$chk" 2>/dev/null && umount "$chk"
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  detach "$chk_dev"
  detach "$main_dev"
  if [ -d "$work/failed" ]; then
    find "$work" -mindepth 1 -maxdepth 1 ! -name failed -exec rm -rf {} +
    echo "the failed states are kept in $work/failed"
  else
    rm -rf "$work"
  fi
}
# Detaches a loop device if it still has one of this test's files.
detach() {
  local back
  [ -n "$1" ] || return 0
  back=$(losetup -n -O BACK-FILE "$1" 2>/dev/null) || return 0
  case $back in "$work"/*) losetup -d "$1" ;; esac
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

die() {
  echo "FAIL: $*"
  exit 1
}

now_ms() {
  echo $(($(date +%s%N) / 1000000))
}

cat >"$work/tool.py" <<'PYTHON'
import ctypes, os, random, signal, sys, time

def make(path, data, stamp):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (stamp, stamp))

def generate(top):
    # 150 members of 100 to 500 KiB, odd and even sizes; the member that
    # -r replaces twice as large; 2 MiB files to add; a small odd probe.
    rng = random.Random(20261231)
    for d in ("src", "big", "add"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    sizes = []
    for i in range(150):
        size = rng.randrange(100 * 1024, 500 * 1024) | (i & 1)
        sizes.append(size)
        make(os.path.join(top, "src", "m%03d.o" % i), rng.randbytes(size), 1700000000 + i)
    make(os.path.join(top, "big", "m075.o"), rng.randbytes(2 * sizes[75]), 1700001000)
    for name in ("n000.o", "q1.o", "q2.o", "q3.o"):
        make(os.path.join(top, "add", name), rng.randbytes(2 << 20), 1700002000)
    make(os.path.join(top, "probe.o"), rng.randbytes(1001), 1700003000)

def write_back_half(pid, device):
    # Every other 256 KiB of each regular file the process holds open on
    # the file system of the given device number: written back and waited for.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    chunk = 256 * 1024
    fd_dir = "/proc/%d/fd" % pid
    for name in sorted(os.listdir(fd_dir), key=int):
        try:
            fd = os.open(os.path.join(fd_dir, name), os.O_RDONLY)
        except OSError:
            continue
        st = os.fstat(fd)
        if st.st_dev == device and (st.st_mode & 0o170000) == 0o100000:
            for at in range(0, st.st_size, 2 * chunk):
                if libc.sync_file_range(fd, at, chunk, 7) != 0:
                    sys.exit("sync_file_range: " + os.strerror(ctypes.get_errno()))
            print(st.st_size)
        os.close(fd)

def seen(event, archive, journal, mtime):
    if event == "journal":
        return os.path.exists(journal)
    if event == "marked":
        try:
            with open(archive, "rb") as f:
                return f.read(2) in (b"!~", b"!+")
        except OSError:
            return False
    try:
        return os.stat(archive).st_mtime_ns != mtime
    except OSError:
        return False

def stop_at(pid, event, archive):
    # Lets the process, stopped before it starts the run, go on and stops
    # it again when the run reaches the event: a delay ("25ms"), the journal
    # is there, the archive carries a change's mark, or it was first written.
    # Prints "stopped", or "ended" when the run was over first.
    journal = archive + "-journal"
    try:
        mtime = os.stat(archive).st_mtime_ns
    except OSError:
        mtime = None
    state = "R"
    delay = int(event[:-2]) / 1000 if event.endswith("ms") else None
    start = time.monotonic()
    os.kill(pid, signal.SIGCONT)
    while state not in ("Z", "X") and not (
            time.monotonic() - start >= delay if delay is not None
            else seen(event, archive, journal, mtime)):
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().split(") ")[1][0]
        except OSError:
            state = "X"  # ended, and the shell has collected it
        time.sleep(0.0001)
    if state in ("Z", "X"):
        print("ended")
    else:
        try:
            os.kill(pid, signal.SIGSTOP)
            print("stopped")
        except ProcessLookupError:
            print("ended")

if sys.argv[1] == "generate":
    generate(sys.argv[2])
elif sys.argv[1] == "stop":
    stop_at(int(sys.argv[2]), sys.argv[3], sys.argv[4])
else:
    write_back_half(int(sys.argv[2]), os.stat(sys.argv[3]).st_dev)
PYTHON

# The operations, each run in the archive's directory: the arguments.
operations=(d-first r-middle r-new q-few q-create)
op_args() {
  case $1 in
    d-first) args=(-dS lib.a m000.o) ;;
    r-middle) args=(-rS lib.a "$in/big/m075.o") ;;
    r-new) args=(-rS lib.a "$in/add/n000.o") ;;
    q-few) args=(-qS lib.a "$in/add/q1.o" "$in/add/q2.o" "$in/add/q3.o") ;;
    q-create) args=(-qcS lib.a "$in"/src/m*.o) ;;
  esac
}
describe() {
  case $1 in
    d-first) echo "ar -dS lib.a m000.o (the first member)" ;;
    r-middle) echo "ar -rS lib.a m075.o (a middle member, by one twice its size)" ;;
    r-new) echo "ar -rS lib.a n000.o (a new 2 MiB member)" ;;
    q-few) echo "ar -qS lib.a q1.o q2.o q3.o (2 MiB each)" ;;
    q-create) echo "ar -qcS lib.a m000.o ... m149.o (a new archive)" ;;
  esac
}
creates() {
  [ "$1" = q-create ]
}

# The expected archives of an operation, made on the ordinary disk: old/
# and new/ hold the archive before and after it (old/ none for a run that
# makes the archive), old.t and new.t their listings, oldp/ and newp/ each
# followed by probe.o.
make_expected() {
  local op=$1 d=$ref/$1
  mkdir -p "$d/old" "$d/new" "$d/oldp" "$d/newp" || return 1
  op_args "$op"
  if ! creates "$op"; then
    cp "$ref/old.a" "$d/old/lib.a" && cp "$ref/old.a" "$d/new/lib.a" &&
      cp "$ref/old.a" "$d/oldp/lib.a" || return 1
    (cd "$d/old" && "$ar_prog" -t lib.a >"$d/old.t") || return 1
  fi
  (cd "$d/new" && "$ar_prog" "${args[@]}") || return 1
  (cd "$d/oldp" && "$ar_prog" -qcS lib.a "$in/probe.o") || return 1
  cp "$d/new/lib.a" "$d/newp/lib.a" &&
    (cd "$d/newp" && "$ar_prog" -qS lib.a "$in/probe.o") &&
    (cd "$d/new" && "$ar_prog" -t lib.a >"$d/new.t") || return 1
  if ! creates "$op"; then
    cmp -s "$d/old/lib.a" "$d/new/lib.a" && { echo "$op changes nothing"; return 1; }
  fi
  return 0
}

# What a file is: old, new or other (missing when absent).
which_archive() {
  local file=$1 d=$2
  if [ ! -e "$file" ]; then
    echo missing
  elif [ -f "$d/old/lib.a" ] && cmp -s "$file" "$d/old/lib.a"; then
    echo old
  elif cmp -s "$file" "$d/new/lib.a"; then
    echo new
  else
    echo "other($(stat -c %s "$file") bytes)"
  fi
}

# The loop device's write and discard counts and requests in flight.
device_activity() {
  local s
  read -r -a s <"/sys/block/${main_dev#/dev/}/stat" || return 1
  echo "${s[4]} ${s[8]} ${s[11]}"
}

# Copies the image while the device is idle: to $work/snap.N.img.
snapshots=()
labels=()
snapshot() {
  local label=$1 before after tries=0 copy=$work/snap.${#snapshots[@]}.img
  while :; do
    tries=$((tries + 1))
    [ "$tries" -le 400 ] || die "the loop device never stayed idle for a copy ($label)"
    before=$(device_activity) || die "cannot read the statistics of $main_dev"
    if [ "$(echo "$before" | cut -d' ' -f2)" != 0 ]; then
      sleep 0.01
      continue
    fi
    cp --sparse=always "$image" "$copy" || die "cannot copy the image"
    after=$(device_activity)
    [ "$before" = "$after" ] && break
  done
  snapshots+=("$copy")
  labels+=("$label")
}

# The lib directory of the file system: only the archive, which is old.
put_old_in_place() {
  local op=$1
  rm -rf "${mnt:?}/lib" || die "cannot empty $mnt"
  mkdir "$mnt/lib" || die "cannot make $mnt/lib"
  if ! creates "$op"; then
    cp "$ref/old.a" "$mnt/lib/lib.a" || die "cannot put the old archive in place"
  fi
  sync -f "$mnt" || die "sync failed"
}

# After a run that ended: status 0, no output, the new archive alone.
check_run_result() {
  local op=$1 what=$2 status=$3 out=$4 listing
  [ "$status" = 0 ] || fail "$what: ar exited with status $status: $(cat "$out")"
  [ -s "$out" ] && fail "$what: ar wrote: $(cat "$out")"
  listing=$(dir_listing "$mnt/lib")
  [ "$listing" = "lib.a " ] || fail "$what: the directory holds after the run: $listing"
  [ "$(which_archive "$mnt/lib/lib.a" "$ref/$op")" = new ] ||
    fail "$what: the run did not leave the new archive"
}

dir_listing() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '
}

# Recovers every snapshot taken so far and checks it; the copies go. On
# the file system's own device, its image is kept aside meanwhile and then
# put back.
check_snapshots() {
  local op=$1 d=$ref/$1 i
  if [ "$other_device" != 1 ]; then
    umount "$mnt" || die "cannot unmount $mnt"
    cp --sparse=always "$image" "$live" || die "cannot keep the image aside"
  fi
  for i in "${!snapshots[@]}"; do
    check_one "$op" "${labels[$i]}" "${snapshots[$i]}" "$d"
    rm -f "${snapshots[$i]}"
  done
  snapshots=()
  labels=()
  if [ "$other_device" != 1 ]; then
    load "$live"
    rm -f "$live"
    mount "$main_dev" "$mnt" || die "cannot mount $main_dev again"
  fi
}

# Puts the bytes of an image on the file system's device, which stays
# attached and which nothing holds open now: they are written into its
# backing file (the loop device reads that file through the page cache),
# and what the device's own cache holds of the bytes before is dropped.
load() {
  cp --sparse=always "$1" "$image" || die "cannot write $1 into $image"
  blockdev --flushbufs "$main_dev" || die "cannot drop the cache of $main_dev"
}

check_one() {
  local op=$1 label=$2 copy=$3 d=$4 fsck_status before journal t_status t_verdict
  local q_status after listing lib=$chk/lib
  checked=$((checked + 1))
  fsck_status=-
  if [ "$fs" = ext4 ]; then
    e2fsck -fy "$copy" >"$work/fsck.out" 2>&1
    fsck_status=$?
    if [ "$fsck_status" -ge 4 ]; then
      fail "$op, $label: e2fsck -fy exited with $fsck_status"
      cat "$work/fsck.out"
      return
    fi
  fi
  local dev=$main_dev
  if [ "$other_device" = 1 ]; then
    chk_dev=$(losetup -f --show "$copy") || die "losetup of the copy failed"
    dev=$chk_dev
  else
    load "$copy"
  fi
  mount "$dev" "$chk" || die "cannot mount the copy"
  before=$(which_archive "$lib/lib.a" "$d")
  journal=no
  [ -e "$lib/lib.a-journal" ] && journal="$(stat -c %s "$lib/lib.a-journal") bytes"
  local state="before: $before, journal: $journal"
  local bad=0
  (cd "$lib" && "$ar_prog" -t lib.a) >"$work/t.out" 2>"$work/t.err"
  t_status=$?
  t_verdict=""
  if [ "$t_status" = 0 ] && [ ! -s "$work/t.err" ]; then
    [ -f "$d/old.t" ] && cmp -s "$work/t.out" "$d/old.t" && t_verdict="old"
    cmp -s "$work/t.out" "$d/new.t" && t_verdict="$t_verdict new"
  elif creates "$op" && [ "$t_status" = 1 ] && [ ! -s "$work/t.out" ] &&
    [ "$(cat "$work/t.err")" = "ar: lib.a: No such file or directory" ]; then
    t_verdict="old"
  fi
  if [ -z "$t_verdict" ]; then
    fail "$op, $label ($state): ar -t exited with $t_status: $(head -c 300 "$work/t.err")"
    bad=1
  fi
  (cd "$lib" && "$ar_prog" -qS lib.a "$in/probe.o") >"$work/q.out" 2>&1
  q_status=$?
  if [ "$q_status" != 0 ]; then
    fail "$op, $label ($state): ar -qS lib.a probe.o exited with $q_status: $(cat "$work/q.out")"
    bad=1
  fi
  after=other
  cmp -s "$lib/lib.a" "$d/oldp/lib.a" && after=old
  cmp -s "$lib/lib.a" "$d/newp/lib.a" && after=new
  if [ "$after" = other ]; then
    fail "$op, $label ($state): the archive is neither old nor new followed by probe.o"
    bad=1
  elif [ -n "$t_verdict" ] && [[ " $t_verdict " != *" $after "* ]]; then
    fail "$op, $label ($state): ar -t listed$t_verdict, the archive is then $after+probe"
    bad=1
  fi
  listing=$(dir_listing "$lib")
  if [ "$listing" != "lib.a " ]; then
    fail "$op, $label ($state): the directory then holds: $listing"
    bad=1
  fi
  printf '  %-38s %-5s (%s; fsck %s)\n' "$label" "$after" "$state" "$fsck_status"
  umount "$chk" || die "cannot unmount the copy"
  if [ -n "$chk_dev" ]; then
    losetup -d "$chk_dev" || die "cannot detach $chk_dev"
    chk_dev=""
  fi
  if [ "$bad" = 1 ]; then
    # What the plug left, for a look later: before any recovery but
    # e2fsck's (with POWERLOSS_OTHER_DEVICE=1, as the checks left it).
    local keep=$work/failed/$checked
    mkdir -p "$keep" && cp "$copy" "$keep/disk.img"
    echo "  the image as the plug left it: $keep/disk.img"
  fi
}

# Runs ar in the background and stops it at a moment: after a delay in
# ms, or when the journal appears ("journal"), the archive carries a mark
# ("marked") or it is first written ("changed"); takes the part-way
# snapshots, and then lets the run finish.
# Starts ar in the background, held (stopped) before it begins; the
# watcher lets it go.
start_held() {
  (
    kill -STOP "$BASHPID"
    cd "$mnt/lib" && exec "$ar_prog" "${args[@]}"
  ) >"$work/run.out" 2>&1 &
  ar_pid=$!
  [ "$(process_state)" = T ] || die "the held run did not stop"
}

# The state letter of the run once it is no longer running or sleeping:
# T stopped, gone when it ended.
process_state() {
  local state
  for _ in $(seq 1000); do
    read -r _ _ state _ 2>/dev/null <"/proc/$ar_pid/stat" || state=gone
    case $state in T | t | Z | gone) break ;; esac
    sleep 0.01
  done
  case $state in t) echo T ;; Z) echo gone ;; *) echo "$state" ;; esac
}

stopped_run() {
  local op=$1 moment=$2 label="part-way, $3" with_writeback=$4 state
  put_old_in_place "$op"
  op_args "$op"
  start_held
  python3 "$work/tool.py" stop "$ar_pid" "$moment" "$mnt/lib/lib.a" >/dev/null ||
    die "cannot watch the run"
  # A run inside a system call stops when the call returns.
  state=$(process_state)
  [ "$state" = T ] || label="$label (ended first)"
  snapshot "$label"
  if [ "$with_writeback" = 1 ] && [ "$state" = T ]; then
    python3 "$work/tool.py" writeback "$ar_pid" "$mnt" >/dev/null ||
      die "the partial writeback failed"
    sleep 6
    snapshot "$label, half written back, 6 s"
  fi
  kill -CONT "$ar_pid" 2>/dev/null
  wait "$ar_pid"
  local status=$?
  ar_pid=""
  check_run_result "$op" "$op ($label)" "$status" "$work/run.out"
}

# Everything of one operation: the plain run with its three moments, then
# the stopped runs.
run_operation() {
  local op=$1 t0 t1 run_ms status op_started
  op_started=$(date +%s)
  make_expected "$op" || die "$op: cannot make the expected archives"
  echo "$op: $(describe "$op")"
  put_old_in_place "$op"
  op_args "$op"
  (cd "$mnt/lib" && "$ar_prog" "${args[@]}") >"$work/run.out" 2>&1
  status=$?
  snapshot "at once"
  sleep 6
  snapshot "after 6 s"
  sync -f "$mnt" || die "sync failed"
  snapshot "after sync"
  check_run_result "$op" "$op" "$status" "$work/run.out"
  check_snapshots "$op"
  # The stopped runs' delays are fractions of the time of a run started
  # the same way, in the background, after one run like it.
  put_old_in_place "$op"
  start_held
  t0=$(now_ms)
  kill -CONT "$ar_pid"
  wait "$ar_pid"
  status=$?
  ar_pid=""
  t1=$(now_ms)
  run_ms=$((t1 - t0))
  check_run_result "$op" "$op (timed)" "$status" "$work/run.out"
  local percent
  for percent in 10 35 60 85; do
    stopped_run "$op" "$((run_ms * percent / 100))ms" "at $percent% of its time" $((percent == 60))
    check_snapshots "$op"
  done
  stopped_run "$op" journal "journal made" 0
  stopped_run "$op" marked "archive marked" 1
  stopped_run "$op" changed "archive first written" 1
  check_snapshots "$op"
  rm -rf "${ref:?}/$op"
  echo "  ($op: the run takes $run_ms ms; $(($(date +%s) - op_started)) s for all its states)"
}

mkdir -p "$mnt" "$chk" "$ref" "$in" || exit 1
python3 "$work/tool.py" generate "$in" || die "cannot make the members"
"$ar_prog" -qcS "$ref/old.a" "$in"/src/m*.o || die "cannot make the old archive"
truncate -s 512M "$image" || exit 1
case $fs in
  ext4) mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$image" ;;
  xfs) mkfs.xfs -q -f -m reflink=1 "$image" ;;
  btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
esac || die "mkfs of $fs failed"
main_dev=$(losetup -f --show "$image") || die "losetup -f --show failed"
mount "$main_dev" "$mnt" || die "cannot mount $main_dev"
echo "$fs on $main_dev; old archive: $(stat -c %s "$ref/old.a") bytes, 150 members"

for op in "${operations[@]}"; do
  run_operation "$op"
done

echo "powerloss ($fs): $checked states checked, $failures failures, $(($(date +%s) - started)) s"
[ "$failures" = 0 ]
