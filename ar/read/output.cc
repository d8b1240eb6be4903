// Standard output of the reading operations.
#include "ar/read/output.h"

#include <cstring>

#include "ar/base/failure.h"
#include "ar/base/fileio.h"

namespace {

// Output to write out before a fatal report.
OutputBuffer *pending_output = nullptr;

void write_pending()
{
    // Best effort: the report that follows is what matters.
    OutputBuffer *out = pending_output;
    pending_output = nullptr;
    out->name = nullptr;
    output_flush(out);
}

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

void output_put(OutputBuffer *out, const void *data, size_t len)
{
    if (out->size - out->length < len && !output_flush(out))
        return;
    if (out->halted)
        return;
    if (len > out->size) {
        if (out->before_write != nullptr && !out->before_write()) {
            out->halted = true;
            return;
        }
        output_deliver(out, static_cast<const char *>(data), len);
        return;
    }
    memcpy(out->data + out->length, data, len);
    out->length += len;
    out->produced += static_cast<int64_t>(len);
}

char *output_room_flushed(OutputBuffer *out, size_t need)
{
    if (out->size - out->length < need && !output_flush(out))
        return nullptr;
    return out->halted ? nullptr : out->data + out->length;
}

bool output_flush(OutputBuffer *out)
{
    if (out->halted)
        return false;
    if (out->length == 0)
        return true;
    if (out->before_write != nullptr && !out->before_write()) {
        // Kept: the walk's restart keeps what it still stands by.
        out->halted = true;
        return false;
    }
    size_t length = out->length;
    out->length = 0;
    write_produced(out, out->data, length);
    return true;
}

void output_deliver(OutputBuffer *out, const char *data, size_t len)
{
    out->produced += static_cast<int64_t>(len);
    write_produced(out, data, len);
}

void output_restart(OutputBuffer *out, int64_t at)
{
    int64_t gathered_from = out->produced - static_cast<int64_t>(out->length);
    out->length = at > gathered_from ? static_cast<size_t>(at - gathered_from) : 0;
    out->produced = at;
    out->halted = false;
}

void before_report(OutputBuffer *out)
{
    pending_output = out;
    failure_pending_output(out != nullptr ? write_pending : nullptr);
}
