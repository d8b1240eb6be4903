// System-call faults, swept. Every writing operation runs on a small archive
// once per failing call: the Nth read, write, pread, pwrite, lseek,
// ftruncate, fallocate, kernel copy (copy_file_range, sendfile) and the link
// of a new archive fails with ENOSPC, then with EIO, through strace's fault
// injection. Each run must end with status 1 and one message, leave the
// archive exactly as it was (for -q: the old archive followed by whole new
// members only; a new archive may also be missing) and leave no spool file
// behind. A failed kernel copy may instead be carried on by the plain loop,
// and the run then ends as if nothing had failed. Some cases repeat with the
// kernel copy unavailable throughout, or with no unnamed files, so that the
// plain copy and the creation under the archive's name are swept as well.
//
// Which calls are ar's own. The dynamic loader, the C library's start-up and
// a sanitizer runtime make calls of the same kinds before main, and a
// sanitizer may make more at exit; failing those tests them, not ar. So each
// case is first run once under strace with its calls traced, and the trace
// is replayed: a descriptor belongs to ar when it came from an open of a
// relative path (the archive, a member file, the archive's directory for an
// unnamed new archive) or of a path in the spool directory (a spool file);
// a call counts as ar's when it works on such a descriptor (link calls
// always do: only ar makes them). The Nth call of a kind in that trace is
// the Nth in the faulted run too, since both runs do exactly the same thing
// up to the fault; the faulted run's own trace confirms that the call that
// failed was the one chosen. Standard error is left alone: a lost warning is
// not a failure of ar's.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

constexpr long FILE_DATE = 1700000100;
constexpr size_t HEADER_BYTES = 60;

// The kinds of call that are failed, in the order they are swept.
const char *const FAULT_CALLS[] = {"read",     "write",   "lseek",  "ftruncate",
                                   "fallocate", "pwrite64", "pread64", "linkat",
                                   "copy_file_range", "sendfile"};

// The kernel's copy calls may fail and the copy go on through a plain
// read/write loop; a run that then ends as if nothing had failed is right.
// So may a journal's name that finds no room: the change then goes on
// without a journal.
bool may_recover(const std::string &kind, const std::string &line, const char *err_name)
{
    if (kind == "linkat")
        return strcmp(err_name, "ENOSPC") == 0 && line.find("-journal\"") != std::string::npos;
    return kind == "copy_file_range" || kind == "sendfile";
}

std::string strace_path()
{
    const char *const candidates[] = {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"};
    for (const char *c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return "";
}

// A hex dump of at most the first 1 KiB.
std::string hex_head(const std::string &bytes)
{
    if (bytes.size() <= 1024)
        return hex(bytes);
    return hex(bytes.substr(0, 1024)) + "... (" + std::to_string(bytes.size()) + " bytes)\n";
}

struct FileArg {
    std::string name;
    std::string data;
};

struct FaultCase : Labelled {
    std::vector<std::string> args;   // the words after the program
    bool archive_exists;             // false: the run creates lib.a
    bool quick;                      // -q: whole new members may remain
    std::vector<FileArg> files;      // file operands present in the directory
    std::vector<std::string> added;  // -q: the files appended, in order
    bool large = false;              // the archive with members past 64 KiB
    bool no_kernel_copy = false;     // every kernel copy call fails with EXDEV
    bool no_unnamed_file = false;    // an unnamed file (O_TMPFILE) cannot be made
};

std::string bytes_of(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned v = seed;
    for (size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        s[i] = static_cast<char>(v >> 16);
    }
    return s;
}

std::vector<Member> old_members()
{
    return {
        {"a.o", bytes_of(20, 1)},
        {"b.o", bytes_of(11, 2)},
        {"a_rather_long_member_name.o", bytes_of(301, 3)},
        {"c.o", bytes_of(1000, 4)},
    };
}

std::vector<Member> large_members()
{
    return {
        {"a.o", bytes_of(20, 5)},
        {"big.o", bytes_of(100001, 6)},
        {"c.o", bytes_of(70000, 7)},
        {"d.o", bytes_of(3, 8)},
    };
}

const std::vector<FileArg> &operand_files()
{
    static const std::vector<FileArg> files = {
        {"a.o", bytes_of(5, 11)},       // smaller than the member a.o
        {"c.o", bytes_of(12001, 12)},   // larger than the member c.o, two blocks
        {"n.o", bytes_of(701, 13)},     // not a member
        {"p.o", bytes_of(9000, 14)},    // not a member
        {"a.o", bytes_of(90001, 15)},   // far larger than the member a.o
    };
    return files;
}

std::vector<FaultCase> fault_cases()
{
    const std::vector<FileArg> &f = operand_files();
    return {
        {"ReplaceBySmallerFile", {"-rS", "lib.a", "a.o"}, true, false, {f[0]}, {}},
        {"ReplaceByLargerFile", {"-rS", "lib.a", "c.o"}, true, false, {f[1]}, {}},
        {"ReplaceAddsNewFile", {"-rS", "lib.a", "n.o"}, true, false, {f[2]}, {}},
        {"ReplaceAddsBeforePosition", {"-rbS", "b.o", "lib.a", "n.o"}, true, false, {f[2]}, {}},
        {"Delete", {"-dS", "lib.a", "b.o"}, true, false, {}, {}},
        {"Move", {"-mS", "lib.a", "a.o"}, true, false, {}, {}},
        {"QuickAppend", {"-qS", "lib.a", "n.o", "p.o"}, true, true, {f[2], f[3]}, {"n.o", "p.o"}},
        {"QuickAppendCreates", {"-qS", "lib.a", "n.o", "p.o"}, false, true, {f[2], f[3]},
         {"n.o", "p.o"}},
        {"ReplaceCreates", {"-rS", "lib.a", "n.o", "p.o"}, false, false, {f[2], f[3]}, {}},
        // Members move far enough within the archive for the kernel's copy.
        {"DeleteLargeMember", {"-dS", "lib.a", "big.o"}, true, false, {}, {}, true},
        {"ReplaceByMuchLargerFile", {"-rS", "lib.a", "a.o"}, true, false, {f[4]}, {}, true},
        {"MoveLargeMember", {"-mS", "lib.a", "big.o"}, true, false, {}, {}, true},
        // The same where the kernel cannot copy between the files, so the
        // plain loop does all of it.
        {"DeleteLargeMemberPlainCopy", {"-dS", "lib.a", "big.o"}, true, false, {}, {}, true, true},
        {"ReplaceByMuchLargerFilePlainCopy", {"-rS", "lib.a", "a.o"}, true, false, {f[4]}, {},
         true, true},
        {"QuickAppendPlainCopy", {"-qS", "lib.a", "n.o", "p.o"}, true, true, {f[2], f[3]},
         {"n.o", "p.o"}, false, true},
        // A new archive where the file system has no unnamed files: it is
        // created under its name at once.
        {"QuickAppendCreatesByName", {"-qS", "lib.a", "n.o", "p.o"}, false, true, {f[2], f[3]},
         {"n.o", "p.o"}, false, false, true},
        {"ReplaceCreatesByName", {"-rS", "lib.a", "n.o", "p.o"}, false, false, {f[2], f[3]}, {},
         false, false, true},
    };
}

// One traced call: its kind and whether it is ar's own.
struct Call {
    std::string name;
    bool own;
    std::string line;
};

// Parses a trace of open, close and the fault kinds into ar's calls.
std::vector<Call> parse_trace(const std::string &trace, const std::string &spool_dir)
{
    std::vector<Call> calls;
    std::set<long> own_fds;
    for (const std::string &line : split_lines(trace)) {
        size_t i = 0;
        while (i < line.size() && (isdigit(static_cast<unsigned char>(line[i])) || line[i] == ' '))
            ++i;
        size_t paren = line.find('(', i);
        if (paren == std::string::npos)
            continue;
        std::string name = line.substr(i, paren - i);
        if (name.empty() || !isalpha(static_cast<unsigned char>(name[0])))
            continue;
        size_t eq = line.rfind(") = ");
        long result = eq == std::string::npos ? -1 : strtol(line.c_str() + eq + 4, nullptr, 10);
        std::string args = line.substr(paren + 1);
        if (name == "open" || name == "openat") {
            // openat(AT_FDCWD, "path", ...) or open("path", ...)
            size_t q = args.find('"');
            size_t q2 = q == std::string::npos ? q : args.find('"', q + 1);
            if (q2 == std::string::npos || result < 0)
                continue;
            std::string path = args.substr(q + 1, q2 - q - 1);
            bool own = path[0] != '/' || path.compare(0, spool_dir.size() + 1, spool_dir + "/") == 0;
            if (own)
                own_fds.insert(result);
            else
                own_fds.erase(result);
            continue;
        }
        if (name == "close") {
            own_fds.erase(strtol(args.c_str(), nullptr, 10));
            continue;
        }
        bool known = false;
        for (const char *k : FAULT_CALLS)
            known = known || name == k;
        if (!known)
            continue;
        bool own = name == "linkat" || own_fds.count(strtol(args.c_str(), nullptr, 10)) > 0;
        calls.push_back({name, own, line});
    }
    return calls;
}

std::string traced_calls()
{
    std::string s = "open,openat,close";
    for (const char *k : FAULT_CALLS)
        s += std::string(",") + k;
    return s;
}

class FaultSweep : public ::testing::TestWithParam<FaultCase> {
protected:
    TempDir tmp;
    std::string work = tmp / "work";
    std::string spool = tmp / "spool";
    std::string old_bytes;
    int tmpfile_open = 0;  // no_unnamed_file: which openat call makes the unnamed file

    void SetUp() override
    {
        make_dirs(work);
        make_dirs(spool);
        old_bytes = archive_bytes(GetParam().large ? large_members() : old_members());
    }

    // Puts the directory back as it was before any run.
    void reset(const FaultCase &c)
    {
        for (const std::string &n : list_dir(work))
            unlink((work + "/" + n).c_str());
        for (const std::string &n : list_dir(spool))
            unlink((spool + "/" + n).c_str());
        if (c.archive_exists)
            write_file(work + "/lib.a", old_bytes);
        for (const FileArg &fa : c.files) {
            write_file(work + "/" + fa.name, fa.data);
            set_mtime(work + "/" + fa.name, FILE_DATE);
        }
    }

    // The case's run under strace as s says, its children followed, with
    // the failures that last the whole run added.
    RunResult traced(Strace s, const FaultCase &c)
    {
        s.program(strace_path()).follow();
        if (c.no_kernel_copy)
            s.inject("copy_file_range:error=EXDEV").inject("sendfile:error=EINVAL");
        if (c.no_unnamed_file && tmpfile_open > 0)
            s.inject("openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfile_open));
        RunOptions o;
        o.env = {"TMPDIR=" + spool};
        return traced_ar_at(s, work, c.args, o).r;
    }
};

// The byte length of a fresh member made from a file (short names only).
size_t fresh_member_length(const FileArg &f)
{
    return HEADER_BYTES + f.data.size() + (f.data.size() % 2);
}

TEST_P(FaultSweep, EveryFailedCallLeavesTheArchiveWhole)
{
    const FaultCase &c = GetParam();
    if (strace_path().empty()) {
        const char *ci = getenv("CI");
        if (ci != nullptr && strcmp(ci, "true") == 0)
            FAIL() << "strace is required in CI for the fault sweep";
        GTEST_SKIP() << "strace not installed";
    }

    // Which openat makes the unnamed file, when that is to fail throughout.
    if (c.no_unnamed_file) {
        reset(c);
        std::string open_trace = tmp / "open.trace";
        RunResult r = traced(Strace().log(open_trace).trace("openat"), c);
        ASSERT_EQ(r.status, 0) << describe({"strace", "openat run"}, r);
        std::string t = read_file(open_trace);
        int n = 0;
        for (const std::string &line : split_lines(t)) {
            if (line.find("openat(") == std::string::npos)
                continue;
            ++n;
            if (line.find("O_TMPFILE") != std::string::npos) {
                tmpfile_open = n;
                break;
            }
        }
        ASSERT_GT(tmpfile_open, 0) << "no unnamed file was made:\n" << t;
    }

    // The run without faults: it must succeed, and it gives the new archive.
    reset(c);
    const std::vector<std::string> plain = ar_command(c.args);
    RunOptions po;
    po.cwd = work;
    po.env = {"TMPDIR=" + spool};
    RunResult ok = c.no_unnamed_file ? traced(Strace().trace("openat"), c) : run(plain, po);
    ASSERT_EQ(ok.status, 0) << describe(plain, ok);
    const std::string new_bytes = read_file(work + "/lib.a");
    ASSERT_TRUE(list_dir(spool).empty());

    // The states a failed run may leave.
    std::vector<std::string> allowed;
    if (c.quick) {
        std::string base = c.archive_exists ? old_bytes : std::string(MAGIC);
        size_t at = base.size();
        allowed.push_back(new_bytes.substr(0, at));
        for (const std::string &name : c.added) {
            for (const FileArg &fa : c.files)
                if (fa.name == name)
                    at += fresh_member_length(fa);
            allowed.push_back(new_bytes.substr(0, at));
        }
        ASSERT_EQ(at, new_bytes.size()) << "the appended members add up to the new archive";
    } else {
        allowed.push_back(c.archive_exists ? old_bytes : std::string(MAGIC));
    }
    bool may_be_missing = !c.archive_exists;

    // Count ar's own calls of each kind.
    reset(c);
    std::string count_trace = tmp / "count.trace";
    RunResult counted = traced(Strace().log(count_trace).trace(traced_calls()), c);
    ASSERT_EQ(counted.status, 0) << describe({"strace", "count run"}, counted);
    std::vector<Call> calls = parse_trace(read_file(count_trace), spool);

    std::set<std::string> message_names = {"lib.a", "temporary file"};
    for (const FileArg &fa : c.files)
        message_names.insert(fa.name);

    int injected = 0, damaged = 0, misreported = 0, not_ours = 0, reported = 0, recovered = 0;
    // The first few failures in full, the rest in one line each.
    auto report = [&reported](const std::string &what, const std::string &details) {
        if (++reported <= 4)
            ADD_FAILURE() << what << "\n" << details;
        else
            ADD_FAILURE() << what;
    };
    std::map<std::string, int> per_kind;
    for (const char *err_name : {"ENOSPC", "EIO"}) {
        const char *err_text = strerror(strcmp(err_name, "ENOSPC") == 0 ? ENOSPC : EIO);
        for (const char *kind : FAULT_CALLS) {
            int n = 0;
            for (const Call &call : calls) {
                if (call.name != kind)
                    continue;
                ++n;
                if (!call.own) {
                    ++not_ours;
                    continue;
                }
                if (c.no_kernel_copy && may_recover(kind, call.line, err_name) &&
                    strcmp(kind, "linkat") != 0)
                    continue;
                reset(c);
                std::string fault_trace = tmp / "fault.trace";
                std::string inject = std::string(kind) + ":error=" + err_name +
                                     ":when=" + std::to_string(n);
                // The blanket failures of the kernel copy calls need those
                // calls traced as well, or strace drops the Nth fault.
                std::string filter = kind;
                if (c.no_kernel_copy)
                    filter += ",copy_file_range,sendfile";
                if (c.no_unnamed_file && strcmp(kind, "openat") != 0)
                    filter += ",openat";
                RunResult r = traced(Strace().log(fault_trace).trace(filter).inject(inject), c);
                ++injected;
                ++per_kind[kind];
                std::string what = std::string(c.label) + ": " + kind + " #" +
                                   std::to_string(n) + " fails with " + err_name + " (" +
                                   call.line + ")";

                // The call that failed is the one chosen, and only that one.
                std::string ft = read_file(fault_trace);
                std::vector<std::string> failed_calls;
                for (const std::string &line : split_lines(ft)) {
                    size_t b = line.find_first_not_of("0123456789 ");
                    if (line.find(" (INJECTED)") != std::string::npos && b != std::string::npos &&
                        line.compare(b, strlen(kind) + 1, std::string(kind) + "(") == 0)
                        failed_calls.push_back(line);
                }
                EXPECT_EQ(failed_calls.size(), 1u) << what << ": not exactly one call failed\n"
                                                   << ft;
                if (failed_calls.size() == 1) {
                    const std::string &got = failed_calls[0];
                    size_t p1 = got.find('('), p2 = call.line.find('(');
                    std::string got_fd = got.substr(p1, got.find_first_of(",)", p1) - p1);
                    std::string want_fd =
                        call.line.substr(p2, call.line.find_first_of(",)", p2) - p2);
                    EXPECT_EQ(got_fd, want_fd) << what << ": a different call failed: " << got;
                }

                // Status 1 and one message naming a file with the injected error.
                std::string err = r.err;
                const std::string creating = "ar: creating archive lib.a\n";
                if (!c.archive_exists && err.compare(0, creating.size(), creating) == 0)
                    err = err.substr(creating.size());
                if (may_recover(kind, call.line, err_name) && r.status == 0 && r.signal == 0 &&
                    err.empty() &&
                    file_exists(work + "/lib.a") && read_file(work + "/lib.a") == new_bytes &&
                    list_dir(spool).empty()) {
                    ++recovered;
                    continue;
                }
                bool one_line = !err.empty() && err.find('\n') == err.size() - 1;
                bool named = false;
                for (const std::string &nm : message_names)
                    named = named || err == "ar: " + nm + ": " + err_text + "\n";
                if (r.status != 1 || r.signal != 0 || !one_line || !named) {
                    ++misreported;
                    report(what + ": expected status 1 and one line \"ar: <file>: " + err_text +
                           "\"", describe(c.args, r));
                }

                // The archive as the rule says, no spool file, nothing else left.
                bool exists = file_exists(work + "/lib.a");
                std::string now = exists ? read_file(work + "/lib.a") : "";
                bool fine = exists ? std::find(allowed.begin(), allowed.end(), now) != allowed.end()
                                   : may_be_missing;
                std::vector<std::string> left = list_dir(spool);
                std::vector<std::string> listing = list_dir(work);
                std::vector<std::string> want_listing;
                for (const FileArg &fa : c.files)
                    want_listing.push_back(fa.name);
                if (exists)
                    want_listing.push_back("lib.a");
                std::sort(want_listing.begin(), want_listing.end());
                if (!fine || !left.empty() || listing != want_listing) {
                    ++damaged;
                    std::string names;
                    for (const std::string &l : left)
                        names += " spool/" + l;
                    for (const std::string &l : listing)
                        names += " " + l;
                    std::string shown = "files:" + names + "\narchive expected (" +
                                        (may_be_missing ? "missing, or " : "") + "one of " +
                                        std::to_string(allowed.size()) + "); first of them:\n" +
                                        hex_head(allowed[0]) + "archive now (" +
                                        (exists ? std::to_string(now.size()) + " bytes"
                                                : std::string("missing")) +
                                        "):\n" + hex_head(now) + describe(c.args, r);
                    report(what + ": archive damaged or files left behind", shown);
                }
            }
        }
    }
    std::string kinds;
    for (const auto &k : per_kind)
        kinds += " " + k.first + "=" + std::to_string(k.second);
    printf("[fault sweep] %s: %d faults injected (%s), %d left a damaged archive, %d misreported, "
           "%d recovered (through the plain copy, or without a journal), %d calls skipped as not ar's\n",
           c.label.c_str(), injected, kinds.c_str() + (kinds.empty() ? 0 : 1), damaged, misreported,
           recovered, not_ours);
    EXPECT_GE(injected, 10) << "the sweep found too few calls to fail";
    EXPECT_EQ(damaged, 0);
}

INSTANTIATE_TEST_SUITE_P(WritingOperations, FaultSweep, ::testing::ValuesIn(fault_cases()),
                         ByLabel());

}  // namespace

// ---------------------------------------------------------------------------
// Failed reads, injected with strace: whichever read of the archive fails
// (magic, header, long name, data or pad byte), the run ends reporting the
// archive's name. Every read in turn is made to fail.

TEST(FailedReads, EveryFailedReadNamesTheArchive)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string lib = archive_bytes({{"abcdefghijklmnopq", "odd"}, {"b.o", "bb"}});
    struct Op {
        const char *flag;
        std::string out;  // the output of a run without a fault
    };
    // Every call that can read the archive's bytes.
    const std::string reads = "read,pread64,readv,preadv,preadv2,copy_file_range,sendfile,splice";
    for (const Op &op : {Op{"-t", "abcdefghijklmnopq\nb.o\n"}, Op{"-p", "oddbb"}, Op{"-x", ""}}) {
        int failed = 0;
        for (int nth = 1; nth <= 12; ++nth) {
            SCOPED_TRACE(std::string(op.flag) + ", read number " + std::to_string(nth) + " fails");
            TempDir dir;
            write_file(dir / "lib.a", lib);
            // The nth read of the archive fails.
            Ran r = traced_ar(Strace()
                                  .log(dir / "strace.log")
                                  .path(dir / "lib.a")
                                  .trace(reads)
                                  .inject(reads + ":error=EIO:when=" + std::to_string(nth)),
                              dir, {op.flag, "lib.a"});
            bool injected = read_file(dir / "strace.log").find("(INJECTED)") != std::string::npos;
            if (injected && r.r.status != 0) {
                ++failed;
                EXPECT_EQ(r.r.status, 1) << r.text();
                EXPECT_EQ(r.r.err, "ar: lib.a: Input/output error\n") << r.text();
                EXPECT_EQ(r.r.signal, 0) << r.text();
            } else {
                // No read left to fail, or one the layer retried: then the
                // run must be complete and correct.
                EXPECT_EQ(r.r.status, 0) << r.text();
                EXPECT_EQ(r.r.err, "") << r.text();
                EXPECT_EQ(r.r.out, op.out) << r.text();
            }
        }
        // At least the magic and the first window (the first header and
        // its long name) are reads.
        EXPECT_GE(failed, 2) << op.flag;
    }
}
