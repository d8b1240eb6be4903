// An archive whose pages are not in the page cache (made so here by telling
// the kernel to drop them) is read in at once by the runs that walk its
// headers, and never by quick append, which reads no header; either way
// the run gives what it gives on a cached archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture.h"
#include "tests/harness.h"

namespace {

// Syncs path and drops its pages from the page cache; false where they
// stay (a memory file system keeps them).
bool make_cold(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool cold = fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    long page = sysconf(_SC_PAGESIZE);
    void *map = cold ? mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    unsigned char in_core = 1;
    cold = map != MAP_FAILED && mincore(map, static_cast<size_t>(page), &in_core) == 0 &&
           !(in_core & 1);
    if (map != MAP_FAILED)
        munmap(map, static_cast<size_t>(page));
    close(fd);
    return cold;
}

struct ColdCase : Labelled {
    std::vector<std::string> args;
    bool reads_in;  // the run reads the archive's missing pages in
    std::string out;
};

class ColdArchive : public ::testing::TestWithParam<ColdCase> {};

TEST_P(ColdArchive, RunsThatWalkItReadItInAtOnce)
{
    if (!strace_usable())
        GTEST_SKIP() << "strace cannot trace here";
    const ColdCase &c = GetParam();
    TempDir dir;
    const std::vector<Member> members = {{"a.o", filler(300000, 1)}, {"b.o", filler(5000, 2)},
                                         {"c.o", filler(200000, 3)}};
    write_file(dir / "lib.a", archive_bytes(members));
    write_file(dir / "d.o", "new");
    set_mtime(dir / "d.o", 1700000000);
    if (!make_cold(dir / "lib.a"))
        GTEST_SKIP() << "the file system keeps every page in memory";
    Ran r = traced_ar(Strace().log(dir / "log").show_paths().trace(SENDFILE_CALL), dir, c.args);
    EXPECT_EQ(r.r.status, 0) << r.text();
    EXPECT_EQ(r.r.out, c.out) << r.text();
    const std::string log = read_file(dir / "log");
    // Read in: sent to the null device.
    const bool sent = log.find(std::string(SENDFILE_CALL) + "(") != std::string::npos;
    EXPECT_EQ(sent && log.find("</dev/null>") != std::string::npos, c.reads_in) << log;
    EXPECT_EQ(read_file(dir / "lib.a").substr(0, 8 + 60 + 300000), archive_bytes({members[0]}))
        << "the first member is whole";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ColdArchive,
    ::testing::Values(ColdCase{{"List"}, {"-t", "lib.a"}, true, "a.o\nb.o\nc.o\n"},
                      ColdCase{{"Delete"}, {"-dS", "lib.a", "b.o"}, true, ""},
                      ColdCase{{"QuickAppend"}, {"-qS", "lib.a", "d.o"}, false, ""}),
    ByLabel());

}  // namespace
