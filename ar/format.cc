// The archive format.
//
// An archive is the magic "!<arch>\n" followed by members back to back. A
// member is a 60-byte text header, for a long name the name area (the name's
// bytes and zero fill up to a multiple of 4, its length written after "#1/"
// in the name field), the data, and one pad byte when the header's size
// field (name area plus data) is odd. Header fields, left-justified and
// space-filled: name 16, date 12, uid 6, gid 6, mode 8 (octal), size 10,
// then the terminator "`\n".
//
// Values that would not fit their field are never written: the date is
// clamped to the signed 32-bit range (the range a reader keeps), ids keep
// their low 16 bits, the mode keeps its low 16 bits (all a Linux mode word
// has), and a file whose size field would exceed the signed 32-bit range is
// refused before anything is written (member_source_open). So every
// formatted header is exactly 60 bytes.
#include "ar/format.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ar/options.h"

MemberHeader member_header;

namespace {

static_assert(sizeof(TERMINATOR) - 1 == 2, "the terminator is two bytes");
static_assert(16 + 12 + 6 + 6 + 8 + 10 + 2 == HEADER_SIZE, "field widths add up to the header");

// Places text left-justified in a space-filled field of the header.
void put_field(char *at, int width, const char *text, size_t len)
{
    memset(at, ' ', static_cast<size_t>(width));
    memcpy(at, text, len < static_cast<size_t>(width) ? len : static_cast<size_t>(width));
}

void put_number(char *at, int width, long long value, bool octal)
{
    char text[24];
    int n = snprintf(text, sizeof text, octal ? "%llo" : "%lld", value);
    // Every value is brought within its field before it gets here.
    if (n < 0 || n > width)
        abort();
    put_field(at, width, text, static_cast<size_t>(n));
}

// Converts one header field as strtol would read it (leading white space,
// an optional sign, then digits of the base up to the first other byte),
// kept within the signed 32-bit range. A field has at most 13 digits, so the
// value cannot overflow on the way.
int32_t field_value(const char *field, int width, int base)
{
    const char *p = field;
    const char *end = field + width;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long long v = 0;
    for (; p < end; ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit >= static_cast<unsigned>(base))
            break;
        v = v * base + digit;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int header_parse(const char *raw, MemberHeader *h)
{
    if (raw[58] != TERMINATOR[0] || raw[59] != TERMINATOR[1])
        return -1;
    h->date = field_value(raw + 16, 12, 10);
    h->uid = field_value(raw + 28, 6, 10);
    h->gid = field_value(raw + 34, 6, 10);
    h->mode = static_cast<uint16_t>(field_value(raw + 40, 8, 8));
    h->data_size = field_value(raw + 48, 10, 10);
    if (raw[0] == ' ')
        return -1;
    if (memcmp(raw, "#1/", 3) == 0) {
        int32_t len = field_value(raw + 3, 13, 10);
        if (len < 1 || len > LONG_NAME_MAX)
            return -1;
        h->long_name_len = len;
        return len;
    }
    h->long_name_len = 0;
    memcpy(h->member_name, raw, 16);
    int end = 16;
    while (end > 0 && h->member_name[end - 1] == ' ')
        --end;
    h->member_name[end] = '\0';
    // A negative size describes no member.
    return h->data_size < 0 ? -1 : 0;
}

bool header_take_long_name(MemberHeader *h, const char *name, int32_t len)
{
    memcpy(h->member_name, name, static_cast<size_t>(len));
    h->member_name[len] = '\0';
    h->data_size -= len;
    // A size smaller than the name area describes no member.
    return h->data_size >= 0;
}

void format_header(char *out, const char *name, size_t len, int32_t area, const struct stat *st)
{
    char *h = out;
    if (ar_options & OPT_TRUNCATE) {
        put_field(h, 16, name, len > 15 ? 15 : len);
    } else if (area > 0) {
        char text[16];
        int n = snprintf(text, sizeof text, "#1/%d", area);
        put_field(h, 16, text, static_cast<size_t>(n));
    } else {
        put_field(h, 16, name, len);
    }
    long long date = st->st_mtime;
    if (date > INT32_MAX)
        date = INT32_MAX;
    if (date < INT32_MIN)
        date = INT32_MIN;
    put_number(h + 16, 12, date, false);
    put_number(h + 28, 6, st->st_uid & 0xffff, false);
    put_number(h + 34, 6, st->st_gid & 0xffff, false);
    put_number(h + 40, 8, st->st_mode & 0xffff, true);
    put_number(h + 48, 10, static_cast<long long>(st->st_size) + area, false);
    memcpy(h + 58, TERMINATOR, 2);
    h[HEADER_SIZE] = '\0';
}

int32_t name_area_for(size_t len)
{
    return static_cast<int32_t>((len + 3) & ~static_cast<size_t>(3));
}

uint64_t mark_unjournaled_value(uint32_t id)
{
    uint32_t check = (id * 0x9e3779b1u) >> 16;
    return (static_cast<uint64_t>(id) << 16) | check;
}

Opening opening_of(const char *first, uint64_t *value)
{
    *value = 0;
    if (memcmp(first, ARCHIVE_MAGIC, MAGIC_SIZE) == 0)
        return Opening::magic;
    if (first[0] != '!' || (first[1] != '~' && first[1] != '-' && first[1] != '+'))
        return Opening::other;
    for (int i = 7; i >= 2; --i)
        *value = (*value << 8) | static_cast<unsigned char>(first[i]);
    if (first[1] == '-')
        return mark_unjournaled_value(static_cast<uint32_t>(*value >> 16)) == *value
                   ? Opening::unjournaled
                   : Opening::other;
    return first[1] == '~' ? Opening::journaled : Opening::append;
}

void mark_make(char *out, Opening kind, uint64_t value)
{
    out[0] = '!';
    out[1] = kind == Opening::journaled ? '~' : kind == Opening::unjournaled ? '-' : '+';
    for (int i = 2; i < 8; ++i, value >>= 8)
        out[i] = static_cast<char>(value & 0xff);
}

bool needs_long_form(const char *name, size_t len)
{
    return !(ar_options & OPT_TRUNCATE) && (len > 16 || strchr(name, ' ') != nullptr);
}
