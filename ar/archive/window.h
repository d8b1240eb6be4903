// The read-ahead window: headers, long names, pad bytes and the data of
// small members come from one buffer that is refilled from the archive as
// this run sees it (ar/archive/view.h).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Up to len bytes of the archive at offset, as pread would give them.
ssize_t window_read(void *buf, size_t len, off_t offset);

// What the window holds: the archive's bytes from at to end (none where
// end is at).
struct WindowSpan {
    const char *data;
    off_t at;
    off_t end;
    int hits;  // reads served since the refill
};
extern WindowSpan window_span;

// window_bytes where the window does not hold the bytes whole: a refill.
const char *window_refill_bytes(size_t len, off_t offset, ssize_t *got);

// The same bytes where they lie in the window, for len of at most 128 KiB:
// *got is how many there are (fewer only at the end, -1 when the read
// failed). They stay there until the window's next call.
inline const char *window_bytes(size_t len, off_t offset, ssize_t *got)
{
    WindowSpan &w = window_span;
    if (offset >= w.at && offset + static_cast<off_t>(len) <= w.end) {
        ++w.hits;
        *got = static_cast<ssize_t>(len);
        return w.data + (offset - w.at);
    }
    return window_refill_bytes(len, offset, got);
}

// The len bytes at offset where the window holds them whole, or null; the
// window is not refilled.
inline const char *window_held(size_t len, off_t offset)
{
    WindowSpan &w = window_span;
    if (offset < w.at || offset + static_cast<off_t>(len) > w.end)
        return nullptr;
    ++w.hits;
    return w.data + (offset - w.at);
}

// Makes the window hold len bytes of the archive at offset that the caller
// read together with other bytes (the header behind a member's data), so
// that they need no read of their own.
void window_fill(const char *data, size_t len, off_t offset);

// Forgets what the window holds: the bytes it would serve may be others now.
void window_drop();
