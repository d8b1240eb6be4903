#!/usr/bin/env python3
"""Benchmark of the archive tool against plain commands.

    bench/run.py [AR] [--rounds N] [--dir DIR] [--keep] [--only TEXT]
                 [--label TEXT] [--scaling-out FILE] [--no-sync]

AR is the ar binary to measure (default build/bin/ar under the project
root); nothing is built here except the small measuring helper
bench/measure.cc, compiled with $CXX (default c++) into the scratch
directory. The workloads come from bench/gen.py, written into a fresh
scratch directory (under $TMPDIR or /tmp, or DIR) that is removed at the
end unless --keep is given.

Every workload runs once untimed (warm-up), then N rounds (default 7) in
which our ar and the baseline command alternate (which one goes first
alternates as well). Every run that writes starts from a fresh copy of its
input, made outside the timed region, and the page cache's dirty data is
flushed (sync) before each timed run. ar always runs with -S, so no ranlib
step follows. Commands are executed directly from an argument vector, never
through a shell.

For each workload it prints the median wall time of ar and of the baseline,
their ratio, the target ratio and whether it is met, and the peak resident
memory of ar over all its runs (ru_maxrss from wait4) against the 4 MiB
limit. The scaling workloads (-r of all N members of an archive of N 1 KiB
members, operands in archive order and reversed) are also written as a
table of time per member to --scaling-out FILE; without it, to
arbench-scaling.md beside the scratch directory (in DIR, or under $TMPDIR or
/tmp), never into the source tree: the committed bench/scaling.md changes
only when asked for with --scaling-out bench/scaling.md.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gen  # noqa: E402

MEMORY_LIMIT_KIB = 4096


class Command:
    """An argument vector with its working directory and where its standard
    output goes: None (discarded), ("-o", path) or ("-a", path)."""

    def __init__(self, argv, cwd=None, out=None):
        self.argv = argv
        self.cwd = cwd
        self.out = out


class Workload:
    def __init__(self, name, target, ours, baseline, prepare_ours=None, prepare_base=None,
                 scaling=None):
        self.name = name
        self.target = target
        self.ours = ours
        self.baseline = baseline
        self.prepare_ours = prepare_ours or (lambda: None)
        self.prepare_base = prepare_base or (lambda: None)
        self.scaling = scaling  # (N, order) for the scaling table
        self.ours_ns = []
        self.base_ns = []
        self.peak_kib = 0


class Runner:
    def __init__(self, measure, env, sync):
        self.measure = measure
        self.env = env
        self.sync = sync

    def run(self, cmd):
        argv = [self.measure]
        if cmd.out is None:
            argv.append("-n")
        else:
            argv += list(cmd.out)
        if cmd.cwd is not None:
            argv += ["-C", cmd.cwd]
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
        done = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, check=False)
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != 3:
            raise SystemExit("measuring failed: %s" % " ".join(cmd.argv[:6]))
        ns, kib, status = (int(f) for f in fields)
        if status != 0:
            raise SystemExit("command exited with status %d: %s ..." %
                             (status, " ".join(cmd.argv[:6])))
        return ns, kib


def build_measure(scratch):
    exe = os.path.join(scratch, "measure")
    cxx = os.environ.get("CXX", "c++")
    src = os.path.join(HERE, "measure.cc")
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


def workloads(ar, w, tools):
    cat, cp, true = tools["cat"], tools["cp"], tools["true"]
    j = lambda *p: os.path.join(w, *p)  # noqa: E731
    members = [j("members", gen.member_name(i)) for i in range(gen.MEMBER_COUNT)]
    mid = gen.member_name(gen.middle_index())
    base = j("base.a")
    work = j("work.a")
    copy = j("copy.a")
    chunk = j("chunk16k")
    named = gen.named_members()
    named_files = [j("members", n) for n in named]
    out = j("out")
    os.makedirs(out, exist_ok=True)

    wl = [
        Workload("-qc of all members into a new archive", 1.3,
                 Command([ar, "-qcS", j("out", "new.a")] + members),
                 Command([cat] + members, out=("-o", j("out", "cat.out"))),
                 removed(j("out", "new.a")), removed(j("out", "cat.out"))),
        Workload("-rc of all members into a new archive", 1.3,
                 Command([ar, "-rcS", j("out", "new.a")] + members),
                 Command([cat] + members, out=("-o", j("out", "cat.out"))),
                 removed(j("out", "new.a")), removed(j("out", "cat.out"))),
        Workload("-t", 4, Command([ar, "-tS", base]), Command([true])),
        Workload("-tv", 6, Command([ar, "-tvS", base]), Command([true])),
        Workload("-x of all members into an empty directory", 1.15,
                 Command([ar, "-xS", base], cwd=j("xout")),
                 Command([cp, "-r", j("members"), j("xcp")]),
                 fresh_dir(j("xout")), removed(j("xcp"))),
        Workload("-p of all members to /dev/null", 1.15,
                 Command([ar, "-pS", base]), Command([cat, base])),
        Workload("-r of the middle member, same size", 10,
                 Command([ar, "-rS", work, j("same", mid)]),
                 Command([cat, chunk], out=("-a", copy)),
                 fresh_copy(base, work), fresh_copy(base, copy)),
        Workload("-r of the middle member, twice its size", 1.2,
                 Command([ar, "-rS", work, j("double", mid)]),
                 Command([cp, base, copy]),
                 fresh_copy(base, work), removed(copy)),
        Workload("-r of a new 16 KiB member (no position)", 5,
                 Command([ar, "-rS", work, j("new16k", "new_member_16k.o")]),
                 Command([cat, chunk], out=("-a", copy)),
                 fresh_copy(base, work), fresh_copy(base, copy)),
        Workload("-d of the first member", 1.3,
                 Command([ar, "-dS", work, gen.member_name(0)]),
                 Command([cp, base, copy]),
                 fresh_copy(base, work), removed(copy)),
        Workload("-x of 200 named members", 2,
                 Command([ar, "-xS", base] + named, cwd=j("xout")),
                 Command([cp] + named_files + [j("xcp")]),
                 fresh_dir(j("xout")), fresh_dir(j("xcp"))),
    ]
    for n in gen.SMALL_SIZES:
        files = [j("small%d" % n, "s%05d.o" % i) for i in range(n)]
        for order, operands in (("archive order", files), ("reverse order", files[::-1])):
            wl.append(Workload(
                "-r of all %d members, %s" % (n, order), 3,
                Command([ar, "-rS", work] + operands),
                Command([cat] + files, out=("-o", j("out", "cat.out"))),
                fresh_copy(j("small%d.a" % n), work), removed(j("out", "cat.out")),
                scaling=(n, order)))
    return wl


def measure_all(runner, wl, rounds):
    for w in wl:
        sys.stderr.write("  %s\n" % w.name)
        w.prepare_ours()
        _, kib = runner.run(w.ours)
        w.peak_kib = max(w.peak_kib, kib)
        w.prepare_base()
        runner.run(w.baseline)
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for which in order:
                if which == 0:
                    w.prepare_ours()
                    ns, kib = runner.run(w.ours)
                    w.ours_ns.append(ns)
                    w.peak_kib = max(w.peak_kib, kib)
                else:
                    w.prepare_base()
                    ns, _ = runner.run(w.baseline)
                    w.base_ns.append(ns)


def ms(ns):
    return ns / 1e6


def report(wl, header_lines):
    lines = list(header_lines)
    lines.append("")
    lines.append("| workload | ar median ms | baseline median ms | ratio | target | time | "
                 "peak KiB | memory |")
    lines.append("|---|---:|---:|---:|---:|---|---:|---|")
    for w in wl:
        o = statistics.median(w.ours_ns)
        b = statistics.median(w.base_ns)
        ratio = o / b
        lines.append("| %s | %.2f | %.2f | %.2f | %s | %s | %d | %s |" % (
            w.name, ms(o), ms(b), ratio, ("<= %g" % w.target),
            "pass" if ratio <= w.target else "FAIL", w.peak_kib,
            "pass" if w.peak_kib <= MEMORY_LIMIT_KIB else "FAIL"))
    return lines


def scaling_table(wl, header_lines):
    lines = list(header_lines)
    lines.append("")
    lines.append("-r of all N members of an archive of N 1 KiB members; baseline: cat of "
                 "the N files into one file; target ratio <= 3.")
    lines.append("")
    lines.append("| N | operand order | ar median ms | us per member | baseline ms | "
                 "ratio | target |")
    lines.append("|---:|---|---:|---:|---:|---:|---|")
    for w in wl:
        if w.scaling is None:
            continue
        n, order = w.scaling
        o = statistics.median(w.ours_ns)
        b = statistics.median(w.base_ns)
        lines.append("| %d | %s | %.2f | %.2f | %.2f | %.2f | %s |" % (
            n, order, ms(o), o / 1e3 / n, ms(b), o / b, "pass" if o / b <= 3 else "FAIL"))
    return lines


def main():
    p = argparse.ArgumentParser(description="Benchmark of ar against plain commands.")
    p.add_argument("ar", nargs="?", default=os.path.join(ROOT, "build", "bin", "ar"))
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--dir", help="scratch directory (default: a new one under $TMPDIR)")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    p.add_argument("--no-sync", action="store_true", help="do not sync before each run")
    p.add_argument("--only", help="run only the workloads whose name contains this text")
    p.add_argument("--label",
                   help="text shown beside the ar path, e.g. the commit it was built from")
    p.add_argument("--scaling-out",
                   help="file for the scaling table (default: arbench-scaling.md beside "
                        "the scratch directory)")
    args = p.parse_args()

    ar = os.path.abspath(args.ar)
    if not os.access(ar, os.X_OK):
        raise SystemExit("no executable ar at %s" % ar)
    tools = {}
    for t in ("cat", "cp", "true"):
        tools[t] = shutil.which(t, path="/usr/bin:/bin")
        if tools[t] is None:
            raise SystemExit("%s not found" % t)

    if args.dir:
        os.makedirs(args.dir, exist_ok=True)
        scratch = tempfile.mkdtemp(prefix="arbench.", dir=args.dir)
    else:
        scratch = tempfile.mkdtemp(prefix="arbench.")
    try:
        measure = build_measure(scratch)
        w = os.path.join(scratch, "w")
        sys.stderr.write("generating workloads in %s\n" % w)
        total = gen.generate(w)
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC", "TMPDIR": tmp}
        runner = Runner(measure, env, not args.no_sync)
        wl = workloads(ar, w, tools)
        if args.only:
            wl = [x for x in wl if args.only in x.name]
        sys.stderr.write("measuring (%d rounds)\n" % args.rounds)
        measure_all(runner, wl, args.rounds)

        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        head = ["ar: %s%s" % (ar, " (%s)" % args.label if args.label else ""),
                "machine: %d cores, %s; %d rounds after a warm-up, medians" %
                (os.cpu_count(), stamp, args.rounds),
                "workload: %d members, %.1f MiB of member data" %
                (gen.MEMBER_COUNT, total / 1048576.0)]
        print("\n".join(report(wl, head)))
        scaling = scaling_table(wl, head)
        if any(x.scaling for x in wl):
            print()
            print("\n".join(scaling[len(head):]))
            out = args.scaling_out or os.path.join(os.path.dirname(scratch),
                                                   "arbench-scaling.md")
            with open(out, "w") as f:
                f.write("# Scaling of -r with many operands\n\n")
                f.write("\n".join(scaling) + "\n")
            sys.stderr.write("scaling table written to %s\n" % out)
    finally:
        if args.keep:
            sys.stderr.write("kept %s\n" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
