// The read-ahead window. A read that misses it refills it at the offset
// asked for, 512 bytes at first. The refill doubles (up to the window's
// size) after a window that served many reads, as one does among small
// members; after one that served a read or two it is 512 bytes again, and
// after one that served none, as when each header is followed by large
// data, it is just enough for a header and a long name of usual length,
// since a page-cache copy costs by the byte. So an archive of large members
// costs one small read per header, and one of small members one read per
// window.
#include "ar/archive/window.h"

#include <algorithm>
#include <cstring>

#include "ar/archive/view.h"

namespace {

// Bytes the kernel copies in are read back while they are still near the
// core: over many small members 128 KiB did a few per cent better than 1 MiB.
constexpr size_t WINDOW_SIZE = 1 << 17;
constexpr size_t WINDOW_START = 512;
constexpr size_t WINDOW_HEADER = 128;
// A window that served this many reads was worth its size.
constexpr int WINDOW_WELL_USED = 4;
alignas(64) char window[WINDOW_SIZE];
size_t window_ahead = WINDOW_START;
bool window_valid = false;

// Refills the window at offset with at least len bytes where the archive
// has them; how many it then holds there, or -1.
ssize_t refill(size_t len, off_t offset)
{
    WindowSpan &w = window_span;
    if (!window_valid)
        window_ahead = WINDOW_START;
    else if (w.hits >= WINDOW_WELL_USED)
        window_ahead = std::min(window_ahead * 2, WINDOW_SIZE);
    else if (w.hits == 0)
        window_ahead = WINDOW_HEADER;
    else if (w.hits < 2 || window_ahead < WINDOW_START)
        window_ahead = WINDOW_START;
    w.hits = 0;
    size_t want = std::max(window_ahead, len);
    ssize_t n = view_fetch(window, want, offset);
    if (n < 0) {
        window_drop();
        return -1;
    }
    window_valid = true;
    w.at = offset;
    w.end = offset + n;
    return n;
}

}  // namespace

WindowSpan window_span = {window, 0, 0, 0};

void window_drop()
{
    window_valid = false;
    window_span.at = window_span.end = 0;
    window_ahead = WINDOW_START;
    window_span.hits = 0;
}

const char *window_refill_bytes(size_t len, off_t offset, ssize_t *got)
{
    ssize_t n = refill(len, offset);
    *got = n < 0 ? -1 : std::min(static_cast<ssize_t>(len), n);
    return window;
}

void window_fill(const char *data, size_t len, off_t offset)
{
    len = std::min(len, WINDOW_SIZE);
    memcpy(window, data, len);
    window_valid = true;
    window_span.at = offset;
    window_span.end = offset + static_cast<off_t>(len);
    window_span.hits = 0;
}

ssize_t window_read(void *buf, size_t len, off_t offset)
{
    if (len > WINDOW_SIZE)
        return view_fetch(static_cast<char *>(buf), len, offset);
    ssize_t got;
    const char *at = window_bytes(len, offset, &got);
    if (got > 0)
        memcpy(buf, at, static_cast<size_t>(got));
    return got;
}
