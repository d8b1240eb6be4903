// Power loss without a machine to pull the plug on: the states a crash
// between two syncs of a writing run may leave, and what the next runs do
// with each.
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
    const Member E{"e.o", std::string(20000, 'e')};
    const std::string old_archive = archive_bytes({A, E, B, C});
    const std::vector<std::string> inputs = {"a.o", "b.o", "d.o", "probe.o", "spool", "log"};
    int states = 0, marked_states = 0;
    const CrashCase &c = GetParam();
    {
        TempDir dir;
        make_dirs(dir / "spool");
        put_writer_files(dir.path());
        write_file(dir / "probe.o", "probe\n");
        set_mtime(dir / "probe.o", 1700000500);
        Files initial;
        if (c.exists)
            initial["lib.a"] = old_archive;
        RunOptions o;
        o.env = {"TMPDIR=" + (dir / "spool")};

        // The syncs of the run, in order.
        restore(dir.path(), initial, inputs);
        RunResult whole =
            traced_ar(Strace().log(dir / "log").trace("fdatasync,fsync,linkat"), dir, c.args, o).r;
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
            RunResult k = traced_ar(Strace().follow().log(dir / "log").signal_at(call, "SIGKILL", n),
                                    dir, c.args, o)
                              .r;
            ASSERT_EQ(k.signal, SIGKILL) << call << " #" << n << " was not reached: " << k.err;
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
                    RunResult t = ar_at(dir.path(), {"-t", "lib.a"}).r;
                    bool present = file_exists(dir / "lib.a");
                    std::string now = present ? read_file(dir / "lib.a") : "";
                    bool is_old = c.exists ? now == old_archive : !present;
                    bool is_new = now == new_archive;
                    ASSERT_TRUE(is_old || is_new)
                        << "after a listing the archive is neither old nor new (" << now.size()
                        << " bytes): " << t.err;
                    RunResult q = ar_at(dir.path(), {"-qS", "lib.a", "probe.o"}).r;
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
