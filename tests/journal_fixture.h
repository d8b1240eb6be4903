// What the tests of stopped changes share: journals built byte by byte in
// the tool's format, marked archives, runs of ar stopped at a named call,
// and the members of the archives they change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ar/safety/journal.h"
#include "tests/fixture.h"
#include "tests/harness.h"

// A journal as the tool writes it: a 4096-byte header (magic, version,
// flags, the archive's file system id, inode, generation and birth time, the
// nonce of its mark, its old and new length, the number of stretches, the
// checksums of table and data, the archive's stamp, the salt, the count the
// change began from, the header's checksum), the stretches (offset, length,
// where the bytes are), then their bytes from the next multiple of 4096.
// Built field by field; the checksum, the nonce and the identity are the
// tool's own functions, since they are part of the format. Version 2 has no
// salt and no count, and its checksum at 136.
struct Stretch {
    int64_t offset;
    std::string old_bytes;
};

struct JournalContents {
    int64_t old_length;
    int64_t new_length;
    std::vector<Stretch> stretches;
    uint32_t version = 3;
    int64_t count_before = -1;
};

// The identity of the file at path, as a journal's header names it.
FileIdentity identity_at(const std::string &path);

// The journal holding want for the archive at path; *nonce gets its mark's value.
std::string journal_bytes(const std::string &path, const JournalContents &want, uint64_t *nonce);

// The archive with the mark of a change in place in front.
std::string marked(std::string archive, uint64_t nonce);

// Writes bytes over the file in place: it keeps its inode, so that it is
// still the file a journal names.
void overwrite(const std::string &path, const std::string &bytes);

// A run of ar in dir stopped by SIGKILL at its when-th call of call (as
// the user o says).
RunResult killed_at(const std::string &dir, const std::string &call, int when,
                    const std::vector<std::string> &args, RunOptions o = {});

// The directory with every symbolic link followed, as messages name it.
std::string real_dir(const std::string &dir);

// Makes dir unwritable for this user, or writable again: root writes
// anywhere a mode allows nothing, so for root the directory is made
// immutable, where the file system has the attribute. False when it cannot.
bool set_unwritable(const std::string &dir, bool unwritable);

// Whether the test runs as root; without it, under CI=true, a failure.
bool need_root();

// The members of the archives the tests change.
extern const Member A, B, C;
// A file for the first member, smaller than it: the archive shrinks.
extern const std::string SMALLER_A;
// A new member of three pages and a byte.
extern const Member D;

// Expects -t, -p and -x (into xdir, which exists) of the archive at path,
// run as o says, to give exactly members, each with status 0: what a
// reader of the old archive gets.
void expect_old_members(const std::string &path, const std::vector<Member> &members,
                        const std::string &xdir, const RunOptions &o = {});

// The files the writers of the sweeps put into the archive, into dir: a.o
// (SMALLER_A), b.o (9001 bytes, larger than B) and d.o (D), all dated
// 1700000500.
void put_writer_files(const std::string &dir);

// The journal of deleting a.o from A B C: everything behind the magic is
// overwritten or cut off, and all of it is saved.
struct Deletion {
    std::string old_archive = archive_bytes({A, B, C});
    std::string new_archive = archive_bytes({B, C});
    JournalContents contents() const
    {
        return JournalContents{static_cast<int64_t>(old_archive.size()),
                               static_cast<int64_t>(new_archive.size()),
                               {{8, old_archive.substr(8)}}};
    }
};

// The message of a run that finds a change's mark without its journal.
std::string unfinished(const std::string &archive = "lib.a");
// ... and of one that finds its journal damaged.
std::string damaged_journal(const std::string &dir, const std::string &journal = "lib.a-journal");
