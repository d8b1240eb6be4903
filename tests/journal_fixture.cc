/*
 * Builds, in memory, the on-disk state of an archive change that stopped part-way, and drives real
 * runs of ar into that state. The usual path is to take the archive's identity, build a journal
 * around it and get back the nonce, then put that nonce into the archive's first eight bytes. The
 * two match only while the archive keeps its inode, so the marked bytes must be written over the
 * same file after its journal has been computed. The rest supplies fixed members, permission
 * switches and expected messages to compare against.
 */
#include "tests/journal_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ar/base/fileio.h"

namespace {

// Stores v in host byte order at any offset, aligned or not. b must already reach to at + sizeof
// v, since nothing here grows it.
template <class T> void put(std::string &b, size_t at, T v)
{
    memcpy(&b[at], &v, sizeof v);
}

}  // namespace

FileIdentity identity_at(const std::string &path)
{
    // A path that cannot be opened or examined gives the all-zero identity, without a test
    // failure.
    FileIdentity id = {};
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
        identity_of(fd, &st, &id);
    if (fd >= 0)
        close(fd);
    return id;
}

std::string journal_bytes(const std::string &path, const JournalContents &want, uint64_t *nonce)
{
    FileIdentity id = identity_at(path);
    int64_t count = static_cast<int64_t>(want.stretches.size());
    // Rounds the end of the table up to a multiple of 4096: one stretch ends at 4120 and puts the
    // data at 8192, while no stretches give 4096.
    int64_t data_at = (4096 + 24 * count + 4095) / 4096 * 4096;
    std::string table, data;
    int64_t at = data_at;
    for (const Stretch &s : want.stretches) {
        int64_t len = static_cast<int64_t>(s.old_bytes.size());
        table.append(reinterpret_cast<const char *>(&s.offset), 8);
        table.append(reinterpret_cast<const char *>(&len), 8);
        // The third column is an absolute position in the journal, so it starts at data_at and
        // advances by each stretch's length.
        table.append(reinterpret_cast<const char *>(&at), 8);
        at += len;
        data += s.old_bytes;
    }
    uint64_t table_sum = checksum_of(table.data(), table.size());
    uint64_t data_sum = checksum_of(data.data(), data.size());
    *nonce = journal_nonce(&id, want.old_length, want.new_length, table_sum, data_sum,
                           want.version, 0);
    // Fields not set below, such as bytes 112 to 135, stay zero and still count in the header's
    // checksum.
    std::string h(4096, '\0');
    memcpy(&h[0], "!<ar-journal>\n", 14);
    put<uint32_t>(h, 16, want.version);
    put<uint32_t>(h, 20, ((id.known & IDENTITY_GENERATION) ? 2u : 0u) |
                             ((id.known & IDENTITY_BIRTH) ? 4u : 0u));
    put(h, 24, id.volume);
    put(h, 32, id.inode);
    put(h, 40, id.generation);
    put(h, 48, id.birth_sec);
    put(h, 56, id.birth_nsec);
    put(h, 64, *nonce);
    put(h, 72, want.old_length);
    put(h, 80, want.new_length);
    put(h, 88, count);
    put(h, 96, table_sum);
    put(h, 104, data_sum);
    // The checksum covers every byte before itself, so it must come last: 136 bytes in version 2,
    // 152 otherwise, where salt and count are included.
    if (want.version == 2) {
        put(h, 136, checksum_of(h.data(), 136));
    } else {
        put<uint64_t>(h, 136, 0);
        put(h, 144, want.count_before);
        put(h, 152, checksum_of(h.data(), 152));
    }
    std::string out = h + table;
    // Zeros fill the gap between the table and data_at, so that the saved bytes start where the
    // table says.
    out.resize(static_cast<size_t>(data_at), '\0');
    return out + data;
}

std::string marked(std::string archive, uint64_t nonce)
{
    archive[0] = '!';
    archive[1] = '~';
    // Only the low 48 bits fit, lowest byte first: 0x010203040506 is stored as 06 05 04 03 02 01.
    // The archive keeps its length and needs at least eight bytes.
    for (int i = 2; i < 8; ++i, nonce >>= 8)
        archive[static_cast<size_t>(i)] = static_cast<char>(nonce & 0xff);
    return archive;
}

void overwrite(const std::string &path, const std::string &bytes)
{
    // Without O_CREAT a missing file is a failure, not a new inode. A failed assertion returns
    // from this function only; the caller goes on.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

RunResult killed_at(const std::string &dir, const std::string &call, int when,
                    const std::vector<std::string> &args, RunOptions o)
{
    return traced_ar_at(Strace().follow().signal_at(call, "SIGKILL", when), dir, args, o).r;
}

std::string real_dir(const std::string &dir)
{
    char resolved[4096];
    // A path that cannot be resolved is returned as given.
    return realpath(dir.c_str(), resolved) != nullptr ? resolved : dir;
}

bool set_unwritable(const std::string &dir, bool unwritable)
{
    bool root = geteuid() == 0;
    std::string cmd = root ? std::string("chattr ") + (unwritable ? "+i" : "-i") + " '" + dir +
                                 "' 2>/dev/null"
                           : std::string("chmod ") + (unwritable ? "0555" : "0755") + " '" + dir +
                                 "'";
    // The command's exit status is the answer, so a file system that refuses the attribute gives
    // false.
    return system(cmd.c_str()) == 0;
}

bool need_root()
{
    if (geteuid() == 0)
        return true;
    // Elsewhere the caller can skip quietly; under CI the added failure keeps a skipped test from
    // passing unnoticed.
    if (const char *ci = getenv("CI"); ci != nullptr && strcmp(ci, "true") == 0)
        ADD_FAILURE() << "CI=true: this test needs root";
    return false;
}

const Member A = {"a.o", std::string(5000, 'a')};
// The odd size makes the archive carry a padding byte after this member.
const Member B = {"b.o", std::string(3001, 'b')};
const Member C = {"c.o", std::string(7000, 'c')};
const std::string SMALLER_A(1200, 'A');
const Member D = {"d.o", std::string(4096 * 3 + 1, 'd')};

void expect_old_members(const std::string &path, const std::vector<Member> &members,
                        const std::string &xdir, const RunOptions &o)
{
    std::string names, data;
    for (const Member &m : members) {
        names += m.name + "\n";
        data += m.data;
    }
    RunResult t = ar_at(xdir, {"-t", path}, o).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, names);
    RunResult p = ar_at(xdir, {"-p", path}, o).r;
    EXPECT_EQ(p.status, 0) << p.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes.
    EXPECT_TRUE(p.out == data) << "not the old members";
    RunResult x = ar_at(xdir, {"-x", path}, o).r;
    EXPECT_EQ(x.status, 0) << x.err;
    for (const Member &m : members)
        EXPECT_TRUE(read_file(xdir + "/" + m.name) == m.data) << m.name << " is not the old one";
}

void put_writer_files(const std::string &dir)
{
    write_file(dir + "/a.o", SMALLER_A);
    write_file(dir + "/b.o", std::string(9001, 'B'));
    write_file(dir + "/d.o", D.data);
    // Dates are set after the writes, which would otherwise move them.
    for (const char *f : {"a.o", "b.o", "d.o"})
        set_mtime(dir + "/" + f, 1700000500);
}

std::string unfinished(const std::string &archive)
{
    return "ar: " + archive + ": an unfinished change; its journal is not beside this name\n";
}

std::string damaged_journal(const std::string &dir, const std::string &journal)
{
    // The directory is resolved first because the expected message names the journal by its real
    // path, even when the test reached it through a link.
    return "ar: " + real_dir(dir) + "/" + journal + ": the journal of lib.a is damaged, left alone\n";
}
