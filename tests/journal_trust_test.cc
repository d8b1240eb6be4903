// Which journals a run trusts and where it looks for them. A journal is
// read only where someone who may write the archive could have written it,
// under the usual name or its nonce's; whatever anyone puts under any
// name stops no run; other users read the old archive through a journal as
// the archive's owner does.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ar/base/fileio.h"
#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/journal_fixture.h"

namespace {

// The name a journal takes where the usual one is taken: its nonce in hex.
std::string nonce_name(const std::string &dir, uint64_t nonce)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(nonce));
    return dir + "/lib.a-journal." + hex;
}

// The archive of a deletion stopped part-way, with its mark, in dir; the
// journal of that deletion into *journal (not written), its nonce into
// *nonce.
std::string torn_deletion(const std::string &dir, const Deletion &d, std::string *journal,
                          uint64_t *nonce)
{
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    write_file(dir + "/lib.a", part_way);
    *journal = journal_bytes(dir + "/lib.a", d.contents(), nonce);
    overwrite(dir + "/lib.a", marked(part_way, *nonce));
    return read_file(dir + "/lib.a");
}

// The header of a journal rebuilt around one stretch, with consistent
// checksums and nonce: a journal whose table describes what it does not
// hold.
std::string with_table(const std::string &dir, std::string j, int64_t offset, int64_t length,
                       int64_t old_length, uint64_t *nonce)
{
    std::string table(24, '\0');
    int64_t at = 4096 * 2;
    memcpy(&table[0], &offset, 8);
    memcpy(&table[8], &length, 8);
    memcpy(&table[16], &at, 8);
    j.replace(4096, 24, table);
    memcpy(&j[72], &old_length, 8);
    uint64_t sum = checksum_of(table.data(), 24);
    memcpy(&j[96], &sum, 8);
    int64_t new_length = 0;
    uint64_t data_sum = 0;
    memcpy(&new_length, &j[80], 8);
    memcpy(&data_sum, &j[104], 8);
    FileIdentity id = identity_at(dir + "/lib.a");
    *nonce = journal_nonce(&id, old_length, new_length, sum, data_sum, 3, 0);
    memcpy(&j[64], nonce, 8);
    uint64_t header = checksum_of(j.data(), 152);
    memcpy(&j[152], &header, 8);
    return j;
}

}  // namespace

// What a run does with each kind of file under the usual name, the
// archive marked by a change whose journal that would be: a file that can
// be no journal (a link, a second link, a directory, a FIFO, one that
// others may write) is never opened as one, and the change's journal is
// missing; a file of a trusted owner that does not check is a damaged
// journal; either way every operation fails, changes nothing and waits on
// nothing. A journal others may read is whole: it is applied.
namespace {

enum class Then { unfinished, damaged, applied };

// What a row puts under the usual name in dir, given the change's journal.
using Plant = std::function<void(const std::string &dir, const std::string &journal)>;

struct PlantCase : Labelled {
    Plant plant;
    Then then;
};

// bytes under the usual name, with mode.
void put_journal(const std::string &dir, const std::string &bytes, int mode = 0600)
{
    write_file(dir + "/lib.a-journal", bytes, mode);
    chmod((dir + "/lib.a-journal").c_str(), static_cast<mode_t>(mode));
}

// The journal with a bad byte at at.
Plant flipped(size_t at)
{
    return [at](const std::string &dir, const std::string &journal) {
        std::string j = journal;
        j[at] = static_cast<char>(j[at] ^ 0x40);
        put_journal(dir, j);
    };
}

// A table rebuilt with its checksums and nonce, the mark carrying it.
Plant table(int64_t offset, int64_t length, int64_t old_length)
{
    return [offset, length, old_length](const std::string &dir, const std::string &journal) {
        uint64_t nonce = 0;
        std::string j = with_table(dir, journal, offset, length, old_length, &nonce);
        put_journal(dir, j);
        std::string archive = read_file(dir + "/lib.a");
        overwrite(dir + "/lib.a", marked(archive, nonce));
    };
}

std::vector<PlantCase> plant_cases()
{
    return {
        {"ASymbolicLinkToTheJournal",
         [](const std::string &dir, const std::string &journal) {
             put_journal(dir, journal);
             ASSERT_EQ(rename((dir + "/lib.a-journal").c_str(), (dir + "/real").c_str()), 0);
             ASSERT_EQ(symlink("real", (dir + "/lib.a-journal").c_str()), 0);
         },
         Then::unfinished},
        {"ASecondLinkToTheJournal",
         [](const std::string &dir, const std::string &journal) {
             put_journal(dir, journal);
             ASSERT_EQ(link((dir + "/lib.a-journal").c_str(), (dir + "/planted").c_str()), 0);
         },
         Then::unfinished},
        {"TheJournalWritableByOthers",
         [](const std::string &dir, const std::string &journal) {
             put_journal(dir, journal, 0666);
         },
         Then::unfinished},
        {"ADirectory",
         [](const std::string &dir, const std::string &) { make_dirs(dir + "/lib.a-journal"); },
         Then::unfinished},
        {"AFifo",
         [](const std::string &dir, const std::string &) {
             ASSERT_EQ(mkfifo((dir + "/lib.a-journal").c_str(), 0600), 0);
         },
         Then::unfinished},
        {"AFileThatIsNoJournal",
         [](const std::string &dir, const std::string &) { put_journal(dir, "not a journal\n"); },
         Then::damaged},
        {"AnEmptyFile", [](const std::string &dir, const std::string &) { put_journal(dir, ""); },
         Then::damaged},
        {"AHeaderOfAnUnknownVersion",
         [](const std::string &dir, const std::string &journal) {
             std::string j = journal;
             j[16] = 9;
             uint64_t header = checksum_of(j.data(), 152);
             memcpy(&j[152], &header, 8);
             put_journal(dir, j);
         },
         Then::damaged},
        {"ABadByteInTheOldLength", flipped(73), Then::damaged},
        {"ABadByteInTheNonce", flipped(64), Then::damaged},
        {"ABadByteInTheHeadersChecksum", flipped(152), Then::damaged},
        {"ABadByteInTheTable", flipped(4096 + 3), Then::damaged},
        {"ABadSavedByte", flipped(8192 + 100), Then::damaged},
        {"AStretchWhoseEndOverflows", table(8, INT64_MAX, 15008), Then::damaged},
        {"AStretchPastTheOldLength", table(8, 15001, 15008), Then::damaged},
        {"AnOldLengthFarPastTheFile", table(8, 100, int64_t{1} << 40), Then::damaged},
        {"AnArchiveShorterThanTheChangeCouldLeaveIt",
         [](const std::string &dir, const std::string &journal) {
             put_journal(dir, journal);
             ASSERT_EQ(truncate((dir + "/lib.a").c_str(), 100), 0);
         },
         Then::damaged},
        {"TheJournalReadableByOthers",
         [](const std::string &dir, const std::string &journal) {
             put_journal(dir, journal, 0644);
         },
         Then::applied},
    };
}

class PlantedJournal : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedJournal, OnlyAWholeTrustedJournalIsApplied)
{
    const PlantCase &c = GetParam();
    Deletion d;
    for (const char *op : {"-t", "-rS"}) {
        SCOPED_TRACE(op);
        TempDir dir;
        write_file(dir / "b.o", "new b\n");
        set_mtime(dir / "b.o", 1700000000);
        std::string journal;
        uint64_t nonce = 0;
        torn_deletion(dir.path(), d, &journal, &nonce);
        c.plant(dir.path(), journal);
        const std::string torn = read_file(dir / "lib.a");
        std::vector<std::string> files = list_dir(dir.path());
        // Nothing may wait on the planted file: a bound on the whole run.
        std::vector<std::string> argv = {"/usr/bin/timeout", "10", TEST_AR, op, "lib.a", "b.o"};
        RunOptions o;
        o.cwd = dir.path();
        RunResult r = run(argv, o);
        if (c.then == Then::applied) {
            EXPECT_EQ(r.status, 0) << describe(argv, r);
            EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
            struct stat st;
            ASSERT_EQ(stat((dir / "b.o").c_str(), &st), 0);
            Member nb{"b.o", "new b\n", 1700000000, st.st_uid & 0xffff, st.st_gid & 0xffff,
                      st.st_mode & 0xffff};
            EXPECT_TRUE(read_file(dir / "lib.a") ==
                        (op == std::string("-t") ? d.old_archive : archive_bytes({A, nb, C})));
            continue;
        }
        EXPECT_EQ(r.status, 1) << describe(argv, r);
        EXPECT_EQ(r.err, c.then == Then::damaged ? damaged_journal(dir.path()) : unfinished());
        EXPECT_TRUE(read_file(dir / "lib.a") == torn) << "the archive was written";
        EXPECT_EQ(list_dir(dir.path()), files);
    }
}

INSTANTIATE_TEST_SUITE_P(JournalTrust, PlantedJournal, ::testing::ValuesIn(plant_cases()),
                         ByLabel());

}  // namespace

// The journal of a change that found the usual name taken is under its
// nonce's name: the next run finds it there, whatever holds the usual
// name, and puts the archive back.
TEST(JournalTrust, AJournalUnderItsNonceNameIsFound)
{
    Deletion d;
    for (const char *usual : {"nothing", "a file that is no journal", "another journal"}) {
        SCOPED_TRACE(usual);
        TempDir dir;
        std::string journal;
        uint64_t nonce = 0;
        torn_deletion(dir.path(), d, &journal, &nonce);
        write_file(nonce_name(dir.path(), nonce), journal, 0600);
        std::string other;
        if (std::string(usual) == "a file that is no journal") {
            other = "notes\n";
        } else if (std::string(usual) == "another journal") {
            write_file(dir / "other.a", d.old_archive);
            uint64_t ignored = 0;
            other = journal_bytes(dir / "other.a", d.contents(), &ignored);
        }
        if (!other.empty())
            write_file(dir / "lib.a-journal", other, 0600);
        RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
        EXPECT_TRUE(read_file(dir / "lib.a") == d.old_archive);
        EXPECT_FALSE(file_exists(nonce_name(dir.path(), nonce)));
        if (!other.empty()) {
            EXPECT_TRUE(read_file(dir / "lib.a-journal") == other) << "the usual name was touched";
        }
    }
}

// A trusted journal that does not belong to the archive's mark is never
// applied and never removed: it may be the only copy of its own archive's
// old bytes. It stays where it is, and a change that finds it there takes
// its nonce's name, silently.
TEST(JournalTrust, JournalsOfAnotherFileOrChangeStayAndAreNeverApplied)
{
    Deletion d;
    const std::vector<std::vector<std::string>> ops = {
        {"-t", "lib.a"}, {"-qS", "lib.a", "p.o"}, {"-dS", "lib.a", "b.o"}};
    for (bool other_change : {false, true}) {
        for (const std::vector<std::string> &op : ops) {
            SCOPED_TRACE(std::string(other_change ? "another change's" : "another file's") +
                         " journal, " + op[0]);
            TempDir dir;
            write_file(dir / "lib.a", d.old_archive);
            write_file(dir / "other.a", d.old_archive);
            write_file(dir / "p.o", "probe\n");
            uint64_t nonce = 0;
            std::string journal =
                journal_bytes(dir / (other_change ? "lib.a" : "other.a"), d.contents(), &nonce);
            write_file(dir / "lib.a-journal", journal, 0600);
            const std::string archive = other_change ? marked(d.old_archive, nonce ^ 1)
                                                     : d.old_archive;
            overwrite(dir / "lib.a", archive);
            RunResult r = ar_at(dir.path(), op).r;
            std::string now = read_file(dir / "lib.a");
            EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal) << "the journal was touched";
            if (other_change) {
                // Its mark's own journal is not there.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, unfinished());
                EXPECT_TRUE(now == archive);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            if (op[0] == "-t") {
                EXPECT_TRUE(now == d.old_archive);
            } else if (op[0] == "-qS") {
                EXPECT_TRUE(now.compare(0, d.old_archive.size(), d.old_archive) == 0 &&
                            now.size() > d.old_archive.size());
            } else {
                EXPECT_TRUE(now == archive_bytes({A, C}));
            }
            EXPECT_EQ(list_dir(dir.path()),
                      (std::vector<std::string>{"lib.a", "lib.a-journal", "other.a", "p.o"}));
        }
    }
}

// Who may have written a journal: someone who may write the archive. In a
// shared directory (sticky, writable for all) the archive is its owner's
// and writable for its group: the journal of a killed change by root, by
// the owner or by a group member (whose journal carries the archive's
// group) is applied by the next run of any of them; a user who may only
// read the archive reads the old archive through the journal, which may be
// read as the archive may, and leaves both as they are.
namespace {

constexpr int OWNER = 4242, MEMBER = 4343, OTHER = 4444, GROUP = 4242;

struct WriterCase : Labelled {
    int writer;  // who is killed part-way (0: root)
    int next;    // who runs next
    bool applied;
};

class JournalWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JournalWriter, JournalsOfThoseWhoMayWriteTheArchiveAreApplied)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to run as other users";
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const WriterCase &c = GetParam();
    const std::string old_archive = archive_bytes({A, B, C});
    auto as = [&](int uid) {
        RunOptions o;
        if (uid != 0) {
            o.uid = uid;
            o.gid = uid == OTHER ? OTHER : GROUP;
        }
        return o;
    };
    TempDir tmp;
    std::string dir = tmp / "shared";
    make_dirs(dir);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    write_file(dir + "/lib.a", old_archive);
    ASSERT_EQ(chown((dir + "/lib.a").c_str(), OWNER, GROUP), 0);
    ASSERT_EQ(chmod((dir + "/lib.a").c_str(), 0664), 0);
    RunResult k = killed_at(dir, TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"}, as(c.writer));
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    ASSERT_TRUE(file_exists(dir + "/lib.a-journal"));
    const std::string torn = read_file(dir + "/lib.a");
    RunResult t = ar_at(dir, {"-t", "lib.a"}, as(c.next)).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
    if (c.applied) {
        EXPECT_TRUE(read_file(dir + "/lib.a") == old_archive);
        // In a sticky directory only the journal's owner (root's journal
        // is given to the archive's) or root removes it; spent, it stays
        // for them.
        int journal_owner = c.writer == 0 ? OWNER : c.writer;
        EXPECT_EQ(file_exists(dir + "/lib.a-journal"), c.next != 0 && c.next != journal_owner);
    } else {
        EXPECT_TRUE(read_file(dir + "/lib.a") == torn);
        EXPECT_TRUE(file_exists(dir + "/lib.a-journal"));
        RunResult p = ar_at(dir, {"-p", "lib.a", "a.o"}, as(c.next)).r;
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(p.out == A.data) << "not the old a.o";
    }
}

INSTANTIATE_TEST_SUITE_P(
    JournalTrust, JournalWriter,
    ::testing::Values(WriterCase{"RootsJournalThenTheOwner", 0, OWNER, true},
                      WriterCase{"TheOwnersJournalThenRoot", OWNER, 0, true},
                      WriterCase{"AGroupMembersJournalThenTheMember", MEMBER, MEMBER, true},
                      WriterCase{"AGroupMembersJournalThenTheOwner", MEMBER, OWNER, true},
                      WriterCase{"TheOwnersJournalThenAGroupMember", OWNER, MEMBER, true},
                      WriterCase{"TheOwnersJournalThenAUserWhoMayOnlyRead", OWNER, OTHER, false},
                      WriterCase{"AGroupMembersJournalThenAUserWhoMayOnlyRead", MEMBER, OTHER,
                                 false}),
    ByLabel());

}  // namespace

// A journal whose owner may not write the archive (the archive was given
// to another owner after root's change of it was killed) is refused by
// every run, root's too, with a message that says whose it is and how to
// accept it; once it is given to the archive's owner, it puts the archive
// back.
TEST(JournalTrust, AJournalOfAnotherOwnerSaysWhoseItIs)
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
    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "ar: " + real_dir(dir.path()) +
                         "/lib.a-journal: the journal of lib.a belongs to user 4242, not to the "
                         "archive's owner (user 4343), left alone; chown it to 4343 to apply it\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == torn);
    EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
    ASSERT_EQ(chown((dir / "lib.a-journal").c_str(), SECOND, SECOND), 0);
    RunResult back = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == old_archive);
    EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
}

// In a shared directory another user puts things under every name a
// journal of the archive can have before the owner's runs: the usual name
// and names of nonces (a file, a file of the owner's linked twice with a
// well-formed journal in it, a directory, a symbolic link, a FIFO, a sparse
// file of a terabyte). Not one of the owner's runs fails, waits or touches
// them, a new archive is made there as well, and every change the owner
// makes leaves nothing of its own behind.
TEST(JournalTrust, WhatOthersPutUnderAJournalsNamesStopsNoRun)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to run as other users";
    const int OWNER = 4242, OTHER = 4444;
    TempDir tmp;
    std::string dir = tmp / "shared";
    make_dirs(dir);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    RunOptions owner, other;
    owner.uid = owner.gid = OWNER;
    other.uid = other.gid = OTHER;
    other.cwd = dir;
    Deletion d;
    write_file(dir + "/lib.a", d.old_archive);
    write_file(dir + "/notes", "");
    for (const char *f : {"/lib.a", "/notes"})
        ASSERT_EQ(chown((dir + f).c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(chmod((dir + "/notes").c_str(), 0666), 0);
    write_file(dir + "/m.o", "m\n");
    ASSERT_EQ(chown((dir + "/m.o").c_str(), OWNER, OWNER), 0);
    uint64_t nonce = 0;
    std::string planted = journal_bytes(dir + "/lib.a", d.contents(), &nonce);
    const std::string script =
        "ln notes lib.a-journal && cat > notes && mkdir lib.a-journal.000000000001 && "
        "ln -s lib.a lib.a-journal.000000000002 && mkfifo lib.a-journal.000000000003 && "
        "truncate -s 1T lib.a-journal.000000000004 && ln -s lib.a new.a-journal && "
        "mkfifo new.a-journal.000000000005";
    RunResult put = run({"/bin/sh", "-c", script}, other);
    ASSERT_EQ(put.status, 0) << put.err;
    overwrite(dir + "/notes", planted);
    std::vector<std::string> theirs = {"lib.a-journal", "lib.a-journal.000000000001",
                                       "lib.a-journal.000000000002", "lib.a-journal.000000000003",
                                       "lib.a-journal.000000000004", "new.a-journal",
                                       "new.a-journal.000000000005"};
    const std::vector<std::vector<std::string>> runs = {
        {"-t", "lib.a"},          {"-p", "lib.a", "c.o"},  {"-rS", "lib.a", "m.o"},
        {"-dS", "lib.a", "a.o"},  {"-mS", "lib.a", "b.o"}, {"-qS", "lib.a", "m.o"},
        {"-rcS", "new.a", "m.o"}, {"-dS", "new.a", "m.o"}, {"-t", "new.a"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> argv = {"/usr/bin/timeout", "20", program_for(TEST_AR, owner)};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o = owner;
        o.cwd = dir;
        RunResult r = run(argv, o);
        EXPECT_EQ(r.status, 0) << describe(argv, r);
        EXPECT_EQ(r.err, "");
    }
    RunResult t = ar_at(dir, {"-t", "lib.a"}, owner).r;
    EXPECT_EQ(t.out, "c.o\nm.o\nb.o\nm.o\n");
    std::vector<std::string> want = {"lib.a", "m.o", "new.a", "notes"};
    want.insert(want.end(), theirs.begin(), theirs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(dir), want);
    EXPECT_TRUE(read_file(dir + "/notes") == planted) << "the planted journal was written";
}

// Root changes a world-readable archive: while the change is under way,
// and after it was killed, another user's -t, -p and -x read the old
// archive through the journal (which may be read as the archive may), and
// leave the archive and the journal for its owner, who puts it back.
TEST(JournalTrust, OtherUsersReadTheOldArchiveDuringAndAfterAChange)
{
    if (!need_root())
        GTEST_SKIP() << "needs root to run as other users";
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const int OTHER = 4444;
    TempDir tmp;
    std::string dir = tmp / "lib";
    make_dirs(dir);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string old_archive = archive_bytes({A, B, C});
    write_file(dir + "/lib.a", old_archive, 0644);
    ASSERT_EQ(chmod((dir + "/lib.a").c_str(), 0644), 0);
    RunOptions other;
    other.uid = other.gid = OTHER;
    auto reads_old = [&](const char *when) {
        SCOPED_TRACE(when);
        std::string x = tmp / (std::string("x-") + when[0]);
        make_dirs(x);
        ASSERT_EQ(chown(x.c_str(), OTHER, OTHER), 0);
        expect_old_members(dir + "/lib.a", {A, B, C}, x, other);
    };
    // Root's change held after it cut the archive, its journal named.
    std::vector<std::string> writer =
        Strace().follow().log(tmp / "writer.log").signal_at(TRUNCATE_CALL, "SIGSTOP", 1)
            .command(ar_command({"-dS", "lib.a", "a.o"}));
    auto [strace, held] = start_held(writer, dir, tmp / "writer.log");
    ASSERT_GT(held, 0) << "the change never reached its hold";
    reads_old("during");
    kill(held, SIGKILL);
    exit_status(strace);
    ASSERT_TRUE(file_exists(dir + "/lib.a-journal"));
    const std::string torn = read_file(dir + "/lib.a");
    reads_old("after");
    EXPECT_TRUE(read_file(dir + "/lib.a") == torn) << "a reader that may not write wrote";
    RunResult back = ar_at(dir, {"-t", "lib.a"}).r;
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(read_file(dir + "/lib.a") == old_archive);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"lib.a"});
}
