/*
 * Wraps the heap so that failure ends the process through die_errno; callers need no check for it,
 * but a request for zero bytes yields null.
 */
#include "support/mem.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/diag.h"

void *mem_alloc(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    void *p = malloc(bytes);
    if (p == nullptr)
        die_errno("virtual memory exhausted (malloc failed)");
    return p;
}

void *mem_realloc(void *block, size_t bytes)
{
    if (block == nullptr)
        return mem_alloc(bytes);
    void *p = realloc(block, bytes);
    if (p == nullptr)
        die_errno("virtual memory exhausted (realloc failed)");
    return p;
}

char *string_join(const char *first, ...)
{
    // Two walks over the list: one to measure, one to copy.
    size_t total = 0;
    va_list ap;
    va_start(ap, first);
    for (const char *s = first; s != nullptr; s = va_arg(ap, const char *))
        total += strlen(s);
    va_end(ap);

    // The extra byte holds the NUL and keeps the request above zero, so out is never null: "ab"
    // and "c" ask for 4.
    char *out = static_cast<char *>(mem_alloc(total + 1));
    char *end = out;
    // The measuring walk used up ap, so it must be started afresh.
    va_start(ap, first);
    for (const char *s = first; s != nullptr; s = va_arg(ap, const char *)) {
        size_t n = strlen(s);
        memcpy(end, s, n);
        end += n;
    }
    va_end(ap);
    *end = '\0';
    return out;
}
