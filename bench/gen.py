#!/usr/bin/env python3
"""Deterministic workloads for the archive tool's benchmark.

    gen.py DIR        writes the workloads into DIR (created when missing)

The same seed always gives the same files, byte for byte:

  members/          2000 member files: 2 to 64 KiB each (odd and even
                    sizes), a few (55) of 700 KiB to 1 MiB, about 110 MiB in
                    all; every tenth has a name longer than 16 characters
  base.a            the archive of all members, in that order
  same/NAME         a file for the middle member, of the same size
  same3k/NAME       a file of the same size for the member closest to
                    3000 bytes
  double/NAME       a file for the middle member, twice its size
  new16k/new_member_16k.o   a 16 KiB file that is not a member
  last/NAME         a 16 KiB file for the last member
  chunk16k          16 KiB for the append baselines
  small<N>/         N files of 1 KiB, for N = 1000, 4000, 16000
  small<N>.a        the archive of those N files
  many<N>.a         N members of 1 to 7 bytes, each with its own date, for
                    N = 100000, 400000
  many25000/, many25000.a   25000 such files and their archive

The archives are written here directly from the format rules (magic, 60-byte
headers, "#1/" name areas rounded up to 4 with zero bytes, a newline pad
behind an odd size field), not with the tool under test.
"""

import os
import random
import sys

SEED = 20261231
MEMBER_COUNT = 2000
BIG_COUNT = 55
SMALL_SIZES = (1000, 4000, 16000)
MANY_SIZES = (100000, 400000)
MANY_FILES = 25000  # the one of these that also exists as files
BASE_DATE = 1700000000
MAGIC = b"!<arch>\n"


def member_name(i):
    """Every tenth member gets a long name (the "#1/" form)."""
    if i % 10 == 3:
        return "long_object_name_%04d.o" % i
    return "m%04d.o" % i


def member_sizes(rng):
    sizes = [rng.randint(2 * 1024, 64 * 1024) for _ in range(MEMBER_COUNT)]
    for i in rng.sample(range(MEMBER_COUNT), BIG_COUNT):
        sizes[i] = rng.randint(700 * 1024, 1024 * 1024)
    return sizes


def middle_index():
    return MEMBER_COUNT // 2


def near_3000_index(sizes):
    """The member whose size is closest to 3000 bytes (the first of them)."""
    return min(range(MEMBER_COUNT), key=lambda i: (abs(sizes[i] - 3000), i))


def near_3000_name():
    return member_name(near_3000_index(member_sizes(random.Random(SEED))))


def last_index():
    return MEMBER_COUNT - 1


def many_name(i):
    return "t%06d.o" % i


def named_members():
    """The 200 members that the named extraction asks for, spread over the
    whole archive."""
    return [member_name(i) for i in range(5, MEMBER_COUNT, 10)]


def header(name, date, size):
    """The 60-byte header and name area of a member called name with size
    bytes of data."""
    raw = name.encode()
    if len(raw) > 16 or b" " in raw:
        area = (len(raw) + 3) // 4 * 4
        field = ("#1/%d" % area).encode()
        name_area = raw + b"\0" * (area - len(raw))
    else:
        area = 0
        field = raw
        name_area = b""
    text = b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (field, date, 0, 0, 0o100644, size + area)
    assert len(text) == 60
    return text + name_area, (size + area) % 2 == 1


def write_member_file(path, data, date):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (date, date))


def member_bytes(name, date, data):
    """A member as it stands in the archive: header, name area, data, pad."""
    head, padded = header(name, date, len(data))
    return head + data + (b"\n" if padded else b"")


def write_archive(path, entries):
    """entries: (name, path of the file, date) in archive order."""
    with open(path, "wb") as out:
        out.write(MAGIC)
        for name, file_path, date in entries:
            with open(file_path, "rb") as f:
                out.write(member_bytes(name, date, f.read()))


def write_many(root, rng, n, as_files):
    """An archive of n members of 1 to 7 bytes, each with its own date; with
    as_files, the members are also written as files into many<n>/."""
    d = os.path.join(root, "many%d" % n)
    if as_files:
        os.makedirs(d, exist_ok=True)
    parts = [MAGIC]
    for i in range(n):
        data = rng.randbytes(rng.randint(1, 7))
        date = BASE_DATE + i
        parts.append(member_bytes(many_name(i), date, data))
        if as_files:
            write_member_file(os.path.join(d, many_name(i)), data, date)
    with open(os.path.join(root, "many%d.a" % n), "wb") as out:
        out.write(b"".join(parts))


def generate(root):
    rng = random.Random(SEED)
    os.makedirs(root, exist_ok=True)
    members = os.path.join(root, "members")
    os.makedirs(members, exist_ok=True)
    sizes = member_sizes(rng)
    entries = []
    for i, size in enumerate(sizes):
        name = member_name(i)
        path = os.path.join(members, name)
        write_member_file(path, rng.randbytes(size), BASE_DATE + i)
        entries.append((name, path, BASE_DATE + i))
    write_archive(os.path.join(root, "base.a"), entries)

    mid = middle_index()
    for sub, factor in (("same", 1), ("double", 2)):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        write_member_file(os.path.join(root, sub, member_name(mid)),
                          rng.randbytes(sizes[mid] * factor), BASE_DATE + 5000)
    os.makedirs(os.path.join(root, "new16k"), exist_ok=True)
    write_member_file(os.path.join(root, "new16k", "new_member_16k.o"),
                      rng.randbytes(16 * 1024), BASE_DATE + 6000)
    write_member_file(os.path.join(root, "chunk16k"), rng.randbytes(16 * 1024), BASE_DATE)

    for n in SMALL_SIZES:
        d = os.path.join(root, "small%d" % n)
        os.makedirs(d, exist_ok=True)
        small = []
        for i in range(n):
            name = "s%05d.o" % i
            path = os.path.join(d, name)
            write_member_file(path, rng.randbytes(1024), BASE_DATE + i)
            small.append((name, path, BASE_DATE + i))
        write_archive(os.path.join(root, "small%d.a" % n), small)

    # Drawn after everything above, so that those files stay as they were.
    os.makedirs(os.path.join(root, "last"), exist_ok=True)
    write_member_file(os.path.join(root, "last", member_name(last_index())),
                      rng.randbytes(16 * 1024), BASE_DATE + 7000)
    for n in (MANY_FILES,) + MANY_SIZES:
        write_many(root, rng, n, n == MANY_FILES)
    small = near_3000_index(sizes)
    os.makedirs(os.path.join(root, "same3k"), exist_ok=True)
    write_member_file(os.path.join(root, "same3k", member_name(small)),
                      rng.randbytes(sizes[small]), BASE_DATE + 8000)
    return sum(sizes)


def main():
    # A word that starts with a dash is an option this script does not
    # have, not a directory to fill with half a gigabyte.
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.stderr.write("usage: gen.py DIR\n")
        return 2
    total = generate(sys.argv[1])
    print("%d members, %.1f MiB of member data" % (MEMBER_COUNT, total / 1048576.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
