// The read-ahead window: headers, long names, pad bytes and the data of
// small members come from one buffer that is refilled from the archive as
// this run sees it (ar/view.h).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Up to len bytes of the archive at offset, as pread would give them.
ssize_t window_read(void *buf, size_t len, off_t offset);

// Forgets what the window holds: the bytes it would serve may be others now.
void window_drop();
