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
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// A journal as the tool writes it: a 4096-byte header (magic, version,
// flags, the archive's file system id and inode, its old length, the number of
// saved stretches and where their bytes begin, the commit mark at 64), the
// stretches, then their bytes from the next multiple of 4096.
struct Stretch {
    int64_t offset;
    std::string old_bytes;
};

std::string journal_bytes(const std::string &archive_path, int64_t old_length,
                          const std::vector<Stretch> &stretches, bool committed)
{
    struct stat st;
    if (stat(archive_path.c_str(), &st) != 0)
        return "";
    std::string h(4096, '\0');
    memcpy(&h[0], "!<ar-journal>\n", 14);
    uint32_t version = 1, flags = 0;
    // The file system by its id (the device number only where it has none).
    struct statfs fs;
    uint32_t halves[2] = {0, 0};
    if (statfs(archive_path.c_str(), &fs) == 0)
        memcpy(halves, &fs.f_fsid, sizeof halves);
    uint64_t device = (static_cast<uint64_t>(halves[0]) << 32) | halves[1];
    if (device == 0)
        device = st.st_dev;
    uint64_t inode = st.st_ino;
    int64_t count = static_cast<int64_t>(stretches.size());
    int64_t data_at = (4096 + 16 * count + 4095) / 4096 * 4096;
    memcpy(&h[16], &version, 4);
    memcpy(&h[20], &flags, 4);
    memcpy(&h[24], &device, 8);
    memcpy(&h[32], &inode, 8);
    memcpy(&h[40], &old_length, 8);
    memcpy(&h[48], &count, 8);
    memcpy(&h[56], &data_at, 8);
    if (committed)
        memcpy(&h[64], "COMMIT\n", 8);
    std::string table, data;
    for (const Stretch &s : stretches) {
        int64_t len = static_cast<int64_t>(s.old_bytes.size());
        table.append(reinterpret_cast<const char *>(&s.offset), 8);
        table.append(reinterpret_cast<const char *>(&len), 8);
        data += s.old_bytes;
    }
    std::string out = h + table;
    out.resize(static_cast<size_t>(data_at), '\0');
    return out + data;
}

RunResult ar_in(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {TEST_AR};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir;
    return run(argv, o);
}

const Member A{"a.o", std::string(5000, 'a')};
const Member B{"b.o", std::string(3001, 'b')};
const Member C{"c.o", std::string(7000, 'c')};
// A file for the first member, smaller than it: the archive shrinks.
const std::string SMALLER_A(1200, 'A');

}  // namespace

// Each state of the journal that a run stopped at any moment can leave: the
// next run, a reader as well as a writer, finds the old archive and nothing
// beside it.
TEST(JournalRecovery, EveryStateGivesBackTheOldArchive)
{
    const std::string old_archive = archive_bytes({A, B, C});
    const std::string new_archive = archive_bytes({B, C});  // a.o deleted
    // Deleting a.o overwrites everything behind the magic up to the new end
    // and cuts off the rest: all of it is saved.
    const int64_t from = 8;
    const std::string overwritten = old_archive.substr(8);
    std::string part_way = new_archive.substr(0, 4000) + old_archive.substr(4000);
    struct Case {
        const char *state;
        std::string archive;  // as the stopped run left it
        bool committed;
        bool blank;           // a journal that never got its header
    };
    const std::vector<Case> cases = {
        {"committed, archive not touched yet", old_archive, true, false},
        {"committed, archive part way", part_way, true, false},
        {"committed, archive cut short", new_archive.substr(0, 100), true, false},
        {"committed, change complete, journal not removed", new_archive, true, false},
    };
    for (const char *op : {"-t", "-qS"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.state);
            TempDir dir;
            write_file(dir / "lib.a", c.archive);
            write_file(dir / "p.o", "probe\n");
            set_mtime(dir / "p.o", 1700000000);
            std::string journal =
                c.blank ? std::string()
                        : journal_bytes(dir / "lib.a", static_cast<int64_t>(old_archive.size()),
                                        {{from, overwritten}}, c.committed);
            write_file(dir / "lib.a-journal", journal, 0600);
            RunResult r = ar_in(dir.path(), {op, "lib.a", "p.o"});
            if (std::string(op) == "-t") {
                // p.o is not a member: listed as missing, after the members.
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ar: p.o: not found in archive\n");
                EXPECT_TRUE(read_file(dir / "lib.a") == old_archive) << "not the old archive";
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                std::string now = read_file(dir / "lib.a");
                EXPECT_TRUE(now.substr(0, old_archive.size()) == old_archive)
                    << "not the old archive";
            }
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"lib.a", "p.o"}));
        }
    }
}

// A reader that cannot lock the archive (a writer holds it) reads it as it
// finds it, and leaves the journal to the writer.
TEST(JournalRecovery, ReaderLeavesAJournalWhileTheArchiveIsLocked)
{
    TempDir dir;
    const std::string old_archive = archive_bytes({A, B});
    write_file(dir / "lib.a", old_archive);
    const std::string journal = journal_bytes(dir / "lib.a", 8, {}, true);
    write_file(dir / "lib.a-journal", journal, 0600);
    int held = open((dir / "lib.a").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult r = ar_in(dir.path(), {"-t", "lib.a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.o\nb.o\n");
    EXPECT_EQ(read_file(dir / "lib.a"), old_archive);
    EXPECT_EQ(read_file(dir / "lib.a-journal"), journal);
    close(held);
}

// A file of the journal's name is applied only when it is a regular file of
// the archive's owner that carries the archive's identity and is complete
// (a journal gets its name only then); anything else is left alone, and the
// run fails naming it.
TEST(JournalRecovery, ForeignFilesAreNeverApplied)
{
    const std::string archive = archive_bytes({A, B, C});
    struct Case {
        const char *what;
        int kind;  // 0 another archive's journal, 1 symbolic link, 2 directory, 3 garbage,
                   // 4 without its commit mark, 5 empty
    };
    const std::vector<Case> cases = {
        {"the journal of another file", 0},
        {"a symbolic link to a journal", 1},
        {"a directory", 2},
        {"a file that is no journal", 3},
        {"a journal without its commit mark", 4},
        {"an empty file", 5},
    };
    for (const Case &c : cases) {
        for (const char *op : {"-t", "-dS"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + op);
            TempDir dir;
            write_file(dir / "lib.a", archive);
            write_file(dir / "other.a", archive_bytes({A}));
            std::string planted = journal_bytes(dir / "other.a", 8, {}, true);
            switch (c.kind) {
            case 0:
                write_file(dir / "lib.a-journal", planted, 0600);
                break;
            case 1:
                write_file(dir / "real-journal", journal_bytes(dir / "lib.a", 8, {}, true));
                ASSERT_EQ(symlink("real-journal", (dir / "lib.a-journal").c_str()), 0);
                break;
            case 2:
                make_dirs(dir / "lib.a-journal");
                break;
            case 3:
                write_file(dir / "lib.a-journal", "not a journal at all\n", 0600);
                break;
            case 4:
                write_file(dir / "lib.a-journal", journal_bytes(dir / "lib.a", 8, {}, false),
                           0600);
                break;
            default:
                write_file(dir / "lib.a-journal", "", 0600);
            }
            RunResult r = ar_in(dir.path(), {op, "lib.a", "b.o"});
            EXPECT_EQ(r.status, 1);
            std::string real = dir.path();
            char resolved[4096];
            if (realpath(dir.path().c_str(), resolved) != nullptr)
                real = resolved;
            EXPECT_EQ(r.err, "ar: " + real + "/lib.a-journal: not a journal of lib.a, left alone\n");
            EXPECT_EQ(read_file(dir / "lib.a"), archive);
            EXPECT_TRUE(file_exists(dir / "lib.a-journal"));
        }
    }
}

// A whole journal of this very archive, but another user's file: in a shared
// directory it could have been planted, so it is never applied. Only root
// can give a file to another user; CI runs as root.
TEST(JournalRecovery, JournalOfAnotherUserIsNeverApplied)
{
    if (geteuid() != 0) {
        if (const char *ci = getenv("CI"); ci != nullptr && strcmp(ci, "true") == 0)
            FAIL() << "CI=true: this test needs root";
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    const std::string archive = archive_bytes({A, B, C});
    for (const char *op : {"-t", "-dS"}) {
        SCOPED_TRACE(op);
        TempDir dir;
        write_file(dir / "lib.a", archive);
        // Applied, it would cut the archive back to its magic.
        write_file(dir / "lib.a-journal", journal_bytes(dir / "lib.a", 8, {}, true), 0644);
        ASSERT_EQ(chown((dir / "lib.a-journal").c_str(), 4242, 4242), 0);
        RunResult r = ar_in(dir.path(), {op, "lib.a", "b.o"});
        EXPECT_EQ(r.status, 1);
        char resolved[4096];
        std::string real = realpath(dir.path().c_str(), resolved) != nullptr ? resolved : dir.path();
        EXPECT_EQ(r.err, "ar: " + real + "/lib.a-journal: not a journal of lib.a, left alone\n");
        EXPECT_EQ(read_file(dir / "lib.a"), archive);
        EXPECT_TRUE(file_exists(dir / "lib.a-journal"));
    }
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
                std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", dir / "log",
                                                 "-e", "trace=" + call, "-e",
                                                 "inject=" + call + ":signal=SIGKILL:when=" +
                                                     std::to_string(n),
                                                 TEST_AR};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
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
                // A kill between a spool file's creation and its unlink, a
                // window of one call, leaves that spool file: nothing else.
                std::string log = read_file(dir / "log");
                bool at_spool_unlink = call == "unlink" &&
                                       log.find("unlink(\"" + (dir / "spool")) != std::string::npos;
                if (!at_spool_unlink) {
                    EXPECT_EQ(list_dir(dir / "spool"), std::vector<std::string>{});
                }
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
    int states = 0;
    {
        const CrashCase &c = GetParam();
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
            std::vector<std::string> killed = {
                "/usr/bin/strace", "-qq", "-o", dir / "log", "-e", "trace=" + call, "-e",
                "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)};
            killed.insert(killed.end(), argv.begin(), argv.end());
            run(killed, o);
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
    // Root writes anywhere a mode allows nothing; an immutable directory
    // stops it as well, where the file system has the attribute.
    bool root = geteuid() == 0;
    std::string lock_cmd = root ? "chattr +i '" + dir + "' 2>/dev/null" : "chmod 0555 '" + dir + "'";
    if (system(lock_cmd.c_str()) != 0)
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
    std::string unlock_cmd = root ? "chattr -i '" + dir + "'" : "chmod 0755 '" + dir + "'";
    ASSERT_EQ(system(unlock_cmd.c_str()), 0);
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
