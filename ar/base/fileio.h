// Low-level data movement for the archive layer. Each helper reports its
// failure with errno set, as false or, for the copies, as the CopyFault
// that says which side failed; the caller decides which file to name in
// the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

// Which side of a transfer failed.
enum class CopyFault { none, read, write, short_source };

// write() until all of buf is out.
bool write_all(int fd, const void *buf, size_t len);

// writev() until all of the count pieces of iov are out; iov is used up.
bool writev_all(int fd, struct iovec *iov, int count);

// pwrite() until all of buf is out.
bool pwrite_all(int fd, const void *buf, size_t len, off_t offset);
// The same, *done counting the bytes that went out, also when it fails.
bool pwrite_counted(int fd, const void *buf, size_t len, off_t offset, size_t *done);

// Copies len bytes from src (at *src_off, or its file position when
// src_off is null) to dst (at *dst_off, or its file position when null),
// advancing the offsets given. Uses the kernel's copy calls where the two
// files allow them and falls back to a buffered loop, which also tells a
// failing read from a failing write. On failure *moved tells how many bytes
// arrived.
CopyFault copy_data(int src, off_t *src_off, int dst, off_t *dst_off, int64_t len,
                    int64_t *moved);

// Moves len bytes within one file from offset from to offset to (the ranges
// may overlap), in the order that never overwrites bytes not yet moved.
// *moved counts the bytes that reached their place: when from > to they are
// the front of the range, otherwise its back.
CopyFault move_within(int fd, off_t from, off_t to, int64_t len, int64_t *moved);

// A running checksum of a stream of bytes: four 64-bit lanes over 32-byte
// blocks, each word multiplied in, then folded with the length. It finds
// damaged bytes; it is no defence against a forger (the journal is trusted
// by its owner, mode and links, not by its checksums).
struct Checksum {
    uint64_t lane[4];
    uint64_t total;
    unsigned char tail[32];
    size_t tail_length;
};
void checksum_start(Checksum *c);
void checksum_add(Checksum *c, const void *data, size_t len);
uint64_t checksum_end(const Checksum *c);
// The checksum of one buffer.
uint64_t checksum_of(const void *data, size_t len);

// Copies len bytes from src at *src_off to dst at *dst_off through memory,
// adding them to sum; the offsets advance.
CopyFault copy_summed(int src, off_t *src_off, int dst, off_t *dst_off, int64_t len,
                      Checksum *sum);
// Adds len bytes of fd from offset on to sum.
CopyFault sum_range(int fd, off_t offset, int64_t len, Checksum *sum);

// Makes len bytes of dst at dst_off share the blocks of src at src_off (a
// clone: no data is copied); offsets and length are multiples of the file
// system's block, the length may end at src's end. 0, or -1 with errno
// (EOPNOTSUPP, EXDEV, EINVAL where the file system cannot).
int clone_range(int src, off_t src_off, int dst, off_t dst_off, int64_t len);

// From now on, the positioned writes this file makes to fd start on their
// way to the disk as they go, a few MiB behind the writing, so that a sync
// at the end waits only for the tail; -1 stops (and starts what is left).
void writeback_pace(int fd);

// Brings the pages of [from, to) of fd that are not in the page cache into
// it at once, in order, at most the first 256 MiB of the stretch: a file
// whose pages were never read here (a clone of another file) would
// otherwise be read a piece at a time, each piece waiting for the disk.
// Nothing is read where the stretch's first MiB is cached; a failure is
// left for the reads that follow.
void read_in_missing(int fd, off_t from, off_t to);

// Whether a failed O_TMPFILE open (errno e) only means that the file system
// (or the kernel) makes no files without a name.
bool no_unnamed_files(int e);

// Opens the directory dir to sync it: a descriptor, or -1 with errno.
int open_dir(const char *dir);

// Syncs the directory open on dir_fd, so that the names in it are as
// durable as they get there. A file system that cannot sync a directory
// (EINVAL) keeps no separate state for it, and a read-only one (EROFS)
// changes nothing: both count as synced. False, with errno, where the sync
// failed.
bool sync_dir(int dir_fd);

// Gives a file opened with O_TMPFILE the name path (through /proc, which
// links it even when it was opened read-only). 0, or -1 with errno.
int link_unnamed(int fd, const char *path);
