// Standard output of the reading operations: gathered in memory and
// written in large blocks, each only after a look found that what it was
// made from is the old archive's. A walk that starts again produces its
// output again from where it stood; what reached the descriptor already is
// not written a second time.
#pragma once

#include <cstddef>
#include <cstdint>

struct OutputBuffer {
    int fd;
    const char *name;  // reported when writing fails; null: a failed write is let be
    char *data;
    size_t length;     // gathered bytes: the last ones produced
    size_t size;
    bool (*before_write)();  // the look before bytes leave; false: they may not
    int64_t produced;   // bytes this walk produced, the gathered ones included
    int64_t delivered;  // bytes that reached fd, over all walks
    bool halted;        // a look said no: output is dropped until the walk restarts
};

// Gathers len bytes, writing out what was gathered first when they do not
// fit.
void output_put(OutputBuffer *out, const void *data, size_t len);

// Room for at most need bytes (need <= size) formatted in place, writing
// out what was gathered first when they do not fit; null when output is
// halted. output_added then counts the n bytes put there.
char *output_room_flushed(OutputBuffer *out, size_t need);
inline char *output_room(OutputBuffer *out, size_t need)
{
    if (out->size - out->length < need || out->halted)
        return output_room_flushed(out, need);
    return out->data + out->length;
}
inline void output_added(OutputBuffer *out, size_t n)
{
    out->length += n;
    out->produced += static_cast<int64_t>(n);
}

// Writes out what has been gathered, after the look; false when the look
// said no (the output is then halted, what was gathered kept for
// output_restart). A failed write ends the run.
bool output_flush(OutputBuffer *out);

// Writes len bytes produced now straight to the descriptor, behind what was
// gathered, which must have been written out; the caller looked just
// before. Bytes an earlier walk delivered are left out.
void output_deliver(OutputBuffer *out, const char *data, size_t len);

// Starts a walk again from position at (at most what was produced): the
// gathered bytes from there on are dropped, and output flows again.
void output_restart(OutputBuffer *out, int64_t at);

// Output gathered in out goes out (after its look) before any fatal
// report, so that standard output and standard error keep their order;
// null to clear.
void before_report(OutputBuffer *out);
