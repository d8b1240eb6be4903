// Standard output of the reading operations.
#include "ar/read/output.h"

#include <cstring>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"

namespace {

// Writes the pieces (total bytes) this walk produced last, which end at
// produced, leaving out the bytes an earlier walk delivered: one write for
// one piece, one writev for several.
void write_produced(OutputBuffer *out, struct iovec *iov, int count, int64_t total)
{
    int64_t skip = out->delivered - (out->produced - total);
    for (; count > 0 && skip >= static_cast<int64_t>(iov->iov_len); ++iov, --count)
        skip -= static_cast<int64_t>(iov->iov_len);
    if (count == 0)
        return;
    if (skip > 0) {
        iov->iov_base = static_cast<char *>(iov->iov_base) + skip;
        iov->iov_len -= static_cast<size_t>(skip);
    }
    bool written = count == 1 ? write_all(out->fd, iov->iov_base, iov->iov_len)
                              : writev_all(out->fd, iov, count);
    if (!written && out->name != nullptr)
        error(out->name);
    out->delivered = out->produced;
}

// The same for one piece.
void write_produced(OutputBuffer *out, const char *data, size_t len)
{
    struct iovec piece = {const_cast<char *>(data), len};
    write_produced(out, &piece, 1, static_cast<int64_t>(len));
}

}  // namespace

void output_gather(OutputBuffer *out, const void *data, size_t len)
{
    memcpy(out->data + out->length, data, len);
    output_added(out, len);
}

void output_write(OutputBuffer *out)
{
    size_t length = out->length;
    out->length = 0;
    if (length > 0)
        write_produced(out, out->data, length);
}

void output_deliver(OutputBuffer *out, const char *data, size_t len)
{
    out->produced += static_cast<int64_t>(len);
    write_produced(out, data, len);
}

void output_deliver_pieces(OutputBuffer *out, struct iovec *iov, int count)
{
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += static_cast<int64_t>(iov[i].iov_len);
    out->produced += total;
    write_produced(out, iov, count, total);
}

void output_restart(OutputBuffer *out, int64_t at)
{
    int64_t gathered_from = out->produced - static_cast<int64_t>(out->length);
    out->length = at > gathered_from ? static_cast<size_t>(at - gathered_from) : 0;
    out->produced = at;
}
