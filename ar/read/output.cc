// Standard output of the reading operations.
#include "ar/read/output.h"

#include <cstring>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"

namespace {

// Writes the len bytes this walk produced last (at produced - len), leaving
// out those an earlier walk delivered.
void write_produced(OutputBuffer *out, const char *data, size_t len)
{
    int64_t skip = out->delivered - (out->produced - static_cast<int64_t>(len));
    if (skip >= static_cast<int64_t>(len))
        return;
    if (skip > 0) {
        data += skip;
        len -= static_cast<size_t>(skip);
    }
    if (!write_all(out->fd, data, len) && out->name != nullptr)
        error(out->name);
    out->delivered = out->produced;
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
    // Bytes an earlier walk delivered are left out, as in write_produced.
    int64_t skip = out->delivered - (out->produced - total);
    for (; count > 0 && skip >= static_cast<int64_t>(iov->iov_len); ++iov, --count)
        skip -= static_cast<int64_t>(iov->iov_len);
    if (count > 0 && skip > 0) {
        iov->iov_base = static_cast<char *>(iov->iov_base) + skip;
        iov->iov_len -= static_cast<size_t>(skip);
    }
    if (count == 0)
        return;
    if (!writev_all(out->fd, iov, count) && out->name != nullptr)
        error(out->name);
    out->delivered = out->produced;
}

void output_restart(OutputBuffer *out, int64_t at)
{
    int64_t gathered_from = out->produced - static_cast<int64_t>(out->length);
    out->length = at > gathered_from ? static_cast<size_t>(at - gathered_from) : 0;
    out->produced = at;
}
