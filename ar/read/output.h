// Standard output of the reading operations: gathered in memory and
// written in large blocks. What may leave is the walk's to decide (it looks
// first, ar/read/ops.cc); this only gathers and writes. A walk that starts
// again produces its output again from where it stood; what reached the
// descriptor already is not written a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct OutputBuffer {
    int fd;
    const char *name;   // reported when writing fails; null: a failed write is let be
    char *data;
    size_t length;      // gathered bytes: the last ones produced
    size_t size;
    int64_t produced;   // bytes this walk produced, the gathered ones included
    int64_t delivered;  // bytes that reached fd, over all walks
};

// Whether n more bytes can be gathered.
inline bool output_fits(const OutputBuffer *out, size_t n)
{
    return out->size - out->length >= n;
}

// Where n bytes (that fit) are formatted in place; output_added then counts
// the ones put there.
inline char *output_room(OutputBuffer *out)
{
    return out->data + out->length;
}
inline void output_added(OutputBuffer *out, size_t n)
{
    out->length += n;
    out->produced += static_cast<int64_t>(n);
}

// Gathers len bytes that fit.
void output_gather(OutputBuffer *out, const void *data, size_t len);

// Writes out what has been gathered. A failed write ends the run.
void output_write(OutputBuffer *out);

// Writes len bytes produced now straight to the descriptor, behind what was
// gathered, which must have been written out. Bytes an earlier walk
// delivered are left out.
void output_deliver(OutputBuffer *out, const char *data, size_t len);

// The same for the count pieces of iov, in one call where it can be (iov is
// used up).
void output_deliver_pieces(OutputBuffer *out, struct iovec *iov, int count);

// Starts a walk again from position at (at most what was produced): the
// gathered bytes from there on are dropped.
void output_restart(OutputBuffer *out, int64_t at);
