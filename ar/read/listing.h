// The lines of the listing (-t) and the long listing (-tv), formatted
// straight into an output buffer.
#pragma once

#include <cstddef>

#include "ar/base/format.h"

// The most a line takes besides its name and newline.
constexpr size_t LISTING_PREFIX_MAX = 128;

// Writes the line of the member whose header is h, under name (name_length
// bytes), into out, which has room for LISTING_PREFIX_MAX + name_length + 1
// bytes: the name alone, or with long_form its mode, ids, size and date
// first. Returns the bytes written.
size_t listing_line(char *out, const MemberHeader &h, const char *name, size_t name_length,
                    bool long_form);

// The long listing's text before the name into out, which has room for
// LISTING_PREFIX_MAX bytes (all of which may be written); returns the
// length of the text.
size_t listing_prefix(char *out, const MemberHeader &h);
