// The archive tool's option set, operands and the flags shared between the
// command line and the archive layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of ar_options, one per option letter.
enum : uint32_t {
    OPT_AFTER = 0x0001,         // -a: new or moved members go after position_name
    OPT_BEFORE = 0x0002,        // -b, -i: ... before position_name
    OPT_CREATE_QUIET = 0x0004,  // -c: no "creating archive" warning
    OPT_DELETE = 0x0008,        // -d
    OPT_MOVE = 0x0010,          // -m
    OPT_KEEP_TIME = 0x0020,     // -o: extracted files get the member's date
    OPT_PRINT = 0x0040,         // -p
    OPT_QUICK = 0x0080,         // -q
    OPT_REPLACE = 0x0100,       // -r
    OPT_LIST = 0x0200,          // -t
    OPT_TRUNCATE = 0x0400,      // -T (cleared by -L): names limited to 15 characters
    OPT_NEWER = 0x0800,         // -u: only files newer than the member
    OPT_VERBOSE = 0x1000,       // -v
    OPT_EXTRACT = 0x2000,       // -x
    OPT_TOC = 0x4000,           // -s (cleared by -S): ranlib -f after success
};

using ArOptions = uint32_t;

// The option set of this run.
extern ArOptions ar_options;
// The position operand as typed, or null without -a/-b/-i.
extern const char *position_arg;
// base_name(position_arg), pointing into the same text.
extern const char *position_name;
// Directory for spool files: "." with -l, else chosen on first use.
extern const char *spool_dir;
// Set once the archive has been opened for reading and writing.
extern bool archive_written;
// The errno of the first failed write to standard output through its
// stream (progress lines), reported at the end of the run; 0 for none.
extern int stdout_failure;

// The part of path behind its last '/', or the whole path; points into path.
const char *base_name(const char *path);

// The directory part of path ("." for a bare name) into dir; false when it
// does not fit.
bool directory_of(const char *path, char *dir, size_t size);
