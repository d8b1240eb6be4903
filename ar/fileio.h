// Low-level data movement for the archive layer. Each helper reports its
// failure with errno set, as false or, for the copies, as the CopyFault
// that says which side failed; the caller decides which file to name in
// the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Which side of a transfer failed.
enum class CopyFault { none, read, write, short_source };

// write() until all of buf is out.
bool write_all(int fd, const void *buf, size_t len);

// pwrite() until all of buf is out.
bool pwrite_all(int fd, const void *buf, size_t len, off_t offset);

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

// Gives a file opened with O_TMPFILE the name path (through /proc, which
// links it even when it was opened read-only). 0, or -1 with errno.
int link_unnamed(int fd, const char *path);
