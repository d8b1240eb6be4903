// Parallel writers. Eight processes work on one archive at the same time,
// each running 25 rounds of `ar -q` (appending its own member qP.o again,
// with new data each round) and `ar -r` (adding its own new member rP_I.o).
// Afterwards every -r member is there exactly once, every -q member as often
// as it was appended and in the order of its rounds, every member's data is
// intact, nothing else is in the archive, and every run exited 0. Once on an
// existing archive and once starting from none, where exactly one run may
// say that it created the archive; and the creation race alone, many times.
// Last, a busy build: many writers on a large archive, with -r and with -q.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

constexpr int WRITERS = 8;
constexpr int ROUNDS = 25;

// Data of member kind ('q' or 'r') of writer p in round i; lengths vary so
// that odd sizes and pad bytes occur.
std::string member_data(char kind, int p, int i)
{
    std::string s = std::string(1, kind) + " writer " + std::to_string(p) + " round " +
                    std::to_string(i) + "\n";
    size_t len = 40 + static_cast<size_t>((p * 37 + i * 11) % 300);
    while (s.size() < len)
        s += static_cast<char>('a' + (s.size() * 7 + static_cast<size_t>(p + i)) % 26);
    return s;
}

struct ParsedMember {
    std::string name;
    std::string data;
};

// Reads an archive independently of the tool: short names and "#1/" names.
bool parse_archive(const std::string &a, std::vector<ParsedMember> &out, std::string &why)
{
    if (a.compare(0, 8, MAGIC) != 0) {
        why = "no magic";
        return false;
    }
    size_t at = 8;
    while (at < a.size()) {
        if (a.size() - at < 60) {
            why = "header cut short at " + std::to_string(at);
            return false;
        }
        std::string h = a.substr(at, 60);
        if (h.compare(58, 2, "`\n") != 0) {
            why = "no header terminator at " + std::to_string(at);
            return false;
        }
        long long size = atoll(h.substr(48, 10).c_str());
        std::string name = h.substr(0, 16);
        size_t area = 0;
        if (name.compare(0, 3, "#1/") == 0) {
            area = static_cast<size_t>(atol(name.c_str() + 3));
            name = a.substr(at + 60, area);
            name = name.substr(0, name.find('\0'));
        } else {
            name = name.substr(0, name.find_last_not_of(' ') + 1);
        }
        if (size < static_cast<long long>(area) ||
            at + 60 + static_cast<size_t>(size) > a.size()) {
            why = "member " + name + " cut short at " + std::to_string(at);
            return false;
        }
        out.push_back({name, a.substr(at + 60 + area, static_cast<size_t>(size) - area)});
        at += 60 + static_cast<size_t>(size) + static_cast<size_t>(size % 2);
    }
    return true;
}

// Forks count processes that wait for a common start, then run body(p) and
// exit with its result; starts them all at once and waits for every one.
// Returns their wait statuses in order (fewer when a fork failed).
std::vector<int> run_together(int count, const std::function<int(int)> &body)
{
    int start[2];
    if (pipe(start) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    std::vector<pid_t> pids;
    for (int p = 0; p < count; ++p) {
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            break;
        }
        if (pid == 0) {
            close(start[1]);
            char go;
            _exit(read(start[0], &go, 1) < 0 ? 2 : body(p));
        }
        pids.push_back(pid);
    }
    close(start[0]);
    close(start[1]);  // the end of file starts every process waiting on it
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        statuses.push_back(status);
    }
    return statuses;
}

// One writer's rounds, in a forked child. Writes one line per unexpected
// run outcome to report_path and counts "creating archive" messages.
int writer(int p, const std::string &dir, const std::string &report_path)
{
    FILE *report = fopen(report_path.c_str(), "w");
    if (report == nullptr)
        return 2;
    std::string own = dir + "/w" + std::to_string(p);
    int created = 0, failed = 0;
    try {
        make_dirs(own);
        for (int i = 0; i < ROUNDS; ++i) {
            std::string q = "w" + std::to_string(p) + "/q" + std::to_string(p) + ".o";
            std::string r =
                "w" + std::to_string(p) + "/r" + std::to_string(p) + "_" + std::to_string(i) + ".o";
            write_file(dir + "/" + q, member_data('q', p, i));
            write_file(dir + "/" + r, member_data('r', p, i));
            for (const std::string &word : {std::string("-qS"), std::string("-rS")}) {
                std::vector<std::string> argv = {TEST_AR, word, "lib.a", word == "-qS" ? q : r};
                RunOptions o;
                o.cwd = dir;
                o.env = {"TMPDIR=" + dir + "/spool"};
                RunResult res = run(argv, o);
                std::string err = res.err;
                const std::string creating = "ar: creating archive lib.a\n";
                if (err.compare(0, creating.size(), creating) == 0) {
                    ++created;
                    err = err.substr(creating.size());
                }
                // The first few in full; the count tells the rest.
                if ((res.status != 0 || res.signal != 0 || !err.empty()) && ++failed <= 3)
                    fprintf(report, "writer %d round %d: %s\n", p, i, describe(argv, res).c_str());
            }
        }
    } catch (const std::exception &e) {
        fprintf(report, "writer %d: %s\n", p, e.what());
    }
    if (failed > 0)
        fprintf(report, "writer %d: %d runs failed in all\n", p, failed);
    fprintf(report, "created %d\n", created);
    fclose(report);
    return 0;
}

class ParallelWriters : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelWriters, EveryMemberArrivesWhole)
{
    bool existing = GetParam();
    TempDir tmp;
    make_dirs(tmp / "spool");
    // An existing archive already holds a member of its own.
    const Member base{"base.o", "present before the writers\n"};
    if (existing)
        write_file(tmp / "lib.a", archive_bytes({base}));

    std::vector<int> statuses = run_together(WRITERS, [&tmp](int p) {
        return writer(p, tmp.path(), tmp / ("report" + std::to_string(p)));
    });
    ASSERT_EQ(statuses.size(), static_cast<size_t>(WRITERS));
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";

    int created = 0;
    for (int p = 0; p < WRITERS; ++p) {
        std::string rep = read_file(tmp / ("report" + std::to_string(p)));
        size_t at = rep.rfind("created ");
        ASSERT_NE(at, std::string::npos) << rep;
        created += atoi(rep.c_str() + at + 8);
        EXPECT_EQ(rep.substr(0, at), "") << "runs that did not exit 0 cleanly:\n" << rep;
    }
    EXPECT_EQ(created, existing ? 0 : 1) << "runs that said they created the archive";

    std::vector<ParsedMember> members;
    std::string why;
    ASSERT_TRUE(parse_archive(read_file(tmp / "lib.a"), members, why)) << why;
    std::map<std::string, std::vector<std::string>> seen;
    for (const ParsedMember &m : members)
        seen[m.name].push_back(m.data);
    size_t expected_count = static_cast<size_t>(WRITERS) * ROUNDS * 2 + (existing ? 1 : 0);
    EXPECT_EQ(members.size(), expected_count);
    if (existing) {
        ASSERT_EQ(seen["base.o"].size(), 1u);
        EXPECT_EQ(seen["base.o"][0], base.data);
        EXPECT_EQ(members[0].name, "base.o") << "the first member stays first";
    }
    for (int p = 0; p < WRITERS; ++p) {
        std::string q = "q" + std::to_string(p) + ".o";
        const std::vector<std::string> &qs = seen[q];
        ASSERT_EQ(qs.size(), static_cast<size_t>(ROUNDS)) << q << " appended " << ROUNDS << " times";
        for (int i = 0; i < ROUNDS; ++i)
            EXPECT_EQ(qs[static_cast<size_t>(i)], member_data('q', p, i))
                << q << ", copy " << i << " (in the order of the rounds)";
        for (int i = 0; i < ROUNDS; ++i) {
            std::string r = "r" + std::to_string(p) + "_" + std::to_string(i) + ".o";
            const std::vector<std::string> &rs = seen[r];
            ASSERT_EQ(rs.size(), 1u) << r << " must be there exactly once";
            EXPECT_EQ(rs[0], member_data('r', p, i)) << r;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS) * (ROUNDS + 1) + (existing ? 1 : 0))
        << "no other members";
}

// The creation race alone, many times: eight runs start together on a
// missing archive (all -q or all -r); each adds its own member; all exit 0,
// exactly one says it created the archive, and every member is there once.
TEST(ParallelCreation, OneRunCreatesAndNoneIsLost)
{
    constexpr int ROUNDS_OF_CREATION = 6;
    TempDir tmp;
    make_dirs(tmp / "spool");
    for (int p = 0; p < WRITERS; ++p)
        write_file(tmp / ("m" + std::to_string(p) + ".o"), member_data('c', p, 0));
    for (int round = 0; round < ROUNDS_OF_CREATION; ++round) {
        const char *word = round % 2 == 0 ? "-qS" : "-rS";
        unlink((tmp / "lib.a").c_str());
        std::vector<int> statuses = run_together(WRITERS, [&tmp, word](int p) {
            std::string err = tmp / ("err" + std::to_string(p));
            std::string member = "m" + std::to_string(p) + ".o";
            std::string spool = "TMPDIR=" + tmp / "spool";
            FILE *e = freopen(err.c_str(), "w", stderr);
            if (e == nullptr || chdir(tmp.path().c_str()) != 0)
                return 2;
            char *argv[] = {const_cast<char *>(TEST_AR), const_cast<char *>(word),
                            const_cast<char *>("lib.a"), &member[0], nullptr};
            char path_env[] = "PATH=/usr/bin:/bin";
            char *envp[] = {path_env, &spool[0], nullptr};
            execve(argv[0], argv, envp);
            return 127;
        });
        ASSERT_EQ(statuses.size(), static_cast<size_t>(WRITERS));
        int created = 0;
        for (int p = 0; p < WRITERS; ++p) {
            int status = statuses[static_cast<size_t>(p)];
            std::string err = read_file(tmp / ("err" + std::to_string(p)));
            const std::string creating = "ar: creating archive lib.a\n";
            if (err == creating) {
                ++created;
                err.clear();
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && err.empty())
                << "round " << round << " (" << word << "), run " << p << ": status " << status
                << ", stderr: " << err;
        }
        EXPECT_EQ(created, 1) << "round " << round << " (" << word << ")";
        std::vector<ParsedMember> members;
        std::string why;
        ASSERT_TRUE(parse_archive(read_file(tmp / "lib.a"), members, why))
            << "round " << round << ": " << why;
        std::map<std::string, int> count;
        for (const ParsedMember &m : members) {
            ++count[m.name];
            EXPECT_EQ(m.data, member_data('c', m.name[1] - '0', 0)) << m.name;
        }
        EXPECT_EQ(members.size(), static_cast<size_t>(WRITERS)) << "round " << round;
        for (int p = 0; p < WRITERS; ++p)
            EXPECT_EQ(count["m" + std::to_string(p) + ".o"], 1) << "round " << round;
        if (::testing::Test::HasFailure())
            break;
    }
}

// What make -j does with one archive rule per object: 48 processes, each
// putting its own two members of 1 MiB into one archive eight times with new
// data, with -r while the archive grows to about 100 MiB (every round
// changes the members' sizes, so each rewrite moves the rest of the body),
// or with -q appending them again. Writers queue for the lock for many
// turns, each within the bound of a wait, so no run may give up; with -r
// every member ends with the data of its last round, with -q every round's
// members are there whole, in round order.
struct BusyCase : Labelled {
    const char *word;
    size_t file_size;
};

class BusyBuild : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyBuild, ManyWritersOnALargeArchiveAllSucceed)
{
    const BusyCase &c = GetParam();
    const bool replace = std::string(c.word) == "-rcS";
    constexpr int BUSY_WRITERS = 48;
    constexpr int BUSY_ROUNDS = 8;
    TempDir tmp;
    make_dirs(tmp / "spool");
    auto data = [&c](int p, char kind, int round) {
        std::string s = std::string(1, kind) + " of writer " + std::to_string(p) + ", round " +
                        std::to_string(round) + "\n";
        s.resize(c.file_size + static_cast<size_t>((p + round) % 3), static_cast<char>('a' + p % 26));
        return s;
    };
    auto name = [](int p, char kind) { return std::string(1, kind) + std::to_string(p) + ".o"; };
    std::vector<int> statuses = run_together(BUSY_WRITERS, [&](int p) {
        FILE *report = fopen((tmp / ("report" + std::to_string(p))).c_str(), "w");
        if (report == nullptr)
            return 2;
        try {
            std::string own = "w" + std::to_string(p);
            make_dirs(tmp / own);
            for (int i = 0; i < BUSY_ROUNDS; ++i) {
                for (char kind : {'a', 'b'})
                    write_file(tmp / (own + "/" + name(p, kind)), data(p, kind, i));
                std::vector<std::string> argv = {TEST_AR, c.word, "lib.a", own + "/" + name(p, 'a'),
                                                 own + "/" + name(p, 'b')};
                RunOptions o;
                o.cwd = tmp.path();
                o.env = {"TMPDIR=" + tmp / "spool"};
                RunResult r = run(argv, o);
                std::string err = r.err;
                if (err == "ar: creating archive lib.a\n")
                    err.clear();
                if (r.status != 0 || r.signal != 0 || !err.empty())
                    fprintf(report, "writer %d round %d: %s\n", p, i, describe(argv, r).c_str());
            }
        } catch (const std::exception &e) {
            fprintf(report, "writer %d: %s\n", p, e.what());
        }
        fclose(report);
        return 0;
    });
    ASSERT_EQ(statuses.size(), static_cast<size_t>(BUSY_WRITERS));
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
    for (int p = 0; p < BUSY_WRITERS; ++p)
        EXPECT_EQ(read_file(tmp / ("report" + std::to_string(p))), "") << "runs that failed";

    std::vector<ParsedMember> members;
    std::string why;
    ASSERT_TRUE(parse_archive(read_file(tmp / "lib.a"), members, why)) << why;
    std::map<std::string, int> count;
    for (const ParsedMember &m : members) {
        int p = atoi(m.name.c_str() + 1);
        int round = replace ? BUSY_ROUNDS - 1 : count[m.name];
        ++count[m.name];
        EXPECT_TRUE(m.data == data(p, m.name[0], round))
            << m.name << " does not hold the data of round " << round;
    }
    int per_writer = replace ? 1 : BUSY_ROUNDS;
    EXPECT_EQ(members.size(), static_cast<size_t>(BUSY_WRITERS * 2 * per_writer));
    for (int p = 0; p < BUSY_WRITERS; ++p)
        for (char kind : {'a', 'b'})
            EXPECT_EQ(count[name(p, kind)], per_writer) << name(p, kind);
}

// -q adds every round's members: 256 KiB members keep that archive near
// 200 MiB, as large as the one -r rewrites stays with 1 MiB members.
INSTANTIATE_TEST_SUITE_P(FortyEightWriters, BusyBuild,
                         ::testing::Values(BusyCase{"Replace", "-rcS", 1 << 20},
                                           BusyCase{"QuickAppend", "-qcS", 256 << 10}),
                         ByLabel());

INSTANTIATE_TEST_SUITE_P(OneArchive, ParallelWriters, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Existing" : "Missing");
                         });

}  // namespace
