#!/usr/bin/env python3
"""Readers beside a free-running writer: how often a reader fails, and
whether any gives output that no whole archive holds.

    bench/readers.py [AR] [--seconds N] [--dir DIR] [--fs KIND] [--writer TEXT]
                     [--reader R]...

For each writer (the same-size replacement of a middle member, its
replacement by a larger one, a delete of the first member and its append
again, moves of the middle and last members to the end, appends in a
loop), one writer runs its commands over and over while -t, -p, -p of one
member, -x and -xv run one after the other for N seconds (default 20).
Every reader that ends with status 0 must give the output of one of the
archive states the writer passes through, byte for byte; one that fails
must say "changed while being read". The report gives, per writer and
reader, the runs, the failures and the torn outputs, then the totals.
--writer TEXT runs only the writers whose name holds TEXT, --reader R
(repeatable) only those readers: --writer "-d of the first" --reader=-x
is -x beside a loop of -d of the first member and -q of it again.

With --fs (root), the archive lives on a fresh file system of that kind on
a loop device: ext4, ext4-128 (128-byte inodes, whose times have whole
seconds), ext2, xfs (with shared blocks) or btrfs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the loop-device file systems)


def filler(tag, n):
    return (tag * (n // len(tag) + 1))[:n]


def member(name, body):
    header = "%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (name, 0, 0, 0, 0o100644, len(body))
    return header.encode() + body + (b"\n" if len(body) % 2 else b"")


def archive(members):
    return b"!<arch>\n" + b"".join(member(n, d) for n, d in members)


# Member data: the first and middle members are over 4 KiB, so that a change
# can fall between a header and its data.
A = filler(b"a-first ", 9000)
B1, B2 = filler(b"b-one ", 7000), filler(b"b-two ", 7000)
B3 = filler(b"b-longer ", 12001)
C = filler(b"c-last ", 5000)
D = filler(b"d-appended ", 3000)
START = [("a.o", A), ("b.o", B1), ("c.o", C)]

READERS = ["-t", "-p", "-p b.o", "-x", "-xv"]


def output(reader, members):
    """What reader gives for an archive of members: bytes, or for -x the
    files it leaves."""
    if reader == "-t":
        return b"".join(n.encode() + b"\n" for n, _ in members)
    if reader == "-p":
        return b"".join(d for _, d in members)
    if reader == "-p b.o":
        return b"".join(d for n, d in members if n == "b.o")
    if reader == "-xv":
        return b"".join(b"x - " + n.encode() + b"\n" for n, _ in members)
    return dict(members)


class States:
    """The archive states a writer passes through."""

    def __init__(self, *states):
        self.states = states

    def holds(self, reader, stdout, files):
        for st in self.states:
            if reader.startswith("-x"):
                if files != output("-x", st):
                    continue
                if reader == "-xv" and stdout != output("-xv", st):
                    continue
                return True
            if stdout == output(reader, st):
                return True
        return False


class Appends:
    """START followed by any number of d.o."""

    def holds(self, reader, stdout, files):
        if reader.startswith("-x"):
            if files != output("-x", START + ([("d.o", D)] if "d.o" in files else [])):
                return False
            if reader == "-x":
                return True
        head = output(reader, START)
        unit = output(reader, [("d.o", D)])
        rest = stdout[len(head):]
        if not stdout.startswith(head):
            return False
        if not unit:
            return rest == b""
        if reader == "-xv" and (rest != b"") != ("d.o" in files):
            return False
        return len(rest) % len(unit) == 0 and rest == unit * (len(rest) // len(unit))


WRITERS = [
    ("-r of the middle member, same size", ["-rS lib.a v2/b.o", "-rS lib.a v1/b.o"],
     States(START, [("a.o", A), ("b.o", B2), ("c.o", C)])),
    ("-r of the middle member by a larger one", ["-rS lib.a v3/b.o", "-rS lib.a v1/b.o"],
     States(START, [("a.o", A), ("b.o", B3), ("c.o", C)])),
    ("-d of the first member, -q of it again", ["-dS lib.a a.o", "-qS lib.a v1/a.o"],
     States(START, [("b.o", B1), ("c.o", C)], [("b.o", B1), ("c.o", C), ("a.o", A)])),
    ("-m of the middle member, then of the last, to the end", ["-mS lib.a b.o", "-mS lib.a c.o"],
     States(START, [("a.o", A), ("c.o", C), ("b.o", B1)])),
    ("-q of a new member in a loop", ["-qS lib.a v1/d.o"], Appends()),
]


def run_reader(ar, top, reader):
    """(status, stdout, stderr, files extracted or None)."""
    if reader.startswith("-x"):
        xd = os.path.join(top, "x")
        shutil.rmtree(xd, ignore_errors=True)
        os.makedirs(xd)
        r = subprocess.run([ar, reader, "../lib.a"], cwd=xd, capture_output=True)
        files = {}
        for n in os.listdir(xd):
            with open(os.path.join(xd, n), "rb") as f:
                files[n] = f.read()
        return r.returncode, r.stdout, r.stderr, files
    argv = reader.split()
    r = subprocess.run([ar, argv[0], "lib.a"] + argv[1:], cwd=top, capture_output=True)
    return r.returncode, r.stdout, r.stderr, None


def measure(ar, top, seconds, writer_text=None, readers=READERS):
    for sub, files in (("v1", (("a.o", A), ("b.o", B1), ("c.o", C), ("d.o", D))),
                       ("v2", (("b.o", B2),)), ("v3", (("b.o", B3),))):
        os.makedirs(os.path.join(top, sub), exist_ok=True)
        for n, d in files:
            with open(os.path.join(top, sub, n), "wb") as f:
                f.write(d)
    lines = ["| writer | reader | runs | failed | torn |", "|---|---|---:|---:|---:|"]
    totals = [0, 0, 0]
    for name, commands, states in WRITERS:
        if writer_text is not None and writer_text not in name:
            continue
        with open(os.path.join(top, "lib.a"), "wb") as f:
            f.write(archive(START))
        stop = os.path.join(top, "stop")
        steps = " && ".join('"%s" %s' % (ar, c) for c in commands)
        writer = subprocess.Popen(["sh", "-c", 'cd "%s" && while [ ! -e stop ]; do %s || exit 1; done'
                                   % (top, steps)])
        counts = {r: [0, 0, 0] for r in readers}
        end = time.monotonic() + seconds
        while time.monotonic() < end and writer.poll() is None:
            for reader in readers:
                status, stdout, stderr, files = run_reader(ar, top, reader)
                c = counts[reader]
                c[0] += 1
                if status != 0:
                    c[1] += 1
                    if b"changed while being read" not in stderr:
                        sys.stderr.write("%s, %s: status %d: %r\n" % (name, reader, status, stderr[:200]))
                        c[2] += 1
                elif not states.holds(reader, stdout, files):
                    sys.stderr.write("%s, %s: output no archive state holds\n" % (name, reader))
                    c[2] += 1
        with open(stop, "w"):
            pass
        if writer.wait() != 0:
            raise SystemExit("the writer of %s failed" % name)
        os.unlink(stop)
        for reader in readers:
            c = counts[reader]
            lines.append("| %s | %s | %d | %d | %d |" % (name, reader, c[0], c[1], c[2]))
            totals = [t + x for t, x in zip(totals, c)]
    lines.append("")
    lines.append("In all: %d reader runs, %d failed (%.2f %%), %d torn or failed otherwise." % (
        totals[0], totals[1], 100.0 * totals[1] / max(totals[0], 1), totals[2]))
    return lines, totals[2] == 0


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description="Readers beside a free-running writer.")
    p.add_argument("ar", nargs="?", default=os.path.join(root, "build", "bin", "ar"))
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--dir", help="scratch directory (default: a new one under $TMPDIR)")
    p.add_argument("--fs", choices=["ext4", "ext4-128", "ext2", "xfs", "btrfs"])
    p.add_argument("--writer", help="only the writers whose name contains this text")
    p.add_argument("--reader", action="append", choices=READERS,
                   help="only this reader (may be given more than once)")
    args = p.parse_args()
    ar = os.path.abspath(args.ar)
    where = args.dir or tempfile.gettempdir()
    os.makedirs(where, exist_ok=True)
    with run.file_system(args.fs, where) as mounted:
        top = tempfile.mkdtemp(prefix="arreaders.", dir=mounted or where)
        try:
            kind = run.file_system_of(top)
            lines, whole = measure(ar, top, args.seconds, args.writer, args.reader or READERS)
        finally:
            shutil.rmtree(top, ignore_errors=True)
    print("ar: %s; file system: %s%s; %g s per writer\n" % (
        ar, kind, " (%s)" % args.fs if args.fs else "", args.seconds))
    print("\n".join(lines))
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
