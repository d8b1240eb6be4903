// What the next run does with each state a stopped change can leave: the
// mark of a change in place with its journal, without it, with a journal
// of another place or time; the mark of an append, of a change without a
// journal, of an archive being made; and a change where no journal can be
// made at all.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ar/base/fileio.h"
#include "ar/safety/journal.h"
#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/journal_fixture.h"

// Each state a stopped change can leave: with the mark, the journal puts the
// old archive back; without it the change never began writing or it had
// finished, and the journal is not applied. Either way a reader and a
// writer find a whole archive and nothing beside it.
namespace {

struct StateCase : Labelled {
    bool mark;
    std::string archive;   // the bytes behind the magic as the stopped run left them
    std::string expected;  // the archive that the next run finds
};

std::vector<StateCase> stopped_states()
{
    Deletion d;
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    return {
        {"MarkedNotWrittenYet", true, d.old_archive, d.old_archive},
        {"MarkedPartWay", true, part_way, d.old_archive},
        {"MarkedCutToTheNewLength", true, part_way.substr(0, d.new_archive.size()),
         d.old_archive},
        {"MarkedWrittenWhole", true, d.new_archive, d.old_archive},
        {"JournalNamedMarkNotYetWritten", false, d.old_archive, d.old_archive},
        {"MarkClearedJournalNotYetRemoved", false, d.new_archive, d.new_archive},
    };
}

class StoppedState : public ::testing::TestWithParam<StateCase> {};

TEST_P(StoppedState, EveryStateGivesBackAWholeArchive)
{
    const StateCase &c = GetParam();
    const JournalContents contents = Deletion().contents();
    for (const char *op : {"-t", "-qS"}) {
        SCOPED_TRACE(op);
        TempDir dir;
        write_file(dir / "lib.a", c.archive);
        write_file(dir / "p.o", "probe\n");
        set_mtime(dir / "p.o", 1700000000);
        uint64_t nonce = 0;
        std::string journal = journal_bytes(dir / "lib.a", contents, &nonce);
        write_file(dir / "lib.a-journal", journal, 0600);
        if (c.mark)
            overwrite(dir / "lib.a", marked(c.archive, nonce));
        RunResult r = ar_at(dir.path(), {op, "lib.a", "p.o"}).r;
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

INSTANTIATE_TEST_SUITE_P(StoppedChanges, StoppedState, ::testing::ValuesIn(stopped_states()),
                         ByLabel());

}  // namespace

// A reader that may not undo a stopped change (another run holds the
// archive's lock, or its maker still works) reads the old archive through
// the journal, and leaves the archive and the journal as they are.
TEST(StoppedChanges, ReaderReadsTheOldArchiveThroughAJournalItDoesNotApply)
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
        make_dirs(dir / "x");
        expect_old_members(dir / "lib.a", {A, B, C}, dir / "x");
        close(held);
        EXPECT_TRUE(read_file(dir / "lib.a") == torn) << "the archive was written";
        EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal) << "the journal was written";
    }
}

// A killed rewrite leaves a journal; then the archive is replaced by
// another tool: removed and made anew (ext4 gives the new file the freed
// inode number at once, with another generation), or copied over in
// place. The copy is what the next run finds and is never overwritten.
// The journal of the copy's own file, which now carries no mark, is spent
// and goes; the journal of the file that was removed is the only copy of
// its old bytes and stays.
TEST(StoppedChanges, AnArchiveReplacedByAnotherToolIsNotOverwritten)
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
        RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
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
namespace {

struct TakenCase : Labelled {
    const char *away;      // shell commands in the test's directory; lib.a is then in there/
    const char *away_err;  // what -t and -r say meanwhile ("" when they run in there/ at once)
    const char *back;      // shell commands that bring the mark and its journal together again
    bool flip = false;     // one bit of the mark changed meanwhile
};

class JournalTaken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(JournalTaken, AJournalBelongsToItsChangeWhereverBothGo)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const TakenCase &c = GetParam();
    const std::string old_archive = archive_bytes({A, B, C});
    const std::string unfinished =
        "ar: lib.a: an unfinished change; its journal is not beside this name\n";
    auto flip_mark_bit = [](const std::string &path) {
        std::string bytes = read_file(path);
        bytes[4] = static_cast<char>(bytes[4] ^ 1);
        overwrite(path, bytes);
    };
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
            RunResult r = ar_at(dir.path(), args).r;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "ar: lib.a: No such file or directory\n");
            EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal);
        }
    } else if (std::string(c.away_err) == "unfinished") {
        const std::string marked_now = read_file(dir / "there/lib.a");
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-t", "lib.a"}, {"-rS", "lib.a", "../m.o"}}) {
            RunResult r = ar_at(dir / "there", args).r;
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
    RunResult t = ar_at(dir / "there", {"-t", "lib.a"}).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "there/lib.a") == old_archive) << "not the old archive";
    EXPECT_EQ(list_dir(dir / "there"), std::vector<std::string>{"lib.a"});
}

INSTANTIATE_TEST_SUITE_P(
    StoppedChanges, JournalTaken,
    ::testing::Values(
        TakenCase{"CopiedWithCpA",
                  "mkdir there && cp -a lib.a lib.a-journal there/ && rm lib.a*", "", ""},
        TakenCase{"RestoredFromTar",
                  "mkdir there && tar cf t.tar lib.a lib.a-journal && rm lib.a* && "
                  "tar xf t.tar -C there && rm t.tar",
                  "", ""},
        TakenCase{"MovedAwayFromItsJournalAndBack", "mkdir there && mv lib.a there/",
                  "no archive",
                  "mv there/lib.a . && rmdir there && mkdir there && mv lib.a* there/"},
        TakenCase{"OneBitOfTheMarkChanged", "mkdir there && mv lib.a* there/", "unfinished", "",
                  true}),
    ByLabel());

}  // namespace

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
            RunResult r = ar_at(dir.path(), op).r;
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
        RunResult r = ar_at(dir, args).r;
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
                Ran ran = traced_ar(Strace().follow().trace("fdatasync").inject(
                                        std::string("fdatasync:error=") + err_name +
                                        ":when=" + std::to_string(when)),
                                    dir, {op, "lib.a", "x.o", "y.o"});
                const RunResult &r = ran.r;
                EXPECT_EQ(r.status, 1) << ran.text();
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
        RunResult r = ar_at(dir.path(), {op, "lib.a", "b.o"}).r;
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
TEST(StoppedChanges, ASecondNameSeesTheUnfinishedChange)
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
        RunResult r = ar_at(dir / "two", args).r;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, unfinished);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(dir / "two/lib2.a") == torn) << "the torn archive was written";
    }
    RunResult back = ar_at(dir / "one", {"-t", "lib.a"}).r;
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "a.o\nb.o\nc.o\n");
    RunResult r = ar_at(dir / "two", {"-rS", "lib2.a", "m4.o"}).r;
    EXPECT_EQ(r.status, 0) << r.err;
    RunResult t = ar_at(dir / "one", {"-t", "lib.a"}).r;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\nm4.o\n");
    EXPECT_EQ(list_dir(dir / "one"), std::vector<std::string>{"lib.a"});
}

// -s alone hands ranlib the archive only once a stopped change is undone.
TEST(StoppedChanges, RanlibAloneGetsTheOldArchiveBack)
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
    RunResult s = ar_at(dir.path(), {"-s", "lib.a"}).r;
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(read_file(dir / "lib.a") == old_archive) << "not the old archive";
    EXPECT_FALSE(file_exists(dir / "lib.a-journal"));
}

// A reader that may undo a stopped change does so only through a
// descriptor of its own that is proven to be the file it checked: an
// archive renamed over the name between its look and that open keeps its
// bytes, and the reader reads the old archive through the journal.
TEST(StoppedChanges, AnArchiveRenamedOverTheNameMeanwhileIsNotWritten)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", archive_bytes({A, B, C}));
    const std::string other = archive_bytes({{"o.o", "another archive\n"}});
    write_file(dir / "other.a", other);
    RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    // The reader stopped right after it locked the journal, the call before
    // its second open of lib.a, the one for writing; meanwhile another
    // archive takes the name.
    TempDir logs;
    OutputFiles files(logs.path());
    std::string log = logs / "trace";
    HeldRun reader = start_held(Strace().log(log).signal_at("flock", "SIGSTOP", 1).trace("openat,flock")
                                    .command(ar_command({"-t", "lib.a"})),
                                dir.path(), log, files.out_fd, files.err_fd);
    files.close_here();
    ASSERT_GT(reader.stopped, 0) << "the reader never locked the journal";
    ASSERT_EQ(rename((dir / "other.a").c_str(), (dir / "lib.a").c_str()), 0);
    kill(reader.stopped, SIGCONT);
    EXPECT_EQ(exit_status(reader.strace), 0) << read_file(files.err_path);
    EXPECT_EQ(read_file(files.err_path), "");
    // The open for writing came after the stop. (The 32-bit build's open
    // shows O_LARGEFILE among the flags.)
    std::string trace = read_file(log);
    size_t stop = trace.find("--- stopped by SIGSTOP ---");
    size_t open = trace.find("openat(AT_FDCWD, \"lib.a\", O_RDWR", stop);
    EXPECT_TRUE(stop != std::string::npos && open != std::string::npos &&
                trace.find("openat(", stop) == open)
        << "the open for writing did not come next:\n" << trace;
    EXPECT_EQ(read_file(files.out_path), "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == other) << "the archive that took the name was written";
}

// Where no journal can be made beside the archive (its directory cannot be
// written), a change goes on with the protection of the running process
// alone, and leaves no journal.
TEST(WithoutAJournal, UnwritableDirectoryStillChangesTheArchive)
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
    RunResult d = ar_at(dir, {"-dS", "lib.a", "a.o"}).r;
    RunResult q = ar_at(dir, {"-qS", "lib.a", "../d.o"}).r;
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
TEST(WithoutAJournal, WorkingBelowADirectoryThatCannotBeSearched)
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
    RunResult t = ar_at(dir, {"-t", "lib.a"}, user).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir + "/lib.a") == old_archive);
    EXPECT_FALSE(file_exists(dir + "/lib.a-journal"));
}

// An append into an archive that held no member ("!<arch>\n" alone) stopped
// at any point: the room it reserved (zeros), part of a member header, a
// whole header and part of the data. The next run finds the empty archive
// again, and goes on with it.
TEST(StoppedChanges, AnAppendIntoAnEmptyArchiveIsCutBack)
{
    const std::string mark = std::string("!+\x08\0\0\0\0\0", 8);
    const std::string header = archive_bytes({{"x.o", std::string(5000, 'x')}}).substr(8, 60);
    const std::vector<std::pair<const char *, std::string>> states = {
        {"nothing behind the mark", mark},
        {"the room reserved, zeros", mark + std::string(8192, '\0')},
        {"part of a header, then zeros", mark + header.substr(0, 23) + std::string(4000, '\0')},
        {"part of a header at the end", mark + header.substr(0, 41)},
        {"a header and part of the data", mark + header + std::string(700, 'x')},
    };
    for (const auto &[what, bytes] : states) {
        SCOPED_TRACE(what);
        TempDir dir;
        write_file(dir / "lib.a", bytes);
        write_file(dir / "p.o", "probe\n");
        set_mtime(dir / "p.o", 1700000000);
        RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "");
        EXPECT_EQ(read_file(dir / "lib.a"), MAGIC);
        RunResult q = ar_at(dir.path(), {"-qS", "lib.a", "p.o"}).r;
        EXPECT_EQ(q.status, 0) << q.err;
        RunResult again = ar_at(dir.path(), {"-t", "lib.a"}).r;
        EXPECT_EQ(again.out, "p.o\n");
    }
    // What a real one leaves: -r of a new member killed after it reserved
    // the archive's new length.
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    write_file(dir / "lib.a", MAGIC);
    write_file(dir / "x.o", std::string(20000, 'x'));
    // Its first kernel copy fills the spool; the second, after the
    // reservation, writes the member into the archive.
    RunResult k = killed_at(dir.path(), "copy_file_range", 2, {"-rS", "lib.a", "x.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    const std::string left = read_file(dir / "lib.a");
    ASSERT_EQ(left.compare(0, 2, "!+"), 0) << hex(left.substr(0, 8));
    ASSERT_GT(left.size(), 20000u) << "the new length was not reserved";
    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(read_file(dir / "lib.a"), MAGIC);
}

// A new archive is marked as being made until its making commits: a run
// that stops before then (killed at each of its writes) leaves an archive
// that every run takes for missing, and the next one that may write it
// removes it; the archive is then made anew.
TEST(StoppedChanges, AnArchiveWhoseMakingStoppedIsMissing)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    int stopped = 0;
    for (const char *op : {"-qcS", "-rcS"}) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(std::string(op) + ", pwrite64 #" + std::to_string(when));
            TempDir dir;
            write_file(dir / "x.o", std::string(9000, 'x'));
            write_file(dir / "y.o", "y\n");
            RunResult k = killed_at(dir.path(), "pwrite64", when, {op, "lib.a", "x.o", "y.o"});
            if (k.signal != SIGKILL) {
                EXPECT_EQ(k.status, 0) << k.err;
                break;
            }
            ASSERT_LT(when, 50);
            if (!file_exists(dir / "lib.a"))
                continue;
            ++stopped;
            std::string left = read_file(dir / "lib.a");
            if (left.compare(0, 8, MAGIC) == 0)
                continue;  // killed once its making had committed
            EXPECT_EQ(left.compare(0, 2, "!*"), 0) << hex(left.substr(0, 8));
            RunResult p = ar_at(dir.path(), {"-p", "lib.a"}).r;
            EXPECT_EQ(p.status, 1);
            EXPECT_EQ(p.err, "ar: lib.a: No such file or directory\n");
            EXPECT_FALSE(file_exists(dir / "lib.a")) << "what the making left stays";
            RunResult q = ar_at(dir.path(), {"-qcS", "lib.a", "y.o"}).r;
            EXPECT_EQ(q.status, 0) << q.err;
            RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
            EXPECT_EQ(t.out, "y.o\n");
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"lib.a", "x.o", "y.o"}));
        }
    }
    EXPECT_GT(stopped, 2);
}

// A journal that an earlier version wrote (version 2: no salt, no count)
// beside the archive of its stopped change still puts it back.
TEST(StoppedChanges, AJournalOfTheEarlierVersionIsApplied)
{
    Deletion d;
    TempDir dir;
    const std::string part_way = d.new_archive.substr(0, 4000) + d.old_archive.substr(4000);
    write_file(dir / "lib.a", part_way);
    JournalContents contents = d.contents();
    contents.version = 2;
    uint64_t nonce = 0;
    write_file(dir / "lib.a-journal", journal_bytes(dir / "lib.a", contents, &nonce), 0600);
    overwrite(dir / "lib.a", marked(part_way, nonce));
    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "a.o\nb.o\nc.o\n");
    EXPECT_TRUE(read_file(dir / "lib.a") == d.old_archive);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"lib.a"});
}

// Archive names of up to a name's whole length: the journal's names stay
// within it (the archive's part shortened), so a change killed part-way is
// undone, and so is one killed after the archive was removed and made anew
// beside the first one's journal.
TEST(StoppedChanges, JournalNamesOfLongArchiveNamesFit)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    for (size_t len : {200u, 240u, 247u, 250u, 255u}) {
        SCOPED_TRACE(len);
        TempDir dir;
        const std::string name = std::string(len - 2, 'n') + ".a";
        const std::string old_archive = archive_bytes({A, B, C});
        write_file(dir / name, old_archive);
        RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", name, "a.o"});
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        RunResult t = ar_at(dir.path(), {"-t", name}).r;
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(read_file(dir / name) == old_archive);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{name});
        // Killed again, the archive removed and made anew: the journal of
        // the first stays beside the second, which changes all the same.
        k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", name, "a.o"});
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        ASSERT_EQ(unlink((dir / name).c_str()), 0);
        write_file(dir / "m.o", "m\n");
        EXPECT_EQ(ar_at(dir.path(), {"-rcS", name, "m.o"}).r.status, 0);
        k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", name, "m.o"});
        ASSERT_EQ(k.signal, SIGKILL) << k.err;
        RunResult again = ar_at(dir.path(), {"-t", name}).r;
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "m.o\n");
        for (const std::string &f : list_dir(dir.path()))
            EXPECT_LE(f.size(), 255u) << f;
        EXPECT_EQ(list_dir(dir.path()).size(), 3u) << "the first journal, the archive, m.o";
    }
}

// A member named like the journal an extraction reads the old archive
// through (the change's maker gone, the archive held locked by another
// run, so the reader may not undo it) is not written over that journal:
// -x says so, makes the other members and leaves the journal whole, and the
// archive is put back once the lock is free.
TEST(StoppedChanges, AMemberIsNeverExtractedOverTheJournalReadThrough)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    const Member J{"lib.a-journal", "a member named like the journal\n"};
    const std::string old_archive = archive_bytes({A, J, B, C});
    write_file(dir / "lib.a", old_archive);
    RunResult k = killed_at(dir.path(), TRUNCATE_CALL, 1, {"-dS", "lib.a", "a.o"});
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    const std::string journal = read_file(dir / "lib.a-journal");
    int held = open((dir / "lib.a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult x = ar_at(dir.path(), {"-x", "lib.a"}).r;
    close(held);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "ar: lib.a-journal: would overwrite the journal the archive is read through, "
                     "not extracted\n");
    EXPECT_TRUE(read_file(dir / "lib.a-journal") == journal) << "the journal was written";
    EXPECT_TRUE(read_file(dir / "a.o") == A.data && read_file(dir / "b.o") == B.data &&
                read_file(dir / "c.o") == C.data);
    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(read_file(dir / "lib.a") == old_archive);
}
