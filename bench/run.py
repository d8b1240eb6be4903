#!/usr/bin/env python3
"""Benchmark of the archive tool against plain commands.

    bench/run.py [AR] [--rounds N] [--dir DIR] [--keep] [--only TEXT]
                 [--label TEXT] [--out FILE] [--scaling-out FILE] [--no-sync]
                 [--fs ext4|ext4-128|xfs|btrfs] [--no-extras] [--busy-build]

AR is the ar binary to measure (default build/bin/ar under the project
root); nothing is built here except the small measuring helper
bench/measure.cc and the mapped header walk bench/walk.cc (the floor of
the rows of many small members), compiled with $CXX (default c++) into the
scratch directory. The workloads come from bench/gen.py, written into a fresh
scratch directory (under $TMPDIR or /tmp, or DIR) that is removed at the
end unless --keep is given. With --fs (as root) the scratch directory is a
file system of that kind made for the run: an image beside the scratch
directory on a loop device (direct I/O, so that the page cache holds the
files once), mounted for the run and removed after it; without it the
workloads live on whatever file system DIR is on. ext4-128 is ext4 made
with 128-byte inodes, whose times have whole seconds.

-d and -m of the first member also run on an archive just written and not
yet synced (its copy is made after the sync before the run) and, where the
file system shares blocks (xfs, btrfs), on one that shares its blocks with
a copy (a clone of the library, synced), beside the archive's bytes in
1 MiB writes + fdatasync.

Every workload runs once untimed (warm-up), then N rounds (default 7) in
which our ar and each of its baseline commands take turns (who goes first
rotates from round to round); a baseline that several workloads share is
measured beside the first of them. Every run that writes starts from a fresh
copy of its input, made outside the timed region, and the page cache's
dirty data is flushed (sync) before each timed run. ar always runs with -S,
so no ranlib step follows. Commands are executed directly from an argument
vector, never through a shell.

ar makes every archive it writes durable (fdatasync and directory fsync),
so the baselines of the writing workloads do the same amount of syncing a
careful plain tool would: measure.cc -s FILE ends the timed span with an
fdatasync of the copy, the appended file or the concatenation. cp runs
with --reflink=never: where the file system shares blocks between files it
would otherwise clone the archive and write nothing.

For each workload and baseline it prints the median wall time of ar and of
the baseline, their ratio, the target ratio and whether it is met, the
peak resident memory of ar over all its runs (ru_maxrss from wait4) against
the 4 MiB limit, and the spread of both (the fastest and the slowest run). A target that is stated against another archiver cannot be
checked here (no other archiver is run); such rows print the ratio to the
plain baseline and "n/a".

With strace on the PATH it then runs, outside the timed rounds:
  - every writing workload 3 times under strace -T -y, tracing fdatasync
    and fsync: the wall time spent in them per run, by file synced, and
    its share of the traced run;
  - -t of 100000 small members and -x of 25000 under strace -c -f: system
    calls per member;
  - -r of a member of about 3000 bytes, same size, under strace -c -f: its sleeps
    (none: a change waits for no clock where the archive keeps a count);
  - -m of the first member to the end under strace -ff -y: the bytes
    written by write, pwrite, copy_file_range, sendfile and splice, by the
    file they went to.

Then, unless --no-extras:
  - with eatmydata on the PATH, every writing workload once more under it
    (its syncs become no-ops), beside the same baseline without its sync,
    started through the same wrapper;
and unless --only too:
  - the busy build: 48 writers, each putting its own two 1 MiB members into
    one archive eight times with -rcS at once: the wall time, and (under
    strace, timing the flock calls) the median and the longest wait of a
    run for the lock, the longest set against a first-come share (the wall
    time of one round of all writers); --busy-build runs it alone;
  - a reader beside a writer: -t of the library while -d of its first
    member (and -q of it again) runs over and over, against -t alone.

The whole report goes to standard output and to --out FILE (default
arbench-results.md beside the scratch directory: in DIR, or in $TMPDIR or
/tmp, never into the source tree). The scaling workloads (-r of all N
members of an archive of N 1 KiB members, operands in archive order and
reversed) are also written as a table of time per member to --scaling-out
FILE (default arbench-scaling.md beside the scratch directory): the
committed bench/scaling.md changes only when asked for with --scaling-out
bench/scaling.md. The reports name paths in the checkout (the ar measured,
a --dir there) relative to it, so that they hold no directory of the
machine they were made on.
"""

import argparse
import contextlib
import datetime
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gen  # noqa: E402


def shown(path):
    """A path as the reports name it: relative to the checkout when it lies
    in it (build-bench/bin/ar), so that a committed report holds no
    directory of the machine it was made on; any other (the system's
    temporary directory) as it is."""
    path = os.path.abspath(path)
    rel = os.path.relpath(path, ROOT)
    return path if rel == ".." or rel.startswith("../") else rel


MEMORY_LIMIT_KIB = 4096
SYNC_PROBE_RUNS = 3
CALLS_PER_MEMBER_LIMIT = 0.05
OTHER = "other archiver"  # a target this benchmark cannot check


class Command:
    """An argument vector with its working directory, where its standard
    output goes: None (discarded), ("-o", path) or ("-a", path), and a file
    to fdatasync once it has ended (inside the timed span)."""

    def __init__(self, argv, cwd=None, out=None, sync=None):
        self.argv = argv
        self.cwd = cwd
        self.out = out
        self.sync = sync


class Baseline:
    """A plain command to compare with, and its timed runs."""

    def __init__(self, label, cmd, prepare=None):
        self.label = label
        self.cmd = cmd
        self.prepare = prepare or (lambda: None)
        self.ns = []


class Workload:
    """ar's command, how to prepare for it and what to compare it with:
    baselines is a list of (Baseline, target), target being the ratio
    ar / baseline that must hold, or the text of a target this benchmark
    cannot check. archive: the archive it writes (None for the reading workloads), for the
    sync probe; calls: (member count, limit of system calls per member);
    copied: (archive path, member bytes), to count the bytes a move writes;
    scaling: (N, order) for the scaling table; eat_target: the ratio under
    eatmydata to the first baseline without its sync that must hold; late:
    a preparation made after the sync before each run; sleeps: count the
    sleeps of one run (strace -c)."""

    def __init__(self, name, ours, baselines, prepare=None, archive=None, calls=None,
                 copied=None, scaling=None, eat_target=None, late=None, sleeps=False):
        self.name = name
        self.ours = ours
        self.baselines = baselines
        self.prepare = prepare or (lambda: None)
        # Run after the sync that precedes each run: what must still be
        # dirty when ar starts (an archive just written).
        self.late = late
        self.sleeps = sleeps
        self.archive = archive
        self.calls = calls
        self.copied = copied
        self.scaling = scaling
        self.eat_target = eat_target
        self.ours_ns = []
        self.peak_kib = 0


class Runner:
    def __init__(self, measure, env, sync, strace):
        self.measure = measure
        self.env = env
        self.sync = sync
        self.strace = strace

    def run(self, cmd, late=None):
        argv = [self.measure]
        if cmd.out is None:
            argv.append("-n")
        else:
            argv += list(cmd.out)
        if cmd.cwd is not None:
            argv += ["-C", cmd.cwd]
        if cmd.sync is not None:
            argv += ["-s", cmd.sync]
        argv.append("--")
        argv += cmd.argv
        # The kernel counts each argument's bytes, its terminator and its
        # pointer against ARG_MAX, the environment included.
        size = sum(len(a) + 1 + 8 for a in argv) + sum(len(k) + len(v) + 10
                                                       for k, v in self.env.items())
        if size > os.sysconf("SC_ARG_MAX"):
            raise SystemExit("argument list too long (%d bytes): %s ..." %
                             (size, " ".join(cmd.argv[:3])))
        if self.sync:
            os.sync()
        if late is not None:
            late()
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, check=False)
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != 3:
            raise SystemExit("measuring failed: %s" % " ".join(cmd.argv[:6]))
        ns, kib, status = (int(f) for f in fields)
        if status != 0:
            raise SystemExit("command exited with status %d: %s ..." %
                             (status, " ".join(cmd.argv[:6])))
        return ns, kib

    def traced(self, strace_args, cmd, late=None):
        """Runs cmd under strace with strace_args (which name the output
        file); standard output is discarded. Returns the wall time in ns."""
        if self.sync:
            os.sync()
        if late is not None:
            late()
        started = time.monotonic_ns()
        done = subprocess.run([self.strace] + strace_args + ["--"] + cmd.argv, env=self.env,
                              cwd=cmd.cwd, stdout=subprocess.DEVNULL, check=False)
        if done.returncode != 0:
            raise SystemExit("traced run failed with status %d: %s ..." %
                             (done.returncode, " ".join(cmd.argv[:6])))
        return time.monotonic_ns() - started


def build_helper(scratch, name):
    """Compiles bench/NAME.cc into the scratch directory; returns the program."""
    exe = os.path.join(scratch, name)
    cxx = os.environ.get("CXX", "c++")
    src = os.path.join(HERE, name + ".cc")
    subprocess.run([cxx, "-O2", "-std=c++17", "-o", exe, src], check=True)
    return exe


def fresh_copy(src, dst):
    def prepare():
        if os.path.exists(dst):
            os.unlink(dst)
        shutil.copyfile(src, dst)
    return prepare


def fresh_dir(path):
    def prepare():
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    return prepare


def removed(path):
    def prepare():
        if os.path.lexists(path):
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    return prepare


def first_member_bytes(archive):
    """The size of the first member as it stands in the archive: header,
    data (name area included) and pad."""
    with open(archive, "rb") as f:
        head = f.read(len(gen.MAGIC) + 60)[len(gen.MAGIC):]
    size = int(head[48:58])
    return 60 + size + size % 2


def file_system_of(path):
    """The kind of file system path is on: the type of the mount that holds
    it (stat -f calls every ext file system ext2/ext3)."""
    real = os.path.realpath(path)
    kind, longest = None, -1
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                # Spaces and the like in a mount point are written as octal escapes.
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[1])
                inside = real == point or real.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= longest:
                    kind, longest = fields[2], len(point)
    except OSError:
        pass
    return kind or "unknown"


# The targets of -d and -m of the first member against the archive's bytes
# in 1 MiB writes + fdatasync, by file system and by what the archive went
# through before the run: synced (clean), just written and not yet synced
# (dirty), sharing its blocks with a copy (shared). Where the saved bytes
# must be written before the body (ext4; a dirty archive on xfs, whose
# clone writes the dirty pages back first) the target allows for that.
HISTORY_TARGETS = {"btrfs": {"clean": 1.5, "dirty": 1.5, "shared": 1.5},
                   "xfs": {"clean": 1.5, "dirty": 2.5, "shared": 1.5}}
HISTORY_OTHER = {"clean": 2.2, "dirty": 2.5}


def workloads(ar, w, tools, kind):
    """The workloads; kind: the scratch directory's file system. Where it
    can clone blocks between files (xfs, btrfs) a rewrite's journal costs no
    copy, the targets for -d and -m are tighter, and they also run on an
    archive that shares its blocks with a copy."""
    cat, cp, true, dd = tools["cat"], tools["cp"], tools["true"], tools["dd"]
    walk = tools["walk"]
    shares_blocks = kind in ("xfs", "btrfs")
    rewrite_target = 1.2 if shares_blocks else 1.8
    history = HISTORY_TARGETS.get(kind, HISTORY_OTHER)
    j = lambda *p: os.path.join(w, *p)  # noqa: E731
    members = [j("members", gen.member_name(i)) for i in range(gen.MEMBER_COUNT)]
    mid = gen.member_name(gen.middle_index())
    last = gen.member_name(gen.last_index())
    base = j("base.a")
    work = j("work.a")
    copy = j("copy.a")
    chunk = j("chunk16k")
    named = gen.named_members()
    named_files = [j("members", n) for n in named]
    out = j("out")
    os.makedirs(out, exist_ok=True)
    new_a = j("out", "new.a")
    cat_out = j("out", "cat.out")

    def cat_synced(files):
        return Baseline("`cat` of the members + fdatasync",
                        Command([cat] + files, out=("-o", cat_out), sync=cat_out),
                        removed(cat_out))

    # Baselines that several workloads share are measured once, beside the
    # first workload that uses them.
    floor = Baseline("`true`", Command([true]))
    cat_members = cat_synced(members)
    # cp is told not to clone: where the file system shares blocks it would
    # otherwise copy nothing, and the row is about writing the bytes.
    copy_synced = Baseline("`cp` of the archive + fdatasync",
                           Command([cp, "--reflink=never", base, copy], sync=copy), removed(copy))
    # The new archive's bytes as the disk takes them best: large writes from
    # a copy in the page cache, then one sync.
    dd_out = j("out", "dd.out")
    blocks_synced = Baseline("the archive in 1 MiB writes + fdatasync",
                             Command([dd, "if=" + base, "of=" + dd_out, "bs=1M", "status=none"],
                                     sync=dd_out), removed(dd_out))
    append_synced = Baseline("appending 16 KiB + fdatasync",
                             Command([cat, chunk], out=("-a", copy), sync=copy),
                             fresh_copy(base, copy))

    def rewrite(name, args, baselines, **kw):
        return Workload(name, Command([ar] + args), baselines, fresh_copy(base, work),
                        archive=work, **kw)

    def shared_copy():
        removed(work)()
        subprocess.run([cp, "--reflink=always", base, work], check=True)

    # What a rewrite of a clone must do before it writes anything: read its
    # bytes, which the page cache does not hold (the library's pages are
    # not the clone's).
    clone_read = Baseline("`cat` of the clone, not in the page cache",
                          Command([cat, work]), shared_copy)

    def with_history(name, args, how):
        """The rewrite on an archive just written (dirty: the copy is made
        after the sync before the run) or sharing its blocks with another
        file (shared: a clone of the library, synced)."""
        label = {"dirty": "archive just written, not synced",
                 "shared": "archive sharing its blocks with a copy"}[how]
        if how == "dirty":
            return Workload("%s, %s" % (name, label), Command([ar] + args),
                            [(blocks_synced, history[how])], removed(work), archive=work,
                            late=fresh_copy(base, work))
        return Workload("%s, %s" % (name, label), Command([ar] + args),
                        [(blocks_synced, history[how]), (clone_read, "none: a floor")],
                        shared_copy, archive=work)

    wl = [
        Workload("-qc of all members into a new archive",
                 Command([ar, "-qcS", new_a] + members),
                 [(cat_members, 0.8), (blocks_synced, 1.3)],
                 removed(new_a), archive=new_a, eat_target=1.0),
        Workload("-rc of all members into a new archive",
                 Command([ar, "-rcS", new_a] + members),
                 [(cat_members, 0.8), (blocks_synced, 1.3)],
                 removed(new_a), archive=new_a, eat_target=1.0),
        Workload("-t", Command([ar, "-tS", base]), [(floor, 2.5)]),
        Workload("-tv", Command([ar, "-tvS", base]), [(floor, 3)]),
        Workload("-x of all members into an empty directory",
                 Command([ar, "-xS", base], cwd=j("xout")),
                 [(Baseline("`cp -r` of the members",
                            Command([cp, "-r", "--reflink=never", j("members"), j("xcp")]),
                            removed(j("xcp"))),
                   1.15)],
                 fresh_dir(j("xout"))),
        Workload("-p of all members to /dev/null", Command([ar, "-pS", base]),
                 [(Baseline("`cat` of the archive", Command([cat, base])), 1.15)]),
        Workload("-x of 200 named members", Command([ar, "-xS", base] + named, cwd=j("xout")),
                 [(Baseline("`cp` of those files",
                            Command([cp, "--reflink=never"] + named_files + [j("xcp")]),
                            fresh_dir(j("xcp"))), 2)],
                 fresh_dir(j("xout"))),
        rewrite("-r of the middle member, same size", ["-rS", work, j("same", mid)],
                [(copy_synced, 2.5), (append_synced, 10)]),
        rewrite("-r of a member of about 3000 bytes, same size",
                ["-rS", work, j("same3k", gen.near_3000_name())],
                [(append_synced, 10)], sleeps=True),
        rewrite("-r of the middle member, twice its size", ["-rS", work, j("double", mid)],
                [(copy_synced, 2.5)]),
        rewrite("-d of the first member", ["-dS", work, gen.member_name(0)],
                [(copy_synced, rewrite_target), (blocks_synced, history["clean"])]),
        rewrite("-m of the first member to the end", ["-mS", work, gen.member_name(0)],
                [(copy_synced, rewrite_target), (blocks_synced, history["clean"])],
                copied=(base, first_member_bytes(base))),
        rewrite("-r of a new 16 KiB member (no position)",
                ["-rS", work, j("new16k", "new_member_16k.o")],
                [(append_synced, 2), (copy_synced, 2.5)]),
        rewrite("-q of a new 16 KiB member", ["-qS", work, j("new16k", "new_member_16k.o")],
                [(append_synced, 2), (copy_synced, 2.5)]),
        rewrite("-r of the last member by a 16 KiB file", ["-rS", work, j("last", last)],
                [(append_synced, 2), (copy_synced, 2.5)]),
    ]
    for how in ("dirty", "shared") if shares_blocks else ("dirty",):
        wl += [with_history("-d of the first member", ["-dS", work, gen.member_name(0)], how),
               with_history("-m of the first member to the end",
                            ["-mS", work, gen.member_name(0)], how)]
    for n in gen.SMALL_SIZES:
        files = [j("small%d" % n, "s%05d.o" % i) for i in range(n)]
        cat_files = cat_synced(files)
        for order, operands in (("archive order", files), ("reverse order", files[::-1])):
            wl.append(Workload(
                "-r of all %d members, %s" % (n, order), Command([ar, "-rS", work] + operands),
                [(cat_files, 3)], fresh_copy(j("small%d.a" % n), work), archive=work,
                scaling=(n, order)))
    other = "0.8 of " + OTHER
    for n in gen.MANY_SIZES:
        many = j("many%d.a" % n)
        # The floor of these rows: the same headers walked over a mapping,
        # printing the same names (or, for -p, the same data).
        names = Baseline("mapped walk printing the names", Command([walk, many]))
        last_name = gen.many_name(n - 1)
        wl += [
            Workload("-t of %d small members" % n, Command([ar, "-tS", many]),
                     [(names, 1.5), (floor, other)],
                     calls=(n, CALLS_PER_MEMBER_LIMIT) if n == 100000 else None),
            Workload("-tv of %d small members" % n, Command([ar, "-tvS", many]),
                     [(names, 2.0), (floor, other)]),
            Workload("-p of %d small members to /dev/null" % n, Command([ar, "-pS", many]),
                     [(Baseline("mapped walk printing the data", Command([walk, "-p", many])),
                       1.5),
                      (Baseline("`cat` of the archive", Command([cat, many])), other)]),
            Workload("-t of the last name of %d small members" % n,
                     Command([ar, "-tS", many, last_name]),
                     [(Baseline("mapped walk printing that name",
                                Command([walk, many, last_name])), 1.5), (floor, other)]),
        ]
    n = gen.MANY_FILES
    # Opening, writing, chmod and closing each file (a file is made with
    # mode 0200 and given its own once its data is in), a look at the
    # archive at most every 16 members (one status call: the archive keeps
    # no count), and the run's start and its reads (0.01 a member here).
    wl.append(Workload("-x of %d small members into an empty directory" % n,
                       Command([ar, "-xS", j("many%d.a" % n)], cwd=j("xout")),
                       [(Baseline("`cp -r` of the members",
                                  Command([cp, "-r", j("many%d" % n), j("xcp")]),
                                  removed(j("xcp"))), 1.0)],
                       fresh_dir(j("xout")), calls=(n, 4 + 1 / 16 + 0.01)))
    return wl


def measure_all(runner, wl, rounds):
    for w in wl:
        started = time.monotonic()
        w.prepare()
        _, kib = runner.run(w.ours, w.late)
        w.peak_kib = max(w.peak_kib, kib)
        fresh = [b for b, _ in w.baselines if not b.ns]
        for b in fresh:
            b.prepare()
            runner.run(b.cmd)
        turns = [None] + fresh
        for r in range(rounds):
            shift = r % len(turns)
            for b in turns[shift:] + turns[:shift]:
                if b is None:
                    w.prepare()
                    ns, kib = runner.run(w.ours, w.late)
                    w.ours_ns.append(ns)
                    w.peak_kib = max(w.peak_kib, kib)
                else:
                    b.prepare()
                    ns, _ = runner.run(b.cmd)
                    b.ns.append(ns)
        sys.stderr.write("  %s (%.1f s)\n" % (w.name, time.monotonic() - started))


def ms(ns):
    return ns / 1e6


def verdict(ok):
    return "pass" if ok else "FAIL"


def spread(values):
    """The spread of timed runs: "min-max" in ms."""
    return "%.2f-%.2f" % (ms(min(values)), ms(max(values)))


def report(wl):
    lines = ["| workload | baseline | ar median ms | baseline median ms | ratio | target | "
             "time | peak KiB | memory | ar spread ms | baseline spread ms |",
             "|---|---|---:|---:|---:|---|---|---:|---|---|---|"]
    for w in wl:
        o = statistics.median(w.ours_ns)
        for b, limit in w.baselines:
            base = statistics.median(b.ns)
            ratio = o / base
            if isinstance(limit, str):
                target, time_ok = "(%s)" % limit, "n/a"
            else:
                target, time_ok = "<= %g" % limit, verdict(ratio <= limit)
            lines.append("| %s | %s | %.2f | %.2f | %.2f | %s | %s | %d | %s | %s | %s |" % (
                w.name, b.label, ms(o), ms(base), ratio, target, time_ok, w.peak_kib,
                verdict(w.peak_kib <= MEMORY_LIMIT_KIB), spread(w.ours_ns), spread(b.ns)))
    return lines


def where_synced(path, archive, tmp, creating):
    """What a synced file or directory is, as seen from the archive. The
    journal is written unnamed and named only when complete; a run that
    creates the archive makes it unnamed too and syncs it under that name
    (a descriptor keeps the name it was opened with), so there an unnamed
    file is the new archive."""
    d = os.path.dirname(archive)
    if path == archive:
        return "archive"
    if path == d:
        return "directory"
    if os.path.dirname(path) == d:
        name = os.path.basename(path)
        if name.startswith("#"):
            return "new archive" if creating else "journal"
        return "journal" if "journal" in name else name
    if path.startswith(tmp + os.sep):
        return "spool"
    return path


SYNC_LINE = re.compile(r"^(?:\d+ +)?(fdatasync|fsync)\(\d+<([^>]*)>.*<([0-9.]+)>$")


def probe_syncs(runner, w, scratch, tmp):
    """For each of SYNC_PROBE_RUNS runs: ({(call, what): [count, seconds]},
    wall ns of the traced run)."""
    archive = os.path.realpath(w.archive)
    runs = []
    for i in range(SYNC_PROBE_RUNS):
        w.prepare()
        # An archive made after the sync (late) is one that exists for ar.
        creating = w.late is None and not os.path.exists(archive)
        trace = os.path.join(scratch, "sync.trace")
        # With the filter in the kernel, only the traced calls stop the
        # program, so the run keeps close to its untraced speed.
        wall = runner.traced(["-f", "--seccomp-bpf", "-qq", "-T", "-y", "-e",
                              "trace=fdatasync,fsync", "-o", trace], w.ours, w.late)
        calls = {}
        with open(trace) as f:
            for line in f:
                m = SYNC_LINE.match(line.strip())
                if m is None:
                    continue
                key = (m.group(1), where_synced(m.group(2), archive, tmp, creating))
                entry = calls.setdefault(key, [0, 0.0])
                entry[0] += 1
                entry[1] += float(m.group(3))
        os.unlink(trace)
        runs.append((calls, wall))
    return runs


def sync_report(results):
    lines = ["| workload | syncs per run | in fdatasync/fsync ms | traced run ms | share | "
             "by call and file: calls× their ms |",
             "|---|---:|---:|---:|---:|---|"]
    for w, traced in results:
        runs = [r for r, _ in traced]
        totals = [sum(c[1] for c in r.values()) * 1e3 for r in runs]
        counts = [sum(c[0] for c in r.values()) for r in runs]
        shares = [t / ms(wall) for t, (_, wall) in zip(totals, traced)]
        keys = []
        for r in runs:
            keys += [k for k in r if k not in keys]
        parts = []
        for k in keys:
            n = statistics.median([r.get(k, [0, 0.0])[0] for r in runs])
            t = statistics.median([r.get(k, [0, 0.0])[1] * 1e3 for r in runs])
            parts.append("%s %s %g× %.2f" % (k[0], k[1], n, t))
        lines.append("| %s | %g | %.2f | %.2f | %.0f %% | %s |" % (
            w.name, statistics.median(counts), statistics.median(totals),
            ms(statistics.median([wall for _, wall in traced])),
            100 * statistics.median(shares), "; ".join(parts)))
    return lines


def probe_calls(runner, w, scratch):
    """(total system calls, the most frequent as (name, count), most first)
    of one run of w, prepared as for a timed run."""
    trace = os.path.join(scratch, "calls.trace")
    w.prepare()
    runner.traced(["-f", "-c", "-o", trace], w.ours, w.late)
    total, top = None, []
    with open(trace) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit():
                if fields[-1] == "total":
                    total = int(fields[3])
                else:
                    top.append((fields[-1], int(fields[3])))
    os.unlink(trace)
    if total is None:
        raise SystemExit("no total in the strace -c summary of %s" % w.name)
    top.sort(key=lambda t: -t[1])
    return total, top


WRITE_LINE = re.compile(r"^(\w+)\((.*)\) += (-?\d+)(?: .*)?$")
FD_ARG = re.compile(r"(?:^|, )\d+<([^>]*)>")


def probe_copied(runner, w, scratch, tmp):
    """{(call, where): bytes} over one run."""
    archive = os.path.realpath(w.archive)
    w.prepare()
    if not os.path.exists(archive):
        raise SystemExit("bytes are counted for a rewrite of an existing archive")
    prefix = os.path.join(scratch, "copy.trace")
    runner.traced(["-ff", "-qq", "-y", "-e",
                   "trace=write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,splice",
                   "-o", prefix], w.ours)
    written = {}
    for path in glob.glob(prefix + ".*"):
        with open(path, errors="replace") as f:
            for line in f:
                m = WRITE_LINE.match(line.strip())
                if m is None or int(m.group(3)) <= 0:
                    continue
                fds = FD_ARG.findall(m.group(2))
                # The destination is the third argument of these two.
                dest = fds[1] if m.group(1) in ("copy_file_range", "splice") else fds[0]
                where = where_synced(dest, archive, tmp, False, [])
                # The mark of the change and the magic back over it: eight
                # bytes at the archive's front, twice.
                if (where == "archive" and m.group(1) == "pwrite64" and
                        m.group(2).endswith(", 8, 0") and int(m.group(3)) == 8):
                    where = "archive's mark and magic"
                key = (m.group(1), where)
                written[key] = written.get(key, 0) + int(m.group(3))
        os.unlink(path)
    return written


def probes(runner, wl, scratch, tmp):
    lines = []
    syncs = []
    for w in wl:
        if w.archive is not None:
            sys.stderr.write("  syncs of %s\n" % w.name)
            syncs.append((w, probe_syncs(runner, w, scratch, tmp)))
    if syncs:
        lines += ["", "Time in fdatasync and fsync (strace -f -T -y), medians of %d traced runs "
                  "of each writing workload; share: of the traced run's wall time:" %
                  SYNC_PROBE_RUNS, ""]
        lines += sync_report(syncs)
    for w in wl:
        if w.calls is None:
            continue
        sys.stderr.write("  system calls of %s\n" % w.name)
        members, limit = w.calls
        total, top = probe_calls(runner, w, scratch)
        per = total / members
        lines += ["", "System calls of `ar %s` on %d members (strace -c -f): %d, %.3f per member; "
                  "target <= %g per member: %s; most frequent: %s" % (
                      w.ours.argv[1], members, total, per, limit, verdict(per <= limit),
                      ", ".join("%s %d" % t for t in top[:5]))]
    for w in wl:
        if not w.sleeps:
            continue
        sys.stderr.write("  sleeps of %s\n" % w.name)
        _, top = probe_calls(runner, w, scratch)
        slept = sum(n for call, n in top if call in ("clock_nanosleep", "nanosleep"))
        lines += ["", "Sleeps of `%s` (strace -c -f, one run): %d calls of clock_nanosleep or "
                  "nanosleep; target 0: %s" % (w.name, slept, verdict(slept == 0))]
    for w in wl:
        if w.copied is None:
            continue
        sys.stderr.write("  bytes written by %s\n" % w.name)
        written = probe_copied(runner, w, scratch, tmp)
        size = os.path.getsize(w.copied[0])
        limit = size + w.copied[1]
        total = sum(written.values())
        besides = sum(v for k, v in written.items()
                      if k[1] not in ("journal", "archive's mark and magic"))
        lines += ["", "Bytes written by `%s` (strace -ff -y: results of write, pwrite, "
                  "copy_file_range, sendfile, splice): archive %d + moved member %d = limit %d" %
                  (w.name, size, w.copied[1], limit), "",
                  "| written to | by | bytes | of the limit |", "|---|---|---:|---:|"]
        for k in sorted(written, key=lambda k: -written[k]):
            lines.append("| %s | %s | %d | %.2f |" % (k[1], k[0], written[k], written[k] / limit))
        lines.append("| everything | | %d | %.2f: %s |" % (total, total / limit,
                                                           verdict(total <= limit)))
        lines.append("| everything but the journal and the mark | | %d | %.2f: %s |" % (
            besides, besides / limit, verdict(besides <= limit)))
    return lines


def device_report(runner, wl):
    """The bytes that reach the loop device for the rewrites of the whole
    body, beside their baseline's."""
    rows = [w for w in wl if "of the first member" in w.name and w.archive is not None]
    if not rows:
        return []
    lines = ["", "Bytes at the loop device (its written sectors, over the run and a sync "
             "after it, medians of 3 runs; for an archive just written, its own first "
             "writeback, which the run makes happen, is counted too):", "",
             "| workload | ar MiB | baseline | baseline MiB | ratio |", "|---|---:|---|---:|---:|"]
    for w in rows:
        sys.stderr.write("  bytes at the device of %s\n" % w.name)
        ours, theirs, label = probe_device(runner, w)
        lines.append("| %s | %.1f | %s | %.1f | %.2f |" % (
            w.name, ours / 1048576.0, label, theirs / 1048576.0, ours / theirs))
    return lines


def eatmydata_rows(runner, wl, rounds, eat):
    """Each writing workload under eatmydata, beside its first baseline run
    without the baseline's own sync. The baseline starts through the same
    wrapper (a shell that sets LD_PRELOAD and execs the command): it makes
    no sync for eatmydata to drop, and the wrapper's start, about half a
    millisecond, counts on both sides rather than against ar alone."""
    lines = ["| workload | ar median ms | ar under eatmydata median ms | baseline without its "
             "sync ms | ratio | target | spread under eatmydata ms | baseline spread ms |",
             "|---|---:|---:|---:|---:|---|---|---|"]
    for w in wl:
        base, _ = w.baselines[0]
        plain = Command([eat] + base.cmd.argv, cwd=base.cmd.cwd, out=base.cmd.out)
        eaten = Command([eat] + w.ours.argv, cwd=w.ours.cwd, out=w.ours.out)
        ours, theirs = [], []
        for _ in range(rounds):
            w.prepare()
            ours.append(runner.run(eaten, w.late)[0])
            base.prepare()
            theirs.append(runner.run(plain)[0])
        o, t = statistics.median(ours), statistics.median(theirs)
        durable = ms(statistics.median(w.ours_ns)) if w.ours_ns else float("nan")
        target = "" if w.eat_target is None else "<= %g: %s" % (
            w.eat_target, verdict(o / t <= w.eat_target))
        lines.append("| %s | %.2f | %.2f | %.2f | %.2f | %s | %s | %s |" % (
            w.name, durable, ms(o), ms(t), o / t, target, spread(ours), spread(theirs)))
    return lines


# Every wait in flock or in the queue before it (the range before a
# waiter's ticket), also one that a ring of the waiter's timer cut short.
FLOCK_LINE = re.compile(r"^(?:\d+ +)?(?:flock\(\d+, LOCK_EX\)|fcntl\(\d+, F_OFD_SETLKW, .*\)) += .*<([0-9.]+)>$")


def busy_build(ar, scratch, strace, writers=48, rounds=8, size=1 << 20):
    """(wall ns, [seconds each run waited for the lock]) of the busy build:
    writers processes at once, each putting its own two members of about
    size bytes into one archive rounds times with -rcS."""
    top = os.path.join(scratch, "busy")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    for p in range(writers):
        d = os.path.join(top, "w%d" % p)
        os.makedirs(d)
        for r in range(rounds):
            for kind in "ab":
                with open(os.path.join(d, "%s%d.o.%d" % (kind, p, r)), "wb") as f:
                    f.write(os.urandom(size + (p + r) % 3))
    script = os.path.join(top, "writer.sh")
    traced = "" if strace is None else (
        '"%s" -f -qq --seccomp-bpf -T -e trace=flock,fcntl -o "%s/trace.$p.$r" ' % (strace, top))
    with open(script, "w") as f:
        f.write('p=$1\ncd "%s" || exit 1\nfor r in $(seq 0 %d); do\n'
                '  cp "w$p/a$p.o.$r" "w$p/a$p.o" && cp "w$p/b$p.o.$r" "w$p/b$p.o" || exit 1\n'
                '  %s"%s" -rcS lib.a "w$p/a$p.o" "w$p/b$p.o" 2>>errors || exit 1\n'
                'done\n' % (top, rounds - 1, traced, ar))
    os.sync()
    started = time.monotonic_ns()
    procs = [subprocess.Popen(["sh", script, str(p)]) for p in range(writers)]
    failed = sum(1 for pr in procs if pr.wait() != 0)
    wall = time.monotonic_ns() - started
    if failed:
        with open(os.path.join(top, "errors")) as f:
            raise SystemExit("busy build: %d writers failed: %s" % (failed, f.read()[:400]))
    waits = []
    for path in glob.glob(os.path.join(top, "trace.*")):
        waited = 0.0
        with open(path) as f:
            for line in f:
                m = FLOCK_LINE.match(line.strip())
                if m:
                    waited += float(m.group(1))
        waits.append(waited)
    shutil.rmtree(top, ignore_errors=True)
    return wall, waits


def busy_build_lines(ar, scratch, strace, writers=48, rounds=8):
    """The report of the busy build. A first-come share is the wait of a
    writer served in the order of arrival behind every other writer once:
    the wall time of one round of all writers."""
    sys.stderr.write("  the busy build\n")
    wall, waits = busy_build(ar, scratch, strace, writers, rounds)
    line = ("Busy build: %d writers, each putting its own two 1 MiB members into one "
            "archive %d times with -rcS, all at once (%d runs, none failed): %.2f s wall" %
            (writers, rounds, writers * rounds, wall / 1e9))
    if waits:
        share = wall / 1e9 / rounds
        longest = max(waits)
        line += ("; a run waited for the lock %.2f s at the median, %.2f s at the longest "
                 "(strace -T of flock and the queue's fcntl); the first-come share (the wall "
                 "time of one round) %.2f s, the longest wait %.2f of it; target <= 2: %s" % (
                     statistics.median(waits), longest, share, longest / share,
                     "pass" if longest <= 2 * share else "FAIL"))
    return ["", line]


def reader_beside_writer(runner, ar, w, rounds):
    """-t of the library alone and while -d of its first member and -q of
    it again run over and over: (alone ns, beside ns, listings that ended
    with status 1 beside the writer)."""
    work = os.path.join(w, "reader.a")
    shutil.copyfile(os.path.join(w, "base.a"), work)
    listing = Command([ar, "-tS", work])
    alone = [runner.run(listing)[0] for _ in range(rounds)]
    stop = os.path.join(w, "reader.stop")
    first = gen.member_name(0)
    script = 'while [ ! -e "%s" ]; do "%s" -dS "%s" %s && "%s" -qS "%s" "%s" || exit 1; done' % (
        stop, ar, work, first, ar, work, os.path.join(w, "members", first))
    writer = subprocess.Popen(["sh", "-c", script])
    beside, failed = [], 0
    try:
        time.sleep(0.5)
        for _ in range(rounds * 4):
            argv = [runner.measure, "-n", "--"] + listing.argv
            done = subprocess.run(argv, env=runner.env, stdout=subprocess.PIPE, check=False)
            fields = done.stdout.split()
            if len(fields) == 3 and int(fields[2]) == 0:
                beside.append(int(fields[0]))
            else:
                failed += 1
    finally:
        with open(stop, "w"):
            pass
        writer.wait()
        os.unlink(stop)
    return statistics.median(alone), (statistics.median(beside) if beside else 0), failed


def extras(runner, ar, wl, w, scratch, rounds, strace, full):
    """The eatmydata rows of the writing workloads in wl; when full, also the
    busy build and the reader beside a writer."""
    lines = []
    eat = shutil.which("eatmydata", path="/usr/bin:/bin")
    writing = [x for x in wl if x.archive is not None]
    if eat is None:
        lines += ["", "eatmydata not found: no rows under it"]
    elif writing:
        sys.stderr.write("  the writing workloads under eatmydata\n")
        lines += ["", "The writing workloads under eatmydata (their syncs are no-ops), beside "
                  "each one's first baseline without its sync; %d rounds, medians:" % rounds, ""]
        lines += eatmydata_rows(runner, writing, rounds, eat)
    if not full:
        return lines
    lines += busy_build_lines(ar, scratch, strace)
    sys.stderr.write("  a reader beside a writer\n")
    alone, beside, failed = reader_beside_writer(runner, ar, w, rounds)
    lines += ["", "A reader beside a writer: -t of the library %.2f ms alone, %.2f ms while "
              "-d of its first member and -q of it again run over and over (medians); %d of "
              "%d listings beside the writer ended with status 1" % (
                  ms(alone), ms(beside), failed, rounds * 4)]
    return lines


# The loop device of the file system made for the run (--fs), whose count
# of written sectors tells the bytes that reach the disk.
LOOP_DEVICE = [None]


def device_written():
    """Bytes written to the run's loop device so far (its stat's sectors)."""
    with open("/sys/block/%s/stat" % os.path.basename(LOOP_DEVICE[0])) as f:
        return int(f.read().split()[6]) * 512


def probe_device(runner, w, rounds=3):
    """The median of the bytes that one run of w (and, for its first
    baseline, of that) brings to the loop device, each run prepared as a
    timed one and followed by a sync, which counts what it left dirty; the
    runner's own sync before the run writes nothing then."""
    def one(prepare, cmd, late):
        prepare()
        os.sync()
        before = device_written()
        runner.run(cmd, late)
        os.sync()
        return device_written() - before
    base = [b for b, _ in w.baselines if b is w.baselines[0][0] or "1 MiB writes" in b.label][-1]
    ours = statistics.median(one(w.prepare, w.ours, w.late) for _ in range(rounds))
    theirs = statistics.median(one(base.prepare, base.cmd, None) for _ in range(rounds))
    return ours, theirs, base.label


@contextlib.contextmanager
def file_system(kind, where):
    """A fresh file system of kind on a loop device, mounted at a new
    directory under where; yields that directory (None without a kind)."""
    if kind is None:
        yield None
        return
    if os.geteuid() != 0:
        raise SystemExit("--fs needs root (a loop device and a mount)")
    mkfs = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"],
            "btrfs": ["mkfs.btrfs", "-q", "-f"],
            # Whole-second times (bench/readers.py).
            "ext4-128": ["mkfs.ext4", "-q", "-F", "-I", "128"], "ext2": ["mkfs.ext2", "-q", "-F"]}[kind]
    fd, image = tempfile.mkstemp(prefix="arbench-%s." % kind, suffix=".img", dir=where)
    os.close(fd)
    mnt = tempfile.mkdtemp(prefix="arbench-%s." % kind, dir=where)
    dev = None
    try:
        os.truncate(image, 6 << 30)
        subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
        dev = subprocess.run(["losetup", "-f", "--show", "--direct-io=on", image], check=True,
                             stdout=subprocess.PIPE, text=True).stdout.strip()
        LOOP_DEVICE[0] = dev
        subprocess.run(["mount", dev, mnt], check=True)
        yield mnt
    finally:
        subprocess.run(["umount", mnt], check=False, stderr=subprocess.DEVNULL)
        if dev:
            subprocess.run(["losetup", "-d", dev], check=False)
        os.rmdir(mnt)
        os.unlink(image)


def scaling_table(wl):
    lines = ["-r of all N members of an archive of N 1 KiB members; baseline: cat of "
             "the N files into one file, then fdatasync of it; target ratio <= 3.",
             "",
             "| N | operand order | ar median ms | us per member | baseline ms | "
             "ratio | target |",
             "|---:|---|---:|---:|---:|---:|---|"]
    for w in wl:
        if w.scaling is None:
            continue
        n, order = w.scaling
        o = statistics.median(w.ours_ns)
        b = statistics.median(w.baselines[0][0].ns)
        lines.append("| %d | %s | %.2f | %.2f | %.2f | %.2f | %s |" % (
            n, order, ms(o), o / 1e3 / n, ms(b), o / b, verdict(o / b <= 3)))
    return lines


def main():
    p = argparse.ArgumentParser(description="Benchmark of ar against plain commands.")
    p.add_argument("ar", nargs="?", default=os.path.join(ROOT, "build", "bin", "ar"))
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--dir", help="scratch directory (default: a new one under $TMPDIR)")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    p.add_argument("--no-sync", action="store_true", help="do not sync before each run")
    p.add_argument("--only", help="run only the workloads whose name contains this text "
                                  "(--only=-m for a text that starts with a dash)")
    p.add_argument("--label",
                   help="text shown beside the ar path, e.g. the commit it was built from")
    p.add_argument("--out", help="file for the report (default: arbench-results.md beside "
                                 "the scratch directory)")
    p.add_argument("--fs", choices=("ext4", "ext4-128", "xfs", "btrfs"),
                   help="make the scratch directory a file system of this kind on a loop "
                        "device (root)")
    p.add_argument("--busy-build", action="store_true",
                   help="run the busy build alone (48 writers into one archive)")
    p.add_argument("--no-extras", action="store_true",
                   help="leave out the eatmydata rows, the busy build and the reader beside "
                        "a writer")
    p.add_argument("--scaling-out",
                   help="file for the scaling table (default: arbench-scaling.md beside "
                        "the scratch directory)")
    args = p.parse_args()

    ar = os.path.abspath(args.ar)
    if not os.access(ar, os.X_OK):
        raise SystemExit("no executable ar at %s" % ar)
    tools = {}
    for t in ("cat", "cp", "true", "dd"):
        tools[t] = shutil.which(t, path="/usr/bin:/bin")
        if tools[t] is None:
            raise SystemExit("%s not found" % t)
    strace = shutil.which("strace", path="/usr/bin:/bin")

    # A run stopped with kill still unmounts its file system and removes
    # its scratch directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    where = args.dir or tempfile.gettempdir()
    os.makedirs(where, exist_ok=True)
    with file_system(args.fs, where) as mounted:
        return measure_in(args, ar, tools, strace, mounted or where, where)


def measure_in(args, ar, tools, strace, base_dir, report_dir):
    scratch = tempfile.mkdtemp(prefix="arbench.", dir=base_dir)
    try:
        measure = build_helper(scratch, "measure")
        tools["walk"] = build_helper(scratch, "walk")
        if args.busy_build:
            print("\n".join(busy_build_lines(ar, scratch, strace)[1:]))
            return 0
        w = os.path.join(scratch, "w")
        sys.stderr.write("generating workloads in %s\n" % w)
        total = gen.generate(w)
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC", "TMPDIR": tmp}
        runner = Runner(measure, env, not args.no_sync, strace)
        kind = file_system_of(w)
        wl = workloads(ar, w, tools, kind)
        if args.only:
            wl = [x for x in wl if args.only in x.name]
        sys.stderr.write("measuring (%d rounds)\n" % args.rounds)
        measure_all(runner, wl, args.rounds)

        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        head = ["ar: %s%s" % (shown(ar), " (%s)" % args.label if args.label else ""),
                "machine: %d cores, %s; %d rounds after a warm-up, medians" %
                (os.cpu_count(), stamp, args.rounds),
                "file system: %s" % (args.fs + " on a loop device made for the run" if args.fs
                                     else kind + ", that of " + shown(base_dir)),
                "workload: %d members, %.1f MiB of member data" %
                (gen.MEMBER_COUNT, total / 1048576.0)]
        lines = head + [""] + report(wl)
        if strace is None:
            lines += ["", "strace not found: no sync times, system call or byte counts"]
        else:
            lines += probes(runner, wl, scratch, os.path.realpath(tmp))
        if LOOP_DEVICE[0] is not None:
            lines += device_report(runner, wl)
        if not args.no_extras:
            lines += extras(runner, ar, wl, w, scratch, args.rounds, strace, not args.only)
        if any(x.scaling for x in wl):
            scaling = scaling_table(wl)
            lines += [""] + scaling
            out = args.scaling_out or os.path.join(report_dir, "arbench-scaling.md")
            with open(out, "w") as f:
                f.write("# Scaling of -r with many operands\n\n")
                f.write("\n".join(head + [""] + scaling) + "\n")
            sys.stderr.write("scaling table written to %s\n" % out)
        print("\n".join(lines))
        out = args.out or os.path.join(report_dir, "arbench-results.md")
        with open(out, "w") as f:
            f.write("\n".join(lines) + "\n")
        sys.stderr.write("report written to %s\n" % out)
    finally:
        if args.keep:
            sys.stderr.write("kept %s\n" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
