// Writes the seed corpus of the ar fuzz target into a directory: valid and
// broken archives built by the tests' own fixtures, each behind the command
// byte of a few commands (see fuzz/ar_fuzz.cc: the byte selects the command
// modulo the table's length).
//
// usage: make_corpus DIR
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace {

struct Seed {
    const char *name;
    std::string archive;
};

std::vector<Seed> seeds()
{
    const Member a{"a.o", "member a data\n"};
    const Member b{"b.o", "odd"};
    const Member empty{"empty.o", ""};
    const Member long_name{"a_long_member_name.o", "long name data\n"};
    const Member spaced{"with space.o", "x"};
    const Member sixteen{"abcdefghijklmnop", "16 columns"};
    Member truncated{"a_long_member_name.o", "truncated form"};
    truncated.truncated = true;
    const std::string whole = archive_bytes({a, b, empty, long_name, spaced, sixteen});
    std::string bad_terminator = archive_bytes({a});
    bad_terminator[8 + 58] = ' ';
    return {
        {"magic_only", MAGIC},
        {"valid", whole},
        {"valid_truncated_names", archive_bytes({truncated, a})},
        {"cut_in_data", whole.substr(0, whole.size() - 5)},
        {"cut_in_header", whole.substr(0, 8 + 30)},
        {"bad_terminator", bad_terminator},
        {"long_name_zero", MAGIC + header("#1/0", 0, 0, 0, 0100644, 4) + "data"},
        {"long_name_cut", MAGIC + header("#1/20", 0, 0, 0, 0100644, 24) + "short"},
        {"fat", std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8)},
    };
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    // Command bytes: list, long list, print, extract, replace, replace at a
    // position, delete, move, quick append.
    const unsigned char commands[] = {0, 1, 2, 4, 10, 12, 16, 18, 21};
    int written = 0;
    for (const Seed &s : seeds()) {
        for (unsigned char c : commands) {
            // Broken archives with a few commands only; valid ones with all.
            if (s.name != std::string("valid") && c != 0 && c != 2 && c != 10 && c != 16)
                continue;
            std::string path = std::string(argv[1]) + "/" + s.name + "_" + std::to_string(c);
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr || fputc(c, f) == EOF ||
                fwrite(s.archive.data(), 1, s.archive.size(), f) != s.archive.size() ||
                fclose(f) != 0) {
                perror(path.c_str());
                return 1;
            }
            ++written;
        }
    }
    printf("%d seeds written to %s\n", written, argv[1]);
    return 0;
}
