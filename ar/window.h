// The read-ahead window: headers, long names, pad bytes and the data of
// small members come from one buffer that is refilled from the archive as
// this run sees it (ar/view.h).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Up to len bytes of the archive at offset, as pread would give them.
ssize_t window_read(void *buf, size_t len, off_t offset);

// The same bytes where they lie in the window, for len of at most a page:
// *got is how many there are (fewer only at the end, -1 when the read
// failed). They stay there until the window's next call.
const char *window_bytes(size_t len, off_t offset, ssize_t *got);

// Forgets what the window holds: the bytes it would serve may be others now.
void window_drop();
