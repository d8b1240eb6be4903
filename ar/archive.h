// The open archive: opening it (creating, locking, recovering from a
// journal a stopped run left), the read-ahead window its headers are read
// through, and walking its members. Every function here either succeeds or
// ends the run with one message and status 1.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "ar/format.h"
#include "ar/journal.h"

// The open archive. It is read with positioned reads at cursor, so the
// descriptor's own file position means nothing.
struct Archive {
    int fd;
    off_t length;        // the length when it was opened
    off_t cursor;        // where the next header (or the current data) is read
    off_t member_start;  // where the member read last begins: its header
    dev_t device;        // the file's identity, for telling it from others
    ino_t inode;
    bool unnamed;        // made by this run, named only by archive_settle
    char pending_name[PATH_MAX];  // the name an unnamed archive gets when settled
    char journal_path[PATH_MAX];  // "" when no journal can be kept
    char journal_dir[PATH_MAX];
    Journal journal;     // the journal of the change under way
};

// Opens archive_path with flags (O_RDONLY, O_RDWR, optionally O_CREAT),
// creating, locking and checking the magic as needed, and fills *ar; reading
// starts behind the magic. Returns whether this call made the file. A
// missing archive is made where the name leads, also through a symbolic
// link whose target does not exist yet.
bool archive_open(Archive *ar, int flags);

// Closes the archive, releasing its lock.
void archive_close(Archive *ar);

// Up to len bytes of the archive at offset, as pread would give them,
// through the read-ahead window.
ssize_t archive_read(const Archive *ar, void *buf, size_t len, off_t offset);

// Forgets what the window holds: the archive's bytes are about to change.
void archive_forget_window();

// Reads the next header into member_header; 1 when read, 0 at the end.
int header_read(Archive *ar);

// Moves the read position past the current member.
void member_skip(Archive *ar);

// Checks that the data and pad byte of the member just read lie within the
// archive, as a copy would need them, and moves the read position past it.
// Returns where its data ends; *pad_is_newline tells, for an odd member,
// whether its pad byte is the newline the format asks for.
off_t member_skip_checked(Archive *ar, bool *pad_is_newline);

// The directory part of path ("." for a bare name) into dir; false when it
// does not fit.
bool directory_of(const char *path, char *dir, size_t size);

// The warning that an archive is being made, unless -c.
void warn_creating();
