// The journal beside the archive: what the next run does with each state a
// stopped run can leave, that a file of the journal's name which is not this
// archive's journal is never applied, and a sweep that kills each writing
// operation at every call that changes a file.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "ar/base/fileio.h"
#include "ar/safety/journal.h"
#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// A journal as the tool writes it: a 4096-byte header (magic, version,
// flags, the archive's file system id, inode, generation and birth time, the
// nonce of its mark, its old and new length, the number of stretches, the
// checksums of table and data, the archive's stamp, the salt, the count the
// change began from, the header's checksum), the stretches (offset, length,
// where the bytes are), then their bytes from the next multiple of 4096.
// Built here field by field; the checksum, the nonce and the identity are
// the tool's own functions, since they are part of the format. Version 2
// has no salt and no count, and its checksum at 136.
struct Stretch {
    int64_t offset;
    std::string old_bytes;
};

struct JournalContents {
    int64_t old_length;
    int64_t new_length;
    std::vector<Stretch> stretches;
    uint32_t version = 3;
    int64_t count_before = -1;
};

FileIdentity identity_at(const std::string &path)
{
    FileIdentity id = {};
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
        identity_of(fd, &st, &id);
    if (fd >= 0)
        close(fd);
    return id;
}

template <class T> void put(std::string &b, size_t at, T v)
{
    memcpy(&b[at], &v, sizeof v);
}

// The journal holding want for the archive at path; *nonce gets its mark's value.
std::string journal_bytes(const std::string &path, const JournalContents &want, uint64_t *nonce)
{
    FileIdentity id = identity_at(path);
    int64_t count = static_cast<int64_t>(want.stretches.size());
    int64_t data_at = (4096 + 24 * count + 4095) / 4096 * 4096;
    std::string table, data;
    int64_t at = data_at;
    for (const Stretch &s : want.stretches) {
        int64_t len = static_cast<int64_t>(s.old_bytes.size());
        table.append(reinterpret_cast<const char *>(&s.offset), 8);
        table.append(reinterpret_cast<const char *>(&len), 8);
        table.append(reinterpret_cast<const char *>(&at), 8);
        at += len;
        data += s.old_bytes;
    }
    uint64_t table_sum = checksum_of(table.data(), table.size());
    uint64_t data_sum = checksum_of(data.data(), data.size());
    *nonce = journal_nonce(&id, want.old_length, want.new_length, table_sum, data_sum,
                           want.version, 0);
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
    if (want.version == 2) {
        put(h, 136, checksum_of(h.data(), 136));
    } else {
        put<uint64_t>(h, 136, 0);
        put(h, 144, want.count_before);
        put(h, 152, checksum_of(h.data(), 152));
    }
    std::string out = h + table;
    out.resize(static_cast<size_t>(data_at), '\0');
    return out + data;
}

// The archive with the mark of a change in place in front.
std::string marked(std::string archive, uint64_t nonce)
{
    archive[0] = '!';
    archive[1] = '~';
    for (int i = 2; i < 8; ++i, nonce >>= 8)
        archive[static_cast<size_t>(i)] = static_cast<char>(nonce & 0xff);
    return archive;
}

// Writes bytes over the file in place: it keeps its inode, so that it is
// still the file a journal names.
void overwrite(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

RunResult ar_in(const std::string &dir, const std::vector<std::string> &args, RunOptions o = {})
{
    std::vector<std::string> argv = {program_for(TEST_AR, o)};
    argv.insert(argv.end(), args.begin(), args.end());
    o.cwd = dir;
    return run(argv, o);
}

// The command line that runs ar with args under strace, which sends sig to
// it at its when-th call of call and writes what it traced to log.
std::vector<std::string> stopped_at(const std::string &call, const std::string &sig, int when,
                                    const std::vector<std::string> &args,
                                    const std::string &log = "/dev/null",
                                    const std::string &program = TEST_AR)
{
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e",
                                     "trace=" + call, "-e",
                                     "inject=" + call + ":signal=" + sig +
                                         ":when=" + std::to_string(when),
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A run of ar stopped by SIGKILL at its when-th call of call.
RunResult killed_at(const std::string &dir, const std::string &call, int when,
                    const std::vector<std::string> &args, RunOptions o = {})
{
    o.cwd = dir;
    return run(stopped_at(call, "SIGKILL", when, args, "/dev/null", program_for(TEST_AR, o)), o);
}

#if defined(__i386__)
const char *const TRUNCATE_CALL = "ftruncate64";
#else
const char *const TRUNCATE_CALL = "ftruncate";
#endif

std::string real_dir(const std::string &dir)
{
    char resolved[4096];
    return realpath(dir.c_str(), resolved) != nullptr ? resolved : dir;
}

std::string left_alone(const std::string &dir, const std::string &name = "lib.a")
{
    return "ar: " + real_dir(dir) + "/" + name + "-journal: not a journal of " + name +
           ", left alone\n";
}

// Makes dir unwritable for this user, or writable again: root writes
// anywhere a mode allows nothing, so for root the directory is made
// immutable, where the file system has the attribute. False when it cannot.
bool set_unwritable(const std::string &dir, bool unwritable)
{
    bool root = geteuid() == 0;
    std::string cmd = root ? std::string("chattr ") + (unwritable ? "+i" : "-i") + " '" + dir +
                                 "' 2>/dev/null"
                           : std::string("chmod ") + (unwritable ? "0555" : "0755") + " '" + dir +
                                 "'";
    return system(cmd.c_str()) == 0;
}

bool need_root()
{
    if (geteuid() == 0)
        return true;
    if (const char *ci = getenv("CI"); ci != nullptr && strcmp(ci, "true") == 0)
        ADD_FAILURE() << "CI=true: this test needs root";
    return false;
}

const Member A{"a.o", std::string(5000, 'a')};
const Member B{"b.o", std::string(3001, 'b')};
const Member C{"c.o", std::string(7000, 'c')};
// A file for the first member, smaller than it: the archive shrinks.
const std::string SMALLER_A(1200, 'A');

// The journal of deleting a.o from A B C: everything behind the magic is
// overwritten or cut off, and all of it is saved.
struct Deletion {
    std::string old_archive = archive_bytes({A, B, C});
    std::string new_archive = archive_bytes({B, C});
    JournalContents contents()
    {
        return JournalContents{static_cast<int64_t>(old_archive.size()),
                           static_cast<int64_t>(new_archive.size()),
                           {{8, old_archive.substr(8)}}};
    }
};

}  // namespace

// Each state a stopped change can leave: with the mark, the journal puts the
// old archive back; without it the change never began writing or it had
// finished, and the journal is not applied. Either way a reader and a
// writer find a whole archive and nothing beside it.
TEST(JournalRecovery, EveryStateGivesBackAWholeArchive)
{
    Deletion d;
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    struct Case {
        const char *state;
        bool mark;
        std::string archive;   // the bytes behind the magic as the stopped run left them
        std::string expected;  // the archive that the next run finds
    };
    const std::vector<Case> cases = {
        {"marked, not written yet", true, d.old_archive, d.old_archive},
        {"marked, part way", true, part_way, d.old_archive},
        {"marked, cut to the new length", true, part_way.substr(0, d.new_archive.size()),
         d.old_archive},
        {"marked, written whole", true, d.new_archive, d.old_archive},
        {"journal named, mark not yet written", false, d.old_archive, d.old_archive},
        {"mark cleared, journal not yet removed", false, d.new_archive, d.new_archive},
    };
    for (const char *op : {"-t", "-qS"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.state);
            TempDir dir;
            write_file(dir / "lib.a", c.archive);
            write_file(dir / "p.o", "probe\n");
            set_mtime(dir / "p.o", 1700000000);
            uint64_t nonce = 0;
            std::string journal = journal_bytes(dir / "lib.a", d.contents(), &nonce);
            write_file(dir / "lib.a-journal", journal, 0600);
            if (c.mark)
                overwrite(dir / "lib.a", marked(c.archive, nonce));
            RunResult r = ar_in(dir.path(), {op, "lib.a", "p.o"});
            std::string now = read_file(dir / "lib.a");
            if (std::string(op) == "-t") {
                // p.o is not a member: listed as missing, after the members.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ar: p.o: not found in archive\n");
                EXPECT_TRUE(now == c.expected) << "not the expected archive";
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(now.compare(0, c.expected.size(), c.expected) == 0 &&
                            now.size() > c.expected.size())
                    << "not appended onto the expected archive";
            }
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"lib.a", "p.o"}));
        }
    }
}

// A reader that may not undo a stopped change (another run holds the
// archive's lock, or its maker still works) reads the old archive through
// the journal, and leaves the archive and the journal as they are.
TEST(JournalRecovery, ReaderReadsTheOldArchiveThroughAJournalItDoesNotApply)
{
    Deletion d;
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    for (bool maker_alive : {false, true}) {
        SCOPED_TRACE(maker_alive ? "the journal's maker still holds it" : "the archive is locked");
        TempDir dir;
        write_file(dir / "lib.a", part_way);
        uint64_t nonce = 0;
        std::string journal = journal_bytes(dir / "lib.a", d.contents(), &nonce);
        write_file(dir / "lib.a-journal", journal, 0600);
        const std::string torn = marked(part_way, nonce);
        overwrite(dir / "lib.a", torn);
        int held = open((dir / (maker_alive ? "lib.a-journal" : "lib.a")).c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        RunResult t = ar_in(dir.path(), {"-t", "lib.a"});
        RunResult p = ar_in(dir.path(), {"-p", "lib.a", "a.o"});
        make_dirs(dir / "x");
        RunResult x = ar_in(dir / "x", {"-x", "../lib.a"});
        close(held);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(p.out == A.data) << "not the old a.o";
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(read_file(dir / "x/a.o") == A.data && read_file(dir / "x/b.o") == B.data &&
                    read_file(dir / "x/c.o") == C.data)
            << "not the old members";
        EXPECT_TRUE(read_file(dir / "lib.a") == torn) << "the archive was written";
        EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal) << "the journal was written";
    }
}

// A file under the journal's name that is no journal this run may trust,
// or whose own bytes do not check, is never applied, whatever the archive
// says: every operation leaves it and the archive alone and fails, and
// none waits on it (a FIFO). Where its header still carries the mark's
// nonce, the run says that the archive's journal is damaged.
TEST(JournalRecovery, UntrustedOrDamagedJournalsAreNeverApplied)
{
    Deletion d;
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    struct Case {
        const char *what;
        std::function<void(const std::string &dir, const std::string &journal)> plant;
        bool damaged = false;  // the mark's own journal, damaged
    };
    auto file = [](const std::string &dir, const std::string &bytes, int mode = 0600) {
        write_file(dir + "/lib.a-journal", bytes, mode);
        chmod((dir + "/lib.a-journal").c_str(), static_cast<mode_t>(mode));
    };
    auto damaged = [&file](size_t at) {
        return [&file, at](const std::string &dir, const std::string &journal) {
            std::string j = journal;
            j[at] = static_cast<char>(j[at] ^ 0x40);
            file(dir, j);
        };
    };
    // A journal whose header fields (and checksums) are consistent but whose
    // stretches are not: the header is rebuilt around the given table.
    auto with_table = [&file](int64_t offset, int64_t length, int64_t old_length) {
        return [&file, offset, length, old_length](const std::string &dir, const std::string &journal) {
            std::string j = journal;
            std::string table(24, '\0');
            int64_t at = 4096 * 2;
            memcpy(&table[0], &offset, 8);
            memcpy(&table[8], &length, 8);
            memcpy(&table[16], &at, 8);
            j.replace(4096, 24, table);
            memcpy(&j[72], &old_length, 8);
            uint64_t sum = checksum_of(table.data(), 24);
            memcpy(&j[96], &sum, 8);
            uint64_t header = checksum_of(j.data(), 136);
            memcpy(&j[136], &header, 8);
            file(dir, j);
        };
    };
    const std::vector<Case> cases = {
        {"a symbolic link to a journal",
         [&file](const std::string &dir, const std::string &journal) {
             file(dir, journal);
             ASSERT_EQ(rename((dir + "/lib.a-journal").c_str(), (dir + "/real").c_str()), 0);
             ASSERT_EQ(symlink("real", (dir + "/lib.a-journal").c_str()), 0);
         }},
        {"a second link to a journal",
         [&file](const std::string &dir, const std::string &journal) {
             file(dir, journal);
             ASSERT_EQ(link((dir + "/lib.a-journal").c_str(), (dir + "/planted").c_str()), 0);
         }},
        {"a journal others may read", [&file](const std::string &dir, const std::string &journal) {
             file(dir, journal, 0644);
         }},
        {"a directory", [](const std::string &dir, const std::string &) {
             make_dirs(dir + "/lib.a-journal");
         }},
        {"a FIFO", [](const std::string &dir, const std::string &) {
             ASSERT_EQ(mkfifo((dir + "/lib.a-journal").c_str(), 0600), 0);
         }},
        {"a file that is no journal", [&file](const std::string &dir, const std::string &) {
             file(dir, "not a journal at all\n");
         }},
        {"an empty file", [&file](const std::string &dir, const std::string &) { file(dir, ""); }},
        {"a journal of the earlier format",
         [&file](const std::string &dir, const std::string &journal) {
             std::string j = journal;
             j[16] = 1;
             uint64_t header = checksum_of(j.data(), 136);
             memcpy(&j[136], &header, 8);
             file(dir, j);
         }},
        {"a damaged header", damaged(80)},
        {"a damaged table", damaged(4096 + 3), true},
        {"damaged saved bytes", damaged(8192 + 100), true},
        {"a stretch whose end overflows", with_table(8, INT64_MAX, 15008)},
        {"a stretch past the old length", with_table(8, 15001, 15008)},
        {"an old length far past the file", with_table(8, 100, int64_t{1} << 40)},
        {"an archive shorter than the change could leave it",
         [&file](const std::string &dir, const std::string &journal) {
             file(dir, journal);
             ASSERT_EQ(truncate((dir + "/lib.a").c_str(), 100), 0);
         },
         true},
        // Putting it back would stretch the archive to a terabyte.
        {"an old length the change could not have left",
         [&file, &d, &part_way](const std::string &dir, const std::string &) {
             JournalContents far = d.contents();
             far.old_length = int64_t{1} << 40;
             uint64_t far_nonce = 0;
             file(dir, journal_bytes(dir + "/lib.a", far, &far_nonce));
             overwrite(dir + "/lib.a", marked(part_way, far_nonce));
         },
         true},
    };
    for (const Case &c : cases) {
        for (const char *op : {"-t", "-rS"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + op);
            TempDir dir;
            write_file(dir / "lib.a", part_way);
            write_file(dir / "b.o", "new b\n");
            uint64_t nonce = 0;
            std::string journal = journal_bytes(dir / "lib.a", d.contents(), &nonce);
            overwrite(dir / "lib.a", marked(part_way, nonce));
            c.plant(dir.path(), journal);
            const std::string torn = read_file(dir / "lib.a");
            std::vector<std::string> files = list_dir(dir.path());
            // Nothing may wait on the planted file: a bound on the whole run.
            std::vector<std::string> argv = {"/usr/bin/timeout", "10", TEST_AR, op, "lib.a", "b.o"};
            RunOptions o;
            o.cwd = dir.path();
            RunResult r = run(argv, o);
            EXPECT_EQ(r.status, 1) << describe(argv, r);
            EXPECT_EQ(r.err, c.damaged ? "ar: " + real_dir(dir.path()) +
                                             "/lib.a-journal: the journal of lib.a is damaged, "
                                             "left alone\n"
                                       : left_alone(dir.path()));
            EXPECT_TRUE(read_file(dir / "lib.a") == torn) << "the archive was written";
            EXPECT_EQ(list_dir(dir.path()), files);
        }
    }
}

// The name a journal of another change is kept under: its nonce in hex.
std::string aside_name(const std::string &dir, uint64_t nonce)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(nonce));
    return real_dir(dir) + "/lib.a-journal." + hex;
}

// A trusted journal that does not belong to the archive's mark is never
// applied, and never removed: it may be the only copy of its own archive's
// old bytes. It stays where it is, and a change that needs the name keeps
// it under its nonce's name and says so.
TEST(JournalRecovery, JournalsOfAnotherFileOrChangeStayAndAreNeverApplied)
{
    Deletion d;
    struct Case {
        const char *what;
        bool other_nonce;  // the archive carries a mark with another nonce
    };
    const std::vector<Case> cases = {
        {"the journal of another file", false},
        {"a journal of another change of this archive", true},
    };
    const std::vector<std::vector<std::string>> ops = {
        {"-t", "lib.a"}, {"-qS", "lib.a", "p.o"}, {"-dS", "lib.a", "b.o"}};
    for (const Case &c : cases) {
        for (const std::vector<std::string> &op : ops) {
            SCOPED_TRACE(std::string(c.what) + ", " + op[0]);
            TempDir dir;
            write_file(dir / "lib.a", d.old_archive);
            write_file(dir / "other.a", d.old_archive);
            write_file(dir / "p.o", "probe\n");
            uint64_t nonce = 0;
            std::string journal =
                journal_bytes(dir / (c.other_nonce ? "lib.a" : "other.a"), d.contents(), &nonce);
            write_file(dir / "lib.a-journal", journal, 0600);
            const std::string archive = c.other_nonce ? marked(d.old_archive, nonce ^ 1)
                                                      : d.old_archive;
            overwrite(dir / "lib.a", archive);
            RunResult r = ar_in(dir.path(), op);
            std::string now = read_file(dir / "lib.a");
            if (c.other_nonce) {
                // Its mark's own journal is not there.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ar: lib.a: an unfinished change; its journal is not beside "
                                 "this name\n");
                EXPECT_TRUE(now == archive);
                EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            if (op[0] == "-t") {
                EXPECT_EQ(r.out, "a.o\nb.o\nc.o\n");
                EXPECT_TRUE(now == d.old_archive);
            } else if (op[0] == "-qS") {
                EXPECT_TRUE(now.compare(0, d.old_archive.size(), d.old_archive) == 0 &&
                            now.size() > d.old_archive.size());
            } else {
                EXPECT_TRUE(now == archive_bytes({A, C}));
            }
            if (op[0] == "-dS") {
                // The deletion needed the name for its own journal.
                const std::string aside = aside_name(dir.path(), nonce);
                EXPECT_EQ(r.err, "ar: " + real_dir(dir.path()) +
                                     "/lib.a-journal: a journal of another change, kept as " +
                                     aside + "\n");
                EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
                EXPECT_TRUE(read_file(aside) == journal);
            } else {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
            }
        }
    }
}

// A killed rewrite leaves a journal; then the archive is replaced by
// another tool: removed and made anew (ext4 gives the new file the freed
// inode number at once, with another generation), or copied over in
// place. The copy is what the next run finds and is never overwritten.
// The journal of the copy's own file, which now carries no mark, is spent
// and goes; the journal of the file that was removed is the only copy of
// its old bytes and stays.
TEST(JournalRecovery, AnArchiveReplacedByAnotherToolIsNotOverwritten)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string backup = archive_bytes({{"x.o", "the backup's x\n"}, {"y.o", "and y\n"}});
    for (const char *how : {"rm and cp", "cp over it"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        write_file(dir / "lib.a", archive_bytes({A, B, C}));
        write_file(dir / "backup.a", backup);
        RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        ASSERT_TRUE(file_exists(dir / "lib.a-journal"));
        const std::string journal = read_file(dir / "lib.a-journal");
        bool removed = std::string(how) == "rm and cp";
        std::string cmd = removed ? "rm lib.a && cp backup.a lib.a" : "cp backup.a lib.a";
        ASSERT_EQ(system(("cd '" + dir.path() + "' && " + cmd).c_str()), 0);
        RunResult t = ar_in(dir.path(), {"-t", "lib.a"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "x.o\ny.o\n");
        EXPECT_TRUE(read_file(dir / "lib.a") == backup) << "the copy was overwritten";
        if (removed)
            EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
        else
            EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
    }
}

// What a stopped change of lib.a (-d of a.o, killed as it cuts the archive
// to its new length) leaves, taken elsewhere as users do: both files given
// new inodes (a copy that keeps everything, a restore from a tar archive),
// the archive moved away from its journal and back, one bit of its mark
// changed and changed back. Wherever the mark and its journal meet again,
// the old archive comes back; until then no run removes the journal.
TEST(JournalRecovery, AJournalBelongsToItsChangeWhereverBothGo)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string old_archive = archive_bytes({A, B, C});
    const std::string unfinished =
        "ar: lib.a: an unfinished change; its journal is not beside this name\n";
    struct Case {
        const char *what;
        const char *away;  // shell commands in the test's directory; lib.a is then in there/
        const char *away_err;  // what -t and -r say meanwhile ("" when they run in there/ at once)
        const char *back;  // shell commands that bring the mark and its journal together again
        bool flip = false;  // one bit of the mark changed meanwhile
    };
    auto flip_mark_bit = [](const std::string &path) {
        std::string bytes = read_file(path);
        bytes[4] = static_cast<char>(bytes[4] ^ 1);
        overwrite(path, bytes);
    };
    const std::vector<Case> cases = {
        {"copied with cp -a", "mkdir there && cp -a lib.a lib.a-journal there/ && rm lib.a*", "",
         ""},
        {"restored from tar",
         "mkdir there && tar cf t.tar lib.a lib.a-journal && rm lib.a* && "
         "tar xf t.tar -C there && rm t.tar",
         "", ""},
        {"moved away from its journal and back", "mkdir there && mv lib.a there/",
         "no archive", "mv there/lib.a . && rmdir there && mkdir there && mv lib.a* there/"},
        {"one bit of the mark changed", "mkdir there && mv lib.a* there/", "unfinished", "",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "lib.a", old_archive);
        write_file(dir / "m.o", "m\n");
        RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        ASSERT_EQ(system(("cd '" + dir.path() + "' && " + c.away).c_str()), 0);
        if (c.flip)
            flip_mark_bit(dir / "there/lib.a");
        const std::string journal = read_file(file_exists(dir / "there/lib.a-journal")
                                                  ? dir / "there/lib.a-journal"
                                                  : dir / "lib.a-journal");
        ASSERT_FALSE(journal.empty());
        if (std::string(c.away_err) == "no archive") {
            // A run through the name where no archive is now leaves the
            // journal for the archive that went.
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{"-t", "lib.a"}, {"-dS", "lib.a", "b.o"}}) {
                RunResult r = ar_in(dir.path(), args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ar: lib.a: No such file or directory\n");
                EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
            }
        } else if (std::string(c.away_err) == "unfinished") {
            const std::string marked_now = read_file(dir / "there/lib.a");
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{"-t", "lib.a"}, {"-rS", "lib.a", "../m.o"}}) {
                RunResult r = ar_in(dir / "there", args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, unfinished);
                EXPECT_TRUE(read_file(dir / "there/lib.a") == marked_now);
                EXPECT_TRUE(read_file(dir / "there/lib.a-journal") == journal);
            }
        }
        if (c.back[0] != '\0') {
            ASSERT_EQ(system(("cd '" + dir.path() + "' && " + c.back).c_str()), 0);
        }
        if (c.flip)
            flip_mark_bit(dir / "there/lib.a");
        RunResult t = ar_in(dir / "there", {"-t", "lib.a"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
        EXPECT_TRUE(read_file(dir / "there/lib.a") == old_archive) << "not the old archive";
        EXPECT_EQ(list_dir(dir / "there"), std::vector<std::string>{"lib.a"});
    }
}

// A file that merely begins like an append's mark ("!+" and a length
// within the file) is no archive that ar marked unless whole members end
// exactly at that length: every operation refuses it with the format error
// and leaves it byte for byte as it was.
TEST(StoppedChanges, AFileThatOnlyLooksMarkedIsNeverChanged)
{
    auto le = [](uint64_t v) {
        std::string out(6, '\0');
        for (int i = 0; i < 6; ++i, v >>= 8)
            out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
        return out;
    };
    std::string tail(158, '\0');
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = static_cast<char>(i * 37 + 11);
    const std::vector<std::pair<const char *, std::string>> files = {
        {"a length within the data", "!+" + le(16) + tail},
        {"the length of the magic", "!+" + le(8) + tail},
        {"the whole file's length", "!+" + le(166) + tail},
        {"a member's header up to the length, then data",
         "!+" + le(68) + archive_bytes({{"x.o", "1234"}}).substr(8, 60) + tail},
    };
    const std::vector<std::vector<std::string>> ops = {
        {"-t", "data.bin"},         {"-tv", "data.bin"},        {"-p", "data.bin"},
        {"-x", "data.bin"},         {"-qS", "data.bin", "x.o"}, {"-rS", "data.bin", "x.o"},
        {"-dS", "data.bin", "x.o"}, {"-mS", "data.bin", "x.o"}, {"-s", "data.bin"},
    };
    for (const auto &[what, bytes] : files) {
        for (const std::vector<std::string> &op : ops) {
            SCOPED_TRACE(std::string(what) + ", " + op[0]);
            TempDir dir;
            write_file(dir / "data.bin", bytes);
            write_file(dir / "x.o", "x\n");
            if (op[0] == "-s")
                install_standin(dir.path(), ranlib_relative_path());
            std::vector<std::string> before = list_dir(dir.path());
            RunResult r = ar_in(dir.path(), op);
            if (op[0] == "-s") {
                // What the file holds is ranlib's business: it gets it as it is.
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ar: data.bin: Invalid argument\n");
                EXPECT_EQ(r.out, "");
            }
            EXPECT_TRUE(read_file(dir / "data.bin") == bytes) << "the file was changed";
            std::vector<std::string> after = list_dir(dir.path());
            after.erase(std::remove(after.begin(), after.end(), "ranlib.log"), after.end());
            EXPECT_EQ(after, before);
        }
    }
}

// A change for which no journal could be made (its directory cannot be
// written) and that was killed part-way leaves its own mark: every run
// then says what happened, and changes nothing.
TEST(StoppedChanges, AChangeWithoutAJournalKilledPartWaySaysSo)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir tmp;
    std::string dir = tmp / "ro";
    make_dirs(dir);
    write_file(dir + "/lib.a", archive_bytes({A, B, C}));
    write_file(tmp / "m.o", "m\n");
    if (!set_unwritable(dir, true))
        GTEST_SKIP() << "cannot make a directory unwritable here";
    RunResult k = killed_at(dir, TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_TRUE(set_unwritable(dir, false));
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    const std::string torn = read_file(dir + "/lib.a");
    ASSERT_EQ(torn.compare(0, 2, "!-"), 0) << hex(torn.substr(0, 16));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t", "lib.a"}, {"-rS", "lib.a", "../m.o"}, {"-x", "lib.a"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = ar_in(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ar: lib.a: a change without a journal stopped part-way; the archive "
                         "may be damaged\n");
        EXPECT_TRUE(read_file(dir + "/lib.a") == torn);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"lib.a"});
    }
}

// An append whose sync fails is undone like any other failure of the
// change: the archive is its old self, so that a build that retries the
// step does not get the members twice.
TEST(StoppedChanges, AnAppendWhoseSyncFailsLeavesTheOldArchive)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string old_archive = archive_bytes({A, B});
    // The syncs of an append: its mark, its members, the magic back.
    for (const char *err_name : {"EIO", "ENOSPC"}) {
        for (int when = 1; when <= 3; ++when) {
            for (const char *op : {"-qS", "-rS"}) {
                SCOPED_TRACE(std::string(op) + ", fdatasync #" + std::to_string(when) + " " +
                             err_name);
                TempDir dir;
                write_file(dir / "lib.a", old_archive);
                write_file(dir / "x.o", std::string(9000, 'x'));
                write_file(dir / "y.o", "y\n");
                std::vector<std::string> argv = {
                    "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                    "-e",
                    std::string("inject=fdatasync:error=") + err_name +
                        ":when=" + std::to_string(when),
                    TEST_AR, op, "lib.a", "x.o", "y.o"};
                RunOptions o;
                o.cwd = dir.path();
                RunResult r = run(argv, o);
                EXPECT_EQ(r.status, 1) << describe(argv, r);
                EXPECT_EQ(r.err, std::string("ar: lib.a: ") +
                                     strerror(strcmp(err_name, "EIO") == 0 ? EIO : ENOSPC) +
                                     "\n");
                EXPECT_TRUE(read_file(dir / "lib.a") == old_archive)
                    << hex(read_file(dir / "lib.a").substr(0, 64));
                EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"lib.a", "x.o", "y.o"}));
            }
        }
    }
}

// A journal whose header checks but whose stretch count would take more
// memory than any change needs (on a 32-bit host its table's size would
// wrap) is named damaged, and nothing is read through it.
TEST(StoppedChanges, AJournalWithAHugeStretchCountIsDamaged)
{
    Deletion d;
    TempDir dir;
    write_file(dir / "lib.a", d.old_archive);
    uint64_t nonce = 0;
    JournalContents contents = d.contents();
    std::string journal = journal_bytes(dir / "lib.a", contents, &nonce);
    // The count, the table's checksum over what a reader would read (zeros)
    // and the nonce, all consistent.
    const int64_t count = int64_t{1} << 29;
    memcpy(&journal[88], &count, 8);
    FileIdentity id = identity_at(dir / "lib.a");
    uint64_t table_sum = 0, data_sum = 0;
    memcpy(&table_sum, &journal[96], 8);
    memcpy(&data_sum, &journal[104], 8);
    nonce = journal_nonce(&id, contents.old_length, contents.new_length, table_sum, data_sum, 3, 0);
    memcpy(&journal[64], &nonce, 8);
    uint64_t header = checksum_of(journal.data(), 152);
    memcpy(&journal[152], &header, 8);
    write_file(dir / "lib.a-journal", journal, 0600);
    // Sparse, and long enough for every stretch the count claims.
    ASSERT_EQ(truncate((dir / "lib.a-journal").c_str(), 4096 + 24 * count + 4096), 0);
    const std::string archive = marked(d.old_archive, nonce);
    overwrite(dir / "lib.a", archive);
    for (const char *op : {"-t", "-dS"}) {
        SCOPED_TRACE(op);
        RunResult r = ar_in(dir.path(), {op, "lib.a", "b.o"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "ar: " + real_dir(dir.path()) +
                             "/lib.a-journal: the journal of lib.a is damaged, left alone\n");
        EXPECT_TRUE(read_file(dir / "lib.a") == archive);
    }
}

// An archive with two names: a rewrite through one is killed part-way.
// Through the other name no run reads or commits over the torn archive;
// through the first the journal puts the old archive back, and then both
// names serve it.
TEST(JournalRecovery, ASecondNameSeesTheUnfinishedChange)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    make_dirs(dir / "one");
    make_dirs(dir / "two");
    const std::string old_archive = archive_bytes({A, B, C});
    write_file(dir / "one/lib.a", old_archive);
    ASSERT_EQ(link((dir / "one/lib.a").c_str(), (dir / "two/lib2.a").c_str()), 0);
    write_file(dir / "two/m4.o", "m4\n");
    RunResult k = killed_at(dir / "one", TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    const std::string torn = read_file(dir / "one/lib.a");
    const std::string unfinished =
        "ar: lib2.a: an unfinished change; its journal is not beside this name\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t", "lib2.a"}, {"-rS", "lib2.a", "m4.o"}, {"-p", "lib2.a"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = ar_in(dir / "two", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, unfinished);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(dir / "two/lib2.a") == torn) << "the torn archive was written";
    }
    RunResult back = ar_in(dir / "one", {"-t", "lib.a"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "a.o\nb.o\nc.o\n");
    RunResult r = ar_in(dir / "two", {"-rS", "lib2.a", "m4.o"});
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult t = ar_in(dir / "one", {"-t", "lib.a"});
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\nm4.o\n");
    EXPECT_EQ(list_dir(dir / "one"), std::vector<std::string>{"lib.a"});
}

// -s alone hands ranlib the archive only once a stopped change is undone.
TEST(JournalRecovery, RanlibAloneGetsTheOldArchiveBack)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    const std::string old_archive = archive_bytes({A, B, C});
    write_file(dir / "lib.a", old_archive);
    install_standin(dir.path(), ranlib_relative_path());
    RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    ASSERT_TRUE(file_exists(dir / "lib.a-journal"));
    RunResult s = ar_in(dir.path(), {"-s", "lib.a"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(read_file(dir / "lib.a") == old_archive) << "not the old archive";
    EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
}

// Who may have written a journal: root, the archive's owner, the user who
// runs. A journal of another user is left alone in a shared directory; one
// that root or a group member wrote while changing a user's archive is put
// right by the next run of its writer (and root's by the owner's).
TEST(JournalRecovery, JournalsOfTheirWritersAreAppliedAndPlantedOnesLeftAlone)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to run as other users";
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const int OWNER = 4242, MEMBER = 4343, OTHER = 4444, GROUP = 4242;
    const std::string old_archive = archive_bytes({A, B, C});
    struct Case {
        const char *what;
        int writer;      // who is killed part-way (0: root)
        int next;        // who runs next
        bool applied;
    };
    const std::vector<Case> cases = {
        {"root's journal, then the owner", 0, OWNER, true},
        {"a group member's journal, then the member", MEMBER, MEMBER, true},
        {"a group member's journal, then the owner", MEMBER, OWNER, false},
        {"the owner's journal, then another user", OWNER, OTHER, false},
        {"the owner's journal, then root", OWNER, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // A shared directory, as /tmp is: sticky and writable for all.
        std::string dir = tmp / "shared";
        make_dirs(dir);
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        write_file(dir + "/lib.a", old_archive);
        ASSERT_EQ(chown((dir + "/lib.a").c_str(), OWNER, GROUP), 0);
        ASSERT_EQ(chmod((dir + "/lib.a").c_str(), 0664), 0);
        RunOptions as_writer;
        if (c.writer != 0) {
            as_writer.uid = c.writer;
            as_writer.gid = GROUP;
        }
        RunResult k = killed_at(dir, TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"}, as_writer);
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        const std::string torn = read_file(dir + "/lib.a");
        RunOptions as_next;
        if (c.next != 0) {
            as_next.uid = c.next;
            as_next.gid = c.next == OTHER ? OTHER : GROUP;
        }
        RunResult t = ar_in(dir, {"-t", "lib.a"}, as_next);
        if (c.applied) {
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
            EXPECT_TRUE(read_file(dir + "/lib.a") == old_archive);
            EXPECT_FALSE(file_exists(dir + "/lib.a-journal"));
        } else {
            // Not theirs to read: a journal is readable for its owner alone.
            EXPECT_EQ(t.status, 1);
            EXPECT_EQ(t.err, "ar: " + real_dir(dir) + "/lib.a-journal: Permission denied\n");
            EXPECT_TRUE(read_file(dir + "/lib.a") == torn);
            EXPECT_TRUE(file_exists(dir + "/lib.a-journal"));
        }
    }

    // In a shared directory another user links a world-writable file of
    // the owner's under the journal's name and writes a well-formed journal
    // with the archive's identity into it: two links, never applied.
    Deletion d;
    TempDir tmp;
    std::string dir = tmp / "shared";
    make_dirs(dir);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    write_file(dir + "/lib.a", d.old_archive);
    write_file(dir + "/notes", "");
    for (const char *f : {"/lib.a", "/notes"})
        ASSERT_EQ(chown((dir + f).c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(chmod((dir + "/notes").c_str(), 0666), 0);
    uint64_t nonce = 0;
    std::string planted = journal_bytes(dir + "/lib.a", d.contents(), &nonce);
    RunOptions other;
    other.uid = OTHER;
    other.gid = OTHER;
    other.cwd = dir;
    RunResult ln = run({"/bin/ln", "notes", "lib.a-journal"}, other);
    ASSERT_EQ(ln.status, 0) << ln.err;
    {
        RunOptions writes = other;
        RunResult w = run({"/bin/sh", "-c", "cat > notes"}, writes);
        ASSERT_EQ(w.status, 0) << w.err;
    }
    overwrite(dir + "/notes", planted);
    RunOptions owner;
    owner.uid = OWNER;
    owner.gid = OWNER;
    RunResult t = ar_in(dir, {"-t", "lib.a"}, owner);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, left_alone(dir));
    EXPECT_TRUE(read_file(dir + "/lib.a") == d.old_archive);
}

// Root's change of a user's archive is killed, then the archive is given
// to another user: its journal (the first owner's) is refused by every
// run, root's too, with a message that says whose it is and how to accept
// it; once it is given to the archive's owner, it puts the archive back.
TEST(JournalRecovery, AJournalOfAnotherOwnerSaysWhoseItIs)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to give files to other users";
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const int FIRST = 4242, SECOND = 4343;
    const std::string old_archive = archive_bytes({A, B, C});
    TempDir dir;
    write_file(dir / "lib.a", old_archive);
    ASSERT_EQ(chown((dir / "lib.a").c_str(), FIRST, FIRST), 0);
    RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    ASSERT_EQ(chown((dir / "lib.a").c_str(), SECOND, SECOND), 0);
    const std::string torn = read_file(dir / "lib.a");
    const std::string journal = read_file(dir / "lib.a-journal");
    RunResult t = ar_in(dir.path(), {"-t", "lib.a"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "ar: " + real_dir(dir.path()) +
                         "/lib.a-journal: the journal of lib.a belongs to user 4242, not to the "
                         "archive's owner (user 4343), left alone; chown it to 4343 to apply it\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == torn);
    EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
    ASSERT_EQ(chown((dir / "lib.a-journal").c_str(), SECOND, SECOND), 0);
    RunResult back = ar_in(dir.path(), {"-t", "lib.a"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == old_archive);
    EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
}

// SIGKILL at every call of a writing run that changes a file; then a listing
// and a quick append. The listing shows the old archive or the new one; the
// append succeeds onto it; every member is whole; nothing is left beside the
// archive or among the spool files.
TEST(KillSweep, NextRunFindsTheOldArchiveOrTheNew)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const Member D{"d.o", std::string(4096 * 3 + 1, 'd')};
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool exists;
    };
    const std::vector<Case> cases = {
        {"replace the middle member by a larger one", {"-rS", "lib.a", "b.o"}, true},
        {"replace the first member by a smaller one", {"-rS", "lib.a", "a.o"}, true},
        {"replace at a position", {"-rbS", "a.o", "lib.a", "d.o"}, true},
        {"delete the first member", {"-dS", "lib.a", "a.o"}, true},
        {"move the first member to the end", {"-mS", "lib.a", "a.o"}, true},
        {"move with a position", {"-maS", "c.o", "lib.a", "a.o"}, true},
        {"quick append", {"-qS", "lib.a", "d.o", "b.o"}, true},
        {"add a member at the end", {"-rS", "lib.a", "d.o"}, true},
        {"create with quick append", {"-qcS", "lib.a", "d.o", "b.o"}, false},
        {"create with replace", {"-rcS", "lib.a", "d.o", "b.o"}, false},
    };
#if defined(__i386__)
    const std::vector<std::string> calls = {"pwrite64", "write", "copy_file_range", "ftruncate64",
                                            "fallocate", "fdatasync", "fsync", "unlink",
                                            "linkat"};
#else
    const std::vector<std::string> calls = {"pwrite64", "write", "copy_file_range", "ftruncate",
                                            "fallocate", "fdatasync", "fsync", "unlink",
                                            "linkat"};
#endif
    const std::string old_archive = archive_bytes({A, B, C});
    int killed_runs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The new archive: the same run, not stopped.
        std::string new_archive;
        {
            TempDir dir;
            if (c.exists)
                write_file(dir / "lib.a", old_archive);
            write_file(dir / "a.o", SMALLER_A);
            write_file(dir / "b.o", std::string(9001, 'B'));
            write_file(dir / "d.o", D.data);
            for (const char *f : {"a.o", "b.o", "d.o"})
                set_mtime(dir / f, 1700000500);
            RunResult r = ar_in(dir.path(), c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            new_archive = read_file(dir / "lib.a");
        }
        for (const std::string &call : calls) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                TempDir dir;
                make_dirs(dir / "spool");
                if (c.exists)
                    write_file(dir / "lib.a", old_archive);
                write_file(dir / "a.o", SMALLER_A);
                write_file(dir / "b.o", std::string(9001, 'B'));
                write_file(dir / "d.o", D.data);
                write_file(dir / "probe.o", "probe\n");
                for (const char *f : {"a.o", "b.o", "d.o"})
                    set_mtime(dir / f, 1700000500);
                set_mtime(dir / "probe.o", 1700000600);
                std::vector<std::string> argv = stopped_at(call, "SIGKILL", n, c.args, dir / "log");
                RunOptions o;
                o.cwd = dir.path();
                o.env = {"TMPDIR=" + (dir / "spool")};
                RunResult r = run(argv, o);
                bool was_killed = r.signal == SIGKILL || r.status == 128 + SIGKILL;
                if (!was_killed) {
                    EXPECT_EQ(r.status, 0) << describe(argv, r);
                    break;
                }
                ++killed_runs;
                RunResult t = ar_in(dir.path(), {"-t", "lib.a"});
                std::string now = file_exists(dir / "lib.a") ? read_file(dir / "lib.a") : "";
                bool old_state = c.exists ? now == old_archive : !file_exists(dir / "lib.a");
                bool new_state = now == new_archive;
                EXPECT_TRUE(old_state || new_state)
                    << "after the kill and a listing the archive is " << now.size()
                    << " bytes:\n" << t.err;
                if (c.exists || new_state) {
                    EXPECT_EQ(t.status, 0) << t.err;
                }
                RunResult q = ar_in(dir.path(), {"-qS", "lib.a", "probe.o"});
                EXPECT_EQ(q.status, 0) << q.err;
                std::string after = read_file(dir / "lib.a");
                std::string base = old_state ? (c.exists ? old_archive : std::string(MAGIC))
                                             : new_archive;
                EXPECT_EQ(after.substr(0, base.size()), base);
                RunResult t2 = ar_in(dir.path(), {"-t", "lib.a"});
                EXPECT_EQ(t2.status, 0);
                EXPECT_EQ(t2.out.substr(t2.out.size() >= 8 ? t2.out.size() - 8 : 0), "probe.o\n");
                std::vector<std::string> files = list_dir(dir.path());
                EXPECT_EQ(files, (std::vector<std::string>{"a.o", "b.o", "d.o", "lib.a", "log",
                                                           "probe.o", "spool"}));
                // Spool files never have a name: a kill anywhere leaves none.
                EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                ASSERT_LT(n, 200) << "the sweep does not end";
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(killed_runs, 50) << "the sweep killed too few runs";
}

namespace {

// The files of a directory by name, for snapshots of a run's state.
using Files = std::map<std::string, std::string>;

Files snapshot(const std::string &dir, const std::vector<std::string> &skip)
{
    Files out;
    for (const std::string &name : list_dir(dir)) {
        if (std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[name] = read_file(dir + "/" + name);
    }
    return out;
}

// Writes a state into dir in place: a file that stays keeps its inode,
// so the archive is still the file its journal names.
void restore(const std::string &dir, const Files &state, const std::vector<std::string> &keep)
{
    for (const std::string &name : list_dir(dir)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        if (state.count(name) == 0)
            unlink((dir + "/" + name).c_str());
    }
    for (const auto &f : state) {
        int fd = open((dir + "/" + f.first).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << f.first;
        ASSERT_EQ(write(fd, f.second.data(), f.second.size()),
                  static_cast<ssize_t>(f.second.size()));
        close(fd);
    }
}

constexpr size_t BLOCK = 4096;

// A state a crash between two syncs may leave, given the files as the
// earlier sync left them (base) and as the next one found them (next):
// every file that exists in either, with the blocks in which they differ
// taken from next where pick says so, and its length from either; a file
// removed meanwhile is there as it was, or not at all, and so is one named
// meanwhile (linked, whose data was synced before it got its name).
Files crash_state(const Files &base, const Files &next, const std::vector<bool> &pick,
                  bool new_lengths, const std::set<std::string> &linked)
{
    Files out;
    size_t bit = 0;
    std::set<std::string> names;
    for (const auto &f : base)
        names.insert(f.first);
    for (const auto &f : next)
        names.insert(f.first);
    for (const std::string &name : names) {
        bool in_base = base.count(name) != 0, in_next = next.count(name) != 0;
        const std::string b = in_base ? base.at(name) : "";
        const std::string n = in_next ? next.at(name) : "";
        bool exists = in_base && in_next ? true : pick[bit++ % pick.size()];
        if (!exists)
            continue;
        if (!in_next) {
            // Removed meanwhile: its name may still be there, its bytes are.
            out[name] = b;
            continue;
        }
        if (!in_base && linked.count(name) != 0) {
            // Named meanwhile, its data synced before: whole, if there.
            out[name] = n;
            continue;
        }
        size_t len = new_lengths ? (in_next ? n.size() : b.size()) : (in_base ? b.size() : n.size());
        std::string s = b;
        s.resize(std::max(b.size(), n.size()), '\0');
        for (size_t at = 0; at < s.size(); at += BLOCK) {
            std::string nb = at < n.size() ? n.substr(at, BLOCK) : "";
            std::string bb = at < b.size() ? b.substr(at, BLOCK) : "";
            if (nb == bb)
                continue;
            if (pick[bit++ % pick.size()]) {
                nb.resize(std::min(BLOCK, s.size() - at), '\0');
                s.replace(at, nb.size(), nb);
            }
        }
        s.resize(len, '\0');
        out[name] = s;
    }
    return out;
}

}  // namespace

// Power loss, modelled without a machine to pull the plug on: every sync a
// writing run makes is found, the files are taken as each sync found them,
// and from each pair of neighbours the states a crash may leave are built:
// what the earlier sync made durable, plus any subset of the 4 KiB blocks
// written after it (none, all, each prefix, and random subsets), with old
// or new lengths, and files made or removed meanwhile there or not. This is
// stricter than any one file system. From every state, the next runs (a
// listing, then a quick append) find the old archive or the new one.
struct CrashCase : Labelled {
    std::vector<std::string> args;
    bool exists;
};

class CrashStates : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashStates, EveryStateRecovers)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const Member D{"d.o", std::string(4096 * 3 + 1, 'd')};
    const Member E{"e.o", std::string(20000, 'e')};
    const std::string old_archive = archive_bytes({A, E, B, C});
    const std::vector<std::string> inputs = {"a.o", "b.o", "d.o", "probe.o", "spool", "log"};
    int states = 0, marked_states = 0;
    const CrashCase &c = GetParam();
    {
        TempDir dir;
        make_dirs(dir / "spool");
        write_file(dir / "a.o", SMALLER_A);
        write_file(dir / "b.o", std::string(9001, 'B'));
        write_file(dir / "d.o", D.data);
        write_file(dir / "probe.o", "probe\n");
        for (const char *f : {"a.o", "b.o", "d.o", "probe.o"})
            set_mtime(dir / f, 1700000500);
        Files initial;
        if (c.exists)
            initial["lib.a"] = old_archive;
        RunOptions o;
        o.cwd = dir.path();
        o.env = {"TMPDIR=" + (dir / "spool")};
        std::vector<std::string> argv = {TEST_AR};
        argv.insert(argv.end(), c.args.begin(), c.args.end());

        // The syncs of the run, in order.
        restore(dir.path(), initial, inputs);
        std::vector<std::string> traced = {"/usr/bin/strace", "-qq", "-o", dir / "log", "-e",
                                           "trace=fdatasync,fsync,linkat"};
        traced.insert(traced.end(), argv.begin(), argv.end());
        RunResult whole = run(traced, o);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const Files final_state = snapshot(dir.path(), inputs);
        // The journal, and a new archive, get their names only after their
        // data is synced: in a crash they are there whole or not at all.
        std::vector<std::string> syncs;
        for (const std::string &line : split_lines(read_file(dir / "log"))) {
            if (line.compare(0, 10, "fdatasync(") == 0 || line.compare(0, 6, "fsync(") == 0)
                syncs.push_back(line.substr(0, line.find('(')));
            if (line.compare(0, 7, "linkat(") == 0) {
                EXPECT_TRUE(!syncs.empty() && syncs.back() == "fdatasync")
                    << "named before its data was synced: " << line;
            }
        }
        const std::set<std::string> linked =
            c.exists ? std::set<std::string>{"lib.a-journal"}
                     : std::set<std::string>{"lib.a-journal", "lib.a"};
        ASSERT_GE(syncs.size(), 2u) << "the run makes too few syncs to be durable";

        // The files as each sync found them: the run killed there.
        std::vector<Files> at_sync = {initial};
        std::map<std::string, int> seen;
        for (const std::string &call : syncs) {
            int n = ++seen[call];
            restore(dir.path(), initial, inputs);
            run(stopped_at(call, "SIGKILL", n, c.args, dir / "log"), o);
            at_sync.push_back(snapshot(dir.path(), inputs));
        }
        at_sync.push_back(final_state);
        const std::string new_archive = final_state.at("lib.a");

        unsigned rng = 12345;
        for (size_t k = 0; k + 1 < at_sync.size(); ++k) {
            std::vector<std::vector<bool>> picks = {{false}, {true}};
            for (int p = 1; p < 8; ++p) {
                std::vector<bool> prefix(64, false);
                for (int i = 0; i < p * 8 && i < 64; ++i)
                    prefix[static_cast<size_t>(i)] = true;
                picks.push_back(prefix);
            }
            for (int r = 0; r < 20; ++r) {
                std::vector<bool> random(97);
                for (size_t i = 0; i < random.size(); ++i) {
                    rng = rng * 1103515245u + 12345u;
                    random[i] = (rng >> 16) & 1;
                }
                picks.push_back(random);
            }
            for (size_t p = 0; p < picks.size(); ++p) {
                for (bool new_lengths : {false, true}) {
                    SCOPED_TRACE("between sync " + std::to_string(k) + " and " +
                                 std::to_string(k + 1) + ", pick " + std::to_string(p) +
                                 (new_lengths ? ", new lengths" : ", old lengths"));
                    Files state = crash_state(at_sync[k], at_sync[k + 1], picks[p], new_lengths,
                                              linked);
                    restore(dir.path(), state, inputs);
                    ++states;
                    // The archive of a state as the crash left it: marked,
                    // while a change in place was under way.
                    if (state.count("lib.a") != 0 && state.at("lib.a").size() >= 2 &&
                        state.at("lib.a")[0] == '!' &&
                        (state.at("lib.a")[1] == '~' || state.at("lib.a")[1] == '+'))
                        ++marked_states;
                    RunResult t = ar_in(dir.path(), {"-t", "lib.a"});
                    bool present = file_exists(dir / "lib.a");
                    std::string now = present ? read_file(dir / "lib.a") : "";
                    bool is_old = c.exists ? now == old_archive : !present;
                    bool is_new = now == new_archive;
                    ASSERT_TRUE(is_old || is_new)
                        << "after a listing the archive is neither old nor new (" << now.size()
                        << " bytes): " << t.err;
                    RunResult q = ar_in(dir.path(), {"-qS", "lib.a", "probe.o"});
                    ASSERT_EQ(q.status, 0) << q.err;
                    std::string base = is_old ? (c.exists ? old_archive : std::string(MAGIC))
                                              : new_archive;
                    std::string after = read_file(dir / "lib.a");
                    ASSERT_TRUE(after.compare(0, base.size(), base) == 0 &&
                                after.size() > base.size())
                        << "the append did not go onto the archive it found";
                    ASSERT_EQ(list_dir(dir.path()),
                              (std::vector<std::string>{"a.o", "b.o", "d.o", "lib.a", "log",
                                                        "probe.o", "spool"}));
                }
            }
        }
    }
    EXPECT_GT(states, 150);
    // A change of an existing archive marks it first: some states hold the
    // mark, and every one of them recovered.
    if (c.exists) {
        EXPECT_GT(marked_states, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WritingOperations, CrashStates,
    ::testing::Values(CrashCase{"DeleteFirstMember", {"-dS", "lib.a", "a.o"}, true},
                      CrashCase{"ReplaceMiddleByLarger", {"-rS", "lib.a", "b.o"}, true},
                      CrashCase{"ReplaceFirstBySmaller", {"-rS", "lib.a", "a.o"}, true},
                      CrashCase{"AddAtTheEnd", {"-rS", "lib.a", "d.o"}, true},
                      CrashCase{"MoveFirstToTheEnd", {"-mS", "lib.a", "a.o"}, true},
                      CrashCase{"QuickAppend", {"-qS", "lib.a", "d.o", "b.o"}, true},
                      CrashCase{"CreateWithQuickAppend", {"-qcS", "lib.a", "d.o"}, false}),
    ByLabel());

// SIGINT at every call of the writing runs that changes a file, the
// commit's syncs and removals among them: the signal takes effect only once
// the archive is whole, the old or the new, and no journal and no mark is
// left behind, so no later run undoes what the interrupted one finished.
TEST(InterruptSweep, ACaughtSignalLeavesNoJournalAndNoMark)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool exists;
        bool quick;  // whole new members may remain
    };
    const std::vector<Case> cases = {
        {"replace the middle member by a larger one", {"-rS", "lib.a", "b.o"}, true, false},
        {"delete the first member", {"-dS", "lib.a", "a.o"}, true, false},
        {"quick append", {"-qS", "lib.a", "d.o", "b.o"}, true, true},
        {"create with replace", {"-rcS", "lib.a", "d.o", "b.o"}, false, true},
    };
    const std::vector<std::string> calls = {"pwrite64", TRUNCATE_CALL, "fdatasync", "fsync",
                                            "unlink",   "linkat",      "fallocate"};
    const Member D{"d.o", std::string(4096 * 3 + 1, 'd')};
    const std::string old_archive = archive_bytes({A, B, C});
    int interrupted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto prepare = [&](const TempDir &dir) {
            make_dirs(dir / "spool");
            if (c.exists)
                write_file(dir / "lib.a", old_archive);
            write_file(dir / "b.o", std::string(9001, 'B'));
            write_file(dir / "d.o", D.data);
            for (const char *f : {"b.o", "d.o"})
                set_mtime(dir / f, 1700000500);
        };
        std::string new_archive;
        {
            TempDir dir;
            prepare(dir);
            RunResult r = ar_in(dir.path(), c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            new_archive = read_file(dir / "lib.a");
        }
        const std::string base = c.exists ? old_archive : std::string(MAGIC);
        for (const std::string &call : calls) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                TempDir dir;
                prepare(dir);
                std::vector<std::string> argv = stopped_at(call, "SIGINT", n, c.args);
                RunOptions o;
                o.cwd = dir.path();
                o.env = {"TMPDIR=" + (dir / "spool")};
                RunResult r = run(argv, o);
                bool by_signal = r.signal == SIGINT || r.status == 128 + SIGINT;
                if (!by_signal) {
                    // No such call left to interrupt.
                    EXPECT_EQ(r.status, 0) << describe(argv, r);
                    break;
                }
                ++interrupted;
                std::vector<std::string> files = list_dir(dir.path());
                bool exists = file_exists(dir / "lib.a");
                std::string now = exists ? read_file(dir / "lib.a") : "";
                EXPECT_EQ(std::count(files.begin(), files.end(), "lib.a-journal"), 0)
                    << "a journal was left";
                EXPECT_TRUE(!exists || now.compare(0, 8, MAGIC) == 0) << "a mark was left";
                bool fine = (exists ? now == base : !c.exists) || now == new_archive ||
                            (c.quick && now.size() > base.size() &&
                             new_archive.compare(0, now.size(), now) == 0);
                EXPECT_TRUE(fine) << "neither old nor new (" << now.size() << " bytes)";
                EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                ASSERT_LT(n, 100) << "the sweep does not end";
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(interrupted, 30) << "the sweep interrupted too few runs";
}

// Whether a run of the test build's ar in dir waits in an open with a
// descriptor of the journal open (what a reader holds while it opens the
// archive again for writing).
bool in_open_with_journal(const std::string &dir)
{
    DIR *proc = opendir("/proc");
    bool found = false;
    char want_cwd[4096];
    if (proc == nullptr || realpath(dir.c_str(), want_cwd) == nullptr)
        return false;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string p = std::string("/proc/") + e->d_name;
        std::string cmd = file_exists(p + "/cmdline") ? read_file(p + "/cmdline") : "";
        char cwd[4096];
        ssize_t n = readlink((p + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (cmd.compare(0, strlen(TEST_AR) + 1, std::string(TEST_AR) + '\0') != 0 || n <= 0)
            continue;
        cwd[n] = '\0';
        if (strcmp(cwd, want_cwd) != 0)
            continue;
        std::string call = file_exists(p + "/syscall") ? read_file(p + "/syscall") : "";
        char link[4096];
        ssize_t m = -1;
        for (int fd = 3; fd < 8 && m < 0; ++fd) {
            m = readlink((p + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
            if (m > 0) {
                link[m] = '\0';
                if (strstr(link, "lib.a-journal") == nullptr)
                    m = -1;
            }
        }
        found = found || (atol(call.c_str()) == SYS_openat && m > 0);
    }
    closedir(proc);
    return found;
}

// A reader that may undo a stopped change does so only through a
// descriptor of its own that is proven to be the file it checked: an
// archive renamed over the name between its look and that open keeps its
// bytes, and the reader reads the old archive through the journal.
TEST(JournalRecovery, AnArchiveRenamedOverTheNameMeanwhileIsNotWritten)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({A, B, C}));
    const std::string other = archive_bytes({{"o.o", "another archive\n"}});
    write_file(dir / "other.a", other);
    RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    // The reader's second open of lib.a, the one for writing, waits two
    // seconds; meanwhile another archive takes the name.
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", dir / "trace", "-P", "lib.a",
                                     "-e", "trace=openat", "-e",
                                     "inject=openat:delay_enter=2000000:when=2", TEST_AR, "-t",
                                     "lib.a"};
    std::string out = dir / "listing";
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RunOptions o;
        o.cwd = dir.path();
        o.stdout_path = out;
        RunResult r = run(argv, o);
        // strace says on standard error how it resolved the path.
        _exit(r.status == 0 && r.err.find("ar: ") == std::string::npos ? 0 : 1);
    }
    // The reader is in its open for writing, the journal open beside it.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        waiting = in_open_with_journal(dir.path());
        if (!waiting)
            usleep(1000);
    }
    ASSERT_TRUE(waiting) << "the reader never reached its open for writing";
    ASSERT_EQ(rename((dir / "other.a").c_str(), (dir / "lib.a").c_str()), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string trace = read_file(dir / "trace");
    // The 32-bit build's open shows O_LARGEFILE among the flags.
    bool delayed = false;
    for (const std::string &line : split_lines(trace))
        delayed = delayed || (line.find("O_RDWR") != std::string::npos &&
                              line.find(") = 5 (DELAYED)") != std::string::npos);
    EXPECT_TRUE(delayed) << "the open for writing did not wait:\n" << trace;
    EXPECT_EQ(read_file(out), "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == other) << "the archive that took the name was written";
}

// Where no journal can be made beside the archive (its directory cannot be
// written), a change goes on with the protection of the running process
// alone, and leaves no journal.
TEST(JournalFallback, UnwritableDirectoryStillChangesTheArchive)
{
    TempDir tmp;
    std::string dir = tmp / "ro";
    make_dirs(dir);
    write_file(dir + "/lib.a", archive_bytes({A, B, C}));
    write_file(tmp / "d.o", "d data\n");
    if (!set_unwritable(dir, true))
        GTEST_SKIP() << "cannot make a directory unwritable here";
    int probe = open((dir + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
    if (probe >= 0) {
        close(probe);
        unlink((dir + "/probe").c_str());
        GTEST_SKIP() << "the directory is still writable";
    }
    RunResult d = ar_in(dir, {"-dS", "lib.a", "a.o"});
    RunResult q = ar_in(dir, {"-qS", "lib.a", "../d.o"});
    std::string now = read_file(dir + "/lib.a");
    std::vector<std::string> files = list_dir(dir);
    ASSERT_TRUE(set_unwritable(dir, false));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(q.status, 0) << q.err;
    struct stat st;
    ASSERT_EQ(stat((tmp / "d.o").c_str(), &st), 0);
    Member dm{"d.o", "d data\n", st.st_mtime};
    dm.uid = st.st_uid & 0xffff;
    dm.gid = st.st_gid & 0xffff;
    dm.mode = st.st_mode & 0xffff;
    EXPECT_TRUE(now == archive_bytes({B, C}) + member_bytes(dm)) << now.size();
    EXPECT_EQ(files, std::vector<std::string>{"lib.a"});
}

// A user whose working directory lies below a directory that user may not
// search cannot have the archive's real path; the journal still goes beside
// the archive, and a run killed part-way is put right by the next one.
TEST(JournalFallback, WorkingBelowADirectoryThatCannotBeSearched)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to run as another user";
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const int USER = 4242;
    TempDir tmp;
    std::string dir = tmp / "closed/work";
    make_dirs(dir);
    ASSERT_EQ(chmod((tmp / "closed").c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), USER, USER), 0);
    const std::string old_archive = archive_bytes({A, B, C});
    write_file(dir + "/lib.a", old_archive);
    ASSERT_EQ(chown((dir + "/lib.a").c_str(), USER, USER), 0);
    RunOptions user;
    user.uid = USER;
    user.gid = USER;
    RunResult k = killed_at(dir, TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"}, user);
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    EXPECT_TRUE(file_exists(dir + "/lib.a-journal"));
    RunResult t = ar_in(dir, {"-t", "lib.a"}, user);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir + "/lib.a") == old_archive);
    EXPECT_FALSE(file_exists(dir + "/lib.a-journal"));
}
