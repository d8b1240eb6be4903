// A plain in-memory model of the archive tool's writing operations: quick
// append (-q), replace (-r, with -u and -a/-b), delete (-d) and move (-m).
// It takes the archive's bytes, the command and the files the operands name,
// and gives the archive's bytes afterwards, the standard output, the
// standard error and the exit status that the tool must produce. It shares
// no code with the tool: the archive is parsed into whole members, the
// operation is applied to lists of members, and the result is put together
// from strings.
#pragma once

#include <map>
#include <string>
#include <vector>

// A file operand as the tool finds it: its contents and its status.
struct RefFile {
    std::string data;
    long long mtime = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0100644;
};

// One writing command; the option letters already resolved (-T followed by
// -L gives truncate false, and so on).
struct RefCommand {
    char op = 'r';  // 'q', 'r', 'd' or 'm'
    bool verbose = false;
    bool truncate = false;
    bool newer = false;
    bool create_quiet = false;
    bool after = false;
    bool before = false;                // -b or -i
    std::string position;               // as typed, with after or before
    std::string archive;                // the archive operand as typed
    std::vector<std::string> operands;  // member operands as typed
};

// An archive file: whether it exists, and its bytes.
struct RefArchive {
    bool exists = false;
    std::string bytes;
};

struct RefResult {
    RefArchive archive;  // the archive file afterwards
    std::string out;     // standard output
    std::string err;     // standard error
    int status = 0;      // exit status
};

// The name the tool's messages begin with.
constexpr char REF_PROGRAM[] = "ar";

// Runs cmd on archive. files maps each operand, as typed, that can be opened
// to its file; an operand not in the map cannot be opened (no such file).
// Covers regular files whose member names the reader accepts (not empty,
// shorter than 253 characters, under -T not beginning with a space).
RefResult reference_run(const RefCommand &cmd, const RefArchive &archive,
                        const std::map<std::string, RefFile> &files);

// The member names of an archive in order, as a reader sees them; for
// failure messages.
std::vector<std::string> reference_member_names(const std::string &bytes);
