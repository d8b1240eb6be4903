// Allocation that never returns failure, and string joining.
#pragma once

#include <cstddef>

// malloc that dies with "virtual memory exhausted (malloc failed)"; null for 0.
void *mem_alloc(size_t bytes);

// realloc that dies with "virtual memory exhausted (realloc failed)"; a null
// block behaves as mem_alloc.
void *mem_realloc(void *block, size_t bytes);

// Concatenation of the texts up to the terminating null pointer, in new memory.
char *string_join(const char *first, ...) __attribute__((sentinel));
