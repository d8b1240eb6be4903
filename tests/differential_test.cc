// The writing operations of the real tool against the reference model of
// tests/reference_ar.cc: seeded random sequences of -q, -r (with -u, -a, -b,
// -i), -d and -m on random archives, among them archives as other writers
// make them (pad bytes other than a newline, name areas whose length is no
// multiple of 4, numbers placed differently in their fields, bytes behind a
// long name's terminating zero) and damaged ones. After every run the
// archive's bytes, standard output, standard error and exit status must be
// exactly what the model gives, the archive must still be the same file
// (same inode, same permissions, a symbolic link still a link), and the
// working directory must hold no file the run was not asked to make.
//
// AR_DIFF_SEED (default 1) and AR_DIFF_SEQUENCES (default 400) choose the
// cases; a mismatch report names the seed that reproduces it. The seeds are
// dealt out to PARTS tests of consecutive seeds each, which ctest runs in
// parallel.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixture.h"
#include "tests/harness.h"
#include "tests/reference_ar.h"

namespace {

// splitmix64: the same sequence on every platform and standard library.
struct Rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T>
    const T &pick(const std::vector<T> &v)
    {
        return v[below(v.size())];
    }
};

// Member names: short, 15, 16, 17 and 20 characters, two that share their
// first 15 characters with others, and names with spaces.
const std::vector<std::string> NAMES = {
    "a.o",
    "a.o.x",
    "b.o",
    "c.o",
    "p.o",
    "x.o",
    "abcdefghijklmno",
    "abcdefghijklmnop",
    "abcdefghijklmnopq",
    "abcdefghijklmnopqrst",
    "abcdefghijklmnoXY",
    "name with space.o",
    "s p",
};
// Names other writers put into archives that no operand can select.
const std::vector<std::string> FOREIGN_NAMES = {"foo.o/", "__.SYMDEF"};
const std::vector<std::string> DIRS = {"", "", "", "d1/", "d2/", "./"};
constexpr long DATE = 1700000000;

std::string random_data(Rng &rng)
{
    static const std::vector<size_t> sizes = {0, 0, 1, 2, 3, 7, 8, 13, 64, 101, 250};
    size_t n = rng.pick(sizes);
    if (rng.chance(3))
        n = 8190 + rng.below(6);  // around one copy block
    else if (rng.chance(1))
        n = 70001 + rng.below(2);
    std::string d(n, '\0');
    for (char &c : d)
        c = static_cast<char>(rng.below(256));
    return d;
}

// Left-justified numbers moved to the right of their field, or followed by
// characters a reader ignores: a header as another writer may format it.
void reformat_fields(Rng &rng, std::string &m)
{
    struct Field {
        size_t at, width;
    };
    static const Field fields[] = {{16, 12}, {28, 6}, {34, 6}, {40, 8}, {48, 10}};
    for (const Field &f : fields) {
        if (!rng.chance(30))
            continue;
        std::string text = m.substr(f.at, f.width);
        std::string digits = text.substr(0, text.find(' '));
        std::string out;
        if (digits.size() < f.width && rng.chance(50))
            out = std::string(f.width - digits.size(), ' ') + digits;  // right-justified
        else if (digits.size() + 2 <= f.width)
            out = digits + "ab";  // trailing characters behind the digits
        else
            out = text;
        out.resize(f.width, ' ');
        m.replace(f.at, f.width, out);
    }
}

// One member, sometimes in the forms other writers use.
std::string random_member(Rng &rng, std::string *name_out)
{
    Member m;
    m.name = rng.chance(8) ? rng.pick(FOREIGN_NAMES) : rng.pick(NAMES);
    m.data = random_data(rng);
    m.date = DATE + static_cast<long>(rng.below(3));
    m.uid = rng.chance(10) ? 70000 : static_cast<unsigned>(rng.below(1000));
    m.gid = static_cast<unsigned>(rng.below(100));
    m.mode = rng.chance(50) ? 0100644 : 0100755;
    if (rng.chance(30))
        m.pad = rng.pick(std::vector<char>{'\0', ' ', 'X', '\n'});
    bool long_form = m.name.size() > 16 || m.name.find(' ') != std::string::npos;
    if (m.name.size() > 15 && m.name.find(' ') == std::string::npos && rng.chance(15)) {
        m.truncated = true;
    } else if (long_form ? rng.chance(40) : rng.chance(10)) {
        // A name area of the name's own length or a little more, not
        // rounded to 4.
        m.area = static_cast<int>(m.name.size() + rng.below(6));
    }
    std::string bytes = member_bytes(m);
    std::string name = m.truncated ? m.name.substr(0, 15) : m.name;
    size_t area = 0;
    if (bytes.compare(0, 3, "#1/") == 0)
        area = static_cast<size_t>(atoi(bytes.c_str() + 3));
    if (area > m.name.size() + 1 && rng.chance(40))
        bytes[60 + m.name.size() + 1] = 'J';  // a byte behind the name's terminating zero
    reformat_fields(rng, bytes);
    *name_out = name;
    return bytes;
}

// A damaged archive: each kind ends a writing walk with a format error, or
// (a cut in the last member's data) only when that member is copied.
std::string damage(Rng &rng, std::vector<std::string> members)
{
    std::string head = MAGIC;
    switch (rng.below(10)) {
    case 0:
        return "";
    case 1:
        return std::string(MAGIC).substr(0, 7);
    case 2:
        head = "!<arhc>\n";
        break;
    case 3:
        head = "\xca\xfe\xba\xbe\x00\x00\x00\x02";
        break;
    case 4:
        members.push_back(header("z.o", DATE, 1, 1, 0100644, 4).substr(0, 1 + rng.below(59)));
        break;
    case 5:
        if (!members.empty() && members.back().size() > 60) {
            std::string &last = members.back();
            size_t body = last.size() - 60;
            last.resize(last.size() - 1 - rng.below(std::min<size_t>(body, 4)));
        }
        break;
    case 6:
        members.push_back(header("z.o", DATE, 1, 1, 0100644, 0));
        members.back()[59] = 'x';
        break;
    case 7:
        members.push_back(header(" z.o", DATE, 1, 1, 0100644, 0));
        break;
    case 8:
        members.push_back(header(rng.chance(50) ? "#1/0" : "#1/256", DATE, 1, 1, 0100644, 300));
        members.back().append(300, 'n');
        break;
    default:
        members.push_back(header("#1/20", DATE, 1, 1, 0100644, 20) + "short");
        break;
    }
    // The damaged part stands behind the intact members.
    std::string out = head;
    for (const std::string &m : members)
        out += m;
    return out;
}

RefArchive random_archive(Rng &rng, std::vector<std::string> *names)
{
    names->clear();
    if (rng.chance(12))
        return {false, ""};
    std::vector<std::string> members;
    size_t count = rng.chance(5) ? 20 + rng.below(20) : rng.below(9);
    for (size_t i = 0; i < count; ++i) {
        std::string name;
        members.push_back(random_member(rng, &name));
        names->push_back(name);
    }
    if (rng.chance(6))
        return {true, damage(rng, members)};
    std::string bytes = MAGIC;
    for (const std::string &m : members)
        bytes += m;
    return {true, bytes};
}

struct Case {
    RefCommand cmd;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Files to create, by path relative to the working directory.
    std::map<std::string, std::string> file_data;
    std::map<std::string, int> file_mode;
    std::map<std::string, long> file_mtime;
    std::map<std::string, unsigned> file_owner;  // uid and gid, set where allowed
    int archive_mode = 0644;                      // permissions of an existing archive
    bool archive_linked = false;                  // lib.a is a symbolic link to real.a
};

std::string without_dot_slash(const std::string &p)
{
    return p.compare(0, 2, "./") == 0 ? p.substr(2) : p;
}

Case random_case(Rng &rng, const std::vector<std::string> &archive_names)
{
    Case c;
    RefCommand &cmd = c.cmd;
    static const std::vector<char> ops = {'q', 'q', 'r', 'r', 'r', 'r', 'd', 'd', 'm', 'm'};
    cmd.op = rng.pick(ops);
    cmd.archive = rng.chance(85) ? "lib.a" : "./lib.a";

    auto member_like = [&]() -> std::string {
        unsigned roll = static_cast<unsigned>(rng.below(100));
        if (roll < 55 && !archive_names.empty()) {
            std::string n = rng.pick(archive_names);
            if (n.find('/') == std::string::npos)
                return n;
        }
        if (roll < 92)
            return rng.pick(NAMES);
        return "missing" + std::to_string(rng.below(3)) + ".o";
    };

    std::string letters(1, cmd.op);
    if (rng.chance(50))
        letters += 'v';
    if (rng.chance(25)) {
        letters += 'T';
        if (rng.chance(30))
            letters += 'L';
    } else if (rng.chance(5)) {
        letters += 'L';
    }
    if ((cmd.op == 'q' || cmd.op == 'r') && rng.chance(50))
        letters += 'c';
    if (cmd.op == 'r' && rng.chance(30))
        letters += 'u';
    if (rng.chance(20))
        letters += 'l';
    if ((cmd.op == 'r' || cmd.op == 'm') && rng.chance(40))
        letters += rng.pick(std::vector<char>{'a', 'b', 'i'});
    bool legacy = rng.chance(20);
    if (!legacy)
        letters += 'S';
    else
        c.env.push_back(std::string("COMMAND_MODE=") +
                        rng.pick(std::vector<std::string>{"legacy", "LEGACY", "Legacy"}));
    // The letters act in the order given, so -TL ends with truncation off
    // and -LT with it on: the loop below reads them in that order too.
    for (size_t i = letters.size(); i > 1; --i) {
        size_t j = rng.below(i);
        std::swap(letters[i - 1], letters[j]);
    }
    for (char ch : letters) {
        switch (ch) {
        case 'v': cmd.verbose = true; break;
        case 'T': cmd.truncate = true; break;
        case 'L': cmd.truncate = false; break;
        case 'c': cmd.create_quiet = true; break;
        case 'u': cmd.newer = true; break;
        case 'a': cmd.after = true; break;
        case 'b':
        case 'i': cmd.before = true; break;
        default: break;
        }
    }

    size_t count = rng.chance(5) ? 10 + rng.below(30) : 1 + rng.below(5);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && rng.chance(10)) {
            std::string again = rng.pick(cmd.operands);  // the same operand again
            cmd.operands.push_back(again);
        } else {
            cmd.operands.push_back(rng.pick(DIRS) + member_like());
        }
    }
    if (cmd.after || cmd.before) {
        if (rng.chance(20))
            cmd.position = rng.pick(cmd.operands);  // the position is an operand too
        else
            cmd.position = (rng.chance(15) ? "d1/" : "") + member_like();
    }

    c.archive_mode = rng.pick(std::vector<int>{0644, 0600, 0664});
    c.archive_linked = rng.chance(10);
    c.argv = {TEST_AR, (rng.chance(20) ? "" : "-") + letters};
    if (cmd.after || cmd.before)
        c.argv.push_back(cmd.position);
    c.argv.push_back(cmd.archive);
    for (const std::string &op : cmd.operands)
        c.argv.push_back(op);

    if (cmd.op == 'q' || cmd.op == 'r') {
        for (const std::string &op : cmd.operands) {
            std::string path = without_dot_slash(op);
            if (c.file_data.count(path) != 0 || op.find("missing") != std::string::npos ||
                rng.chance(8))
                continue;
            c.file_data[path] = random_data(rng);
            c.file_mode[path] = rng.pick(std::vector<int>{0644, 0600, 0755, 0444, 0640});
            c.file_owner[path] = rng.pick(std::vector<unsigned>{0, 501, 4096 + 20, 65536 + 5});
            c.file_mtime[path] = rng.chance(5) ? -5 - static_cast<long>(rng.below(3))
                                               : DATE - 1 + static_cast<long>(rng.below(4));
        }
    }
    return c;
}

// Every path under dir, relative to it, directories with a trailing '/'.
void list_tree(const std::string &dir, const std::string &prefix, std::set<std::string> &out)
{
    DIR *d = opendir((dir + "/" + prefix).c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string rel = prefix + name;
        struct stat st;
        if (lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.insert(rel + "/");
            list_tree(dir, rel + "/", out);
        } else {
            out.insert(rel);
        }
    }
    closedir(d);
}

std::string names_text(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += " [" + n + "]";
    return s.empty() ? " (none)" : s;
}

// Runs one case in a fresh directory holding archive; returns "" when the
// tool did what the model says, else the report. *after gets the archive
// the tool left.
std::string run_case(const Case &c, const RefArchive &archive, RefArchive *after)
{
    TempDir dir;
    std::set<std::string> expected_tree = {"spool/"};
    make_dirs(dir / "spool");
    // The archive is rewritten in place: the same file, with its
    // permissions, and a symbolic link stays a link to it.
    struct stat before = {};
    if (archive.exists) {
        std::string target = c.archive_linked ? "real.a" : "lib.a";
        write_file(dir / target, archive.bytes);
        chmod((dir / target).c_str(), static_cast<mode_t>(c.archive_mode));
        if (c.archive_linked) {
            if (symlink("real.a", (dir / "lib.a").c_str()) != 0)
                return "cannot make the link lib.a";
            expected_tree.insert("real.a");
        }
        expected_tree.insert("lib.a");
        if (stat((dir / "lib.a").c_str(), &before) != 0)
            return "cannot stat lib.a";
    }
    std::map<std::string, RefFile> files;
    for (const auto &[path, data] : c.file_data) {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            make_dirs(dir / path.substr(0, slash));
            expected_tree.insert(path.substr(0, slash + 1));
        }
        write_file(dir / path, data);
        // Owners beyond 16 bits test the header's id fields; only root may
        // give files away, elsewhere the files keep the caller's ids.
        unsigned owner = c.file_owner.at(path);
        if (owner != 0 && chown((dir / path).c_str(), owner, owner) != 0) {
            // Not root: the ids stay as they are; stat below reports them.
        }
        chmod((dir / path).c_str(), static_cast<mode_t>(c.file_mode.at(path)));
        set_mtime(dir / path, c.file_mtime.at(path));
        expected_tree.insert(path);
    }
    for (const std::string &op : c.cmd.operands) {
        auto it = c.file_data.find(without_dot_slash(op));
        if (it == c.file_data.end())
            continue;
        struct stat st;
        if (stat((dir / it->first).c_str(), &st) != 0)
            return "cannot stat " + it->first;
        RefFile f;
        f.data = it->second;
        f.mtime = st.st_mtime;
        f.uid = st.st_uid;
        f.gid = st.st_gid;
        f.mode = st.st_mode;
        files[op] = f;
    }

    RefResult want = reference_run(c.cmd, archive, files);
    RunOptions options;
    options.cwd = dir.path();
    options.env = c.env;
    options.env.push_back("TMPDIR=" + (dir / "spool"));
    RunResult got = run(c.argv, options);

    after->exists = file_exists(dir / "lib.a");
    after->bytes = after->exists ? read_file(dir / "lib.a") : "";
    if (want.archive.exists)
        expected_tree.insert("lib.a");
    else
        expected_tree.erase("lib.a");
    std::set<std::string> tree;
    list_tree(dir.path(), "", tree);

    std::string report;
    if (got.signal != 0 || got.status != want.status)
        report += "status: expected " + std::to_string(want.status) + "\n";
    if (got.out != want.out)
        report += "stdout: expected\n" + want.out + "stdout hex expected:\n" + hex(want.out);
    if (got.err != want.err)
        report += "stderr: expected\n" + want.err;
    if (after->exists != want.archive.exists)
        report += std::string("archive: expected it ") +
                  (want.archive.exists ? "to exist" : "not to exist") + "\n";
    else if (after->bytes != want.archive.bytes)
        report += "archive bytes differ\nexpected members:" +
                  names_text(reference_member_names(want.archive.bytes)) +
                  "\ngot members:" + names_text(reference_member_names(after->bytes)) +
                  "\nexpected:\n" + hex(want.archive.bytes) + "got:\n" + hex(after->bytes);
    struct stat now;
    if (want.archive.exists && after->exists && stat((dir / "lib.a").c_str(), &now) == 0) {
        mode_t mask = umask(0);
        umask(mask);
        int mode_wanted = archive.exists ? c.archive_mode : 0666 & ~static_cast<int>(mask);
        if (archive.exists && now.st_ino != before.st_ino)
            report += "archive: no longer the same file (inode changed)\n";
        if (static_cast<int>(now.st_mode & 07777) != mode_wanted) {
            char text[64];
            snprintf(text, sizeof text, "archive: permissions %o, expected %o\n",
                     static_cast<unsigned>(now.st_mode & 07777),
                     static_cast<unsigned>(mode_wanted));
            report += text;
        }
        struct stat link;
        if (c.archive_linked && archive.exists &&
            (lstat((dir / "lib.a").c_str(), &link) != 0 || !S_ISLNK(link.st_mode)))
            report += "archive: lib.a is no longer a symbolic link\n";
    }
    if (tree != expected_tree) {
        report += "files in the directory:";
        for (const std::string &p : tree)
            report += " " + p;
        report += "\nexpected:";
        for (const std::string &p : expected_tree)
            report += " " + p;
        report += "\n";
    }
    if (report.empty())
        return "";
    std::string env_text;
    for (const std::string &e : c.env)
        env_text += e + " ";
    return "environment: " + env_text + "\n" + describe(c.argv, got) + report +
           "archive before:\n" + (archive.exists ? hex(archive.bytes) : "(none)\n");
}

unsigned long env_number(const char *name, unsigned long fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : fallback;
}

constexpr int PARTS = 8;

class DifferentialPart : public ::testing::TestWithParam<int> {};

TEST_P(DifferentialPart, WritingOperationsMatchReference)
{
    const unsigned long first_seed = env_number("AR_DIFF_SEED", 1);
    const unsigned long sequences = env_number("AR_DIFF_SEQUENCES", 400);
    // This part's share: the seeds [from, to), the parts together all of
    // them, each exactly once.
    const unsigned long part = static_cast<unsigned long>(GetParam());
    const unsigned long from = first_seed + sequences * part / PARTS;
    const unsigned long to = first_seed + sequences * (part + 1) / PARTS;
    constexpr int STEPS = 8;
    int failed = 0;
    int runs = 0;
    for (unsigned long s = from; s < to; ++s) {
        Rng rng{s};
        std::vector<std::string> names;
        RefArchive archive = random_archive(rng, &names);
        for (int step = 0; step < STEPS; ++step) {
            if (step > 0 && rng.chance(10))
                archive = random_archive(rng, &names);
            Case c = random_case(rng, names);
            RefArchive after;
            std::string report = run_case(c, archive, &after);
            ++runs;
            if (!report.empty()) {
                if (++failed <= 3)
                    ADD_FAILURE() << "seed " << s << " (AR_DIFF_SEED=" << s
                                  << " AR_DIFF_SEQUENCES=1), step " << step << "\n"
                                  << report;
                break;
            }
            archive = after;
            names = reference_member_names(archive.bytes);
        }
    }
    EXPECT_EQ(failed, 0) << "sequences with a mismatch, of " << to - from << " (seeds " << from
                         << " to " << to - 1 << ", " << runs << " runs)";
}

INSTANTIATE_TEST_SUITE_P(Seeds, DifferentialPart, ::testing::Range(0, PARTS),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Part" + std::to_string(info.param + 1) + "Of" +
                                    std::to_string(PARTS);
                         });

// The model itself, against hand-made expectations.

RefCommand command(char op, std::vector<std::string> operands)
{
    RefCommand c;
    c.op = op;
    c.archive = "lib.a";
    c.operands = std::move(operands);
    return c;
}

RefArchive archive_of(const std::vector<std::string> &names)
{
    std::vector<Member> members;
    for (const std::string &n : names)
        members.push_back(Member{n, "data of " + n});
    return {true, archive_bytes(members)};
}

std::map<std::string, RefFile> one_file(const std::string &operand, const std::string &data)
{
    RefFile f;
    f.data = data;
    f.mtime = DATE;
    f.uid = 501;
    f.gid = 20;
    f.mode = 0100644;
    return {{operand, f}};
}

TEST(Differential, ReferencePlacesAddedMembersByPosition)
{
    RefArchive a = archive_of({"a.o", "p.o", "c.o"});
    auto files = one_file("n.o", "new");
    RefCommand c = command('r', {"n.o"});
    EXPECT_EQ(reference_member_names(reference_run(c, a, files).archive.bytes),
              (std::vector<std::string>{"a.o", "p.o", "c.o", "n.o"}));
    c.before = true;
    c.position = "p.o";
    EXPECT_EQ(reference_member_names(reference_run(c, a, files).archive.bytes),
              (std::vector<std::string>{"a.o", "n.o", "p.o", "c.o"}));
    c.before = false;
    c.after = true;
    EXPECT_EQ(reference_member_names(reference_run(c, a, files).archive.bytes),
              (std::vector<std::string>{"a.o", "p.o", "n.o", "c.o"}));
}

TEST(Differential, ReferenceMovesInArchiveOrder)
{
    RefArchive a = archive_of({"a.o", "b.o", "c.o", "d.o"});
    RefCommand c = command('m', {"d.o", "b.o"});
    EXPECT_EQ(reference_member_names(reference_run(c, a, {}).archive.bytes),
              (std::vector<std::string>{"a.o", "c.o", "b.o", "d.o"}));
    c.operands = {"c.o"};
    c.before = true;
    c.position = "a.o";
    EXPECT_EQ(reference_member_names(reference_run(c, a, {}).archive.bytes),
              (std::vector<std::string>{"c.o", "a.o", "b.o", "d.o"}));
    c.before = false;
    c.after = true;
    EXPECT_EQ(reference_member_names(reference_run(c, a, {}).archive.bytes),
              (std::vector<std::string>{"a.o", "c.o", "b.o", "d.o"}));
}

TEST(Differential, ReferencePositionTakenByOperandIsNotFound)
{
    RefArchive a = archive_of({"a.o", "p.o", "c.o"});
    RefCommand c = command('r', {"p.o"});
    c.before = true;
    c.verbose = true;
    c.position = "p.o";
    RefResult r = reference_run(c, a, one_file("p.o", "new"));
    EXPECT_EQ(r.archive.bytes, a.bytes);
    EXPECT_EQ(r.out, "r - p.o\n");
    EXPECT_EQ(r.err, "ar: p.o: archive member not found\n");
    EXPECT_EQ(r.status, 1);
}

// The model's fresh members agree with the fixture's independent encoder.
TEST(Differential, ReferenceFreshMembersMatchFixture)
{
    const std::vector<std::string> names = {"a.o", "abcdefghijklmnop", "abcdefghijklmnopq",
                                            "abcdefghijklmnopqrst", "a b.o"};
    const std::vector<std::string> contents = {"", "x", "xy", "odd"};
    for (const std::string &name : names) {
        for (const std::string &data : contents) {
            RefCommand c = command('q', {"dir/" + name});
            c.create_quiet = true;
            RefResult r = reference_run(c, {false, ""}, one_file("dir/" + name, data));
            Member m{name, data};
            EXPECT_EQ(r.archive.bytes, archive_bytes({m})) << name << " with " << data.size()
                                                           << " bytes";
            EXPECT_EQ(r.err, "");
        }
    }
    RefCommand c = command('q', {"abcdefghijklmnopq"});
    c.truncate = true;
    RefResult r = reference_run(c, {true, MAGIC}, one_file("abcdefghijklmnopq", "odd"));
    Member m{"abcdefghijklmnopq", "odd"};
    m.truncated = true;
    EXPECT_EQ(r.archive.bytes, archive_bytes({m}));
    EXPECT_EQ(r.err, "ar: warning: abcdefghijklmnopq truncated to abcdefghijklmno\n");
}

// A copy keeps an odd name area and writes a newline pad whatever pad the
// member had.
TEST(Differential, ReferenceCopiesForeignMembersAsRead)
{
    Member odd{"abcdefghijklmnopq", "ab"};
    odd.area = 17;  // size field 19: odd
    odd.pad = 'X';
    Member gone{"b.o", "x"};
    RefArchive a = {true, archive_bytes({odd, gone})};
    RefResult r = reference_run(command('d', {"b.o"}), a, {});
    odd.pad = '\n';
    EXPECT_EQ(r.archive.bytes, archive_bytes({odd}));
    EXPECT_EQ(r.status, 0);
}

}  // namespace
