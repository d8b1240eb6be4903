// Rewriting an archive in place. While an operation walks the archive it
// records the new body as a plan: runs of bytes kept from the archive, fresh
// members staged in a spool file, and pad bytes. archive_apply then writes
// only what changes, moving kept runs within the file, and undoes all of it
// should a step fail, so the archive is left either as it was or as the
// new one.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "ar/archive/archive.h"
#include "ar/safety/journal.h"

// Where the bytes of a run of the new body come from.
enum class SegmentKind {
    kept,     // the archive itself, at from
    spooled,  // a spool file, at from
    pad,      // one newline pad byte, written anew
};

// One run of the new body.
struct Segment {
    SegmentKind kind;
    int spool;      // spooled runs: the file that holds the bytes
    off_t from;     // kept and spooled runs: where the bytes are now
    int64_t length;
    int64_t moved;  // kept runs: bytes already moved into place
};

// The new body, or one part of it, with the spool its fresh members go to.
struct Plan {
    const char *archive;  // the archive's name, for the format error of a file that ends early
    Segment *items;
    int32_t count;
    int32_t slots;
    int spool;        // staging file for fresh members
    off_t spool_end;  // where the next fresh member goes in it
    bool relocated;   // its kept members change order with the rest of the body
};

// An empty plan of the archive ar staging into spool.
void plan_init(Plan *plan, const Archive *ar, int spool);

// Keeps the member that header_read has just read, unchanged. It must lie
// whole within the archive (else the format error); its pad byte, when it
// is not a newline, becomes one.
void plan_keep_member(Plan *plan, Archive *ar);

// Adds a fresh member made from an open file operand.
void plan_put_file(Plan *plan, int file, const char *operand, const struct stat *st);

// Replaces the archive body behind the magic with the plans, in order, and
// truncates the archive to its new length.
void archive_apply(Archive *ar, Plan *const *plans, int count);
