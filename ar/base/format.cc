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
#include "ar/base/format.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ar/base/options.h"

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

// The quick parse is inlined where it is used, where each field's width
// and base are constants: the copies and multiplications then are too.
#define QUICK __attribute__((always_inline)) inline

// The bytes of a field as one word, the first byte lowest; bytes past the
// field's width read as zero, which is no digit. Each piece is loaded as
// the width allows, never as a word assembled in memory: a load across
// several smaller stores would wait for them.
QUICK uint64_t field_word(const char *at, int width)
{
    uint64_t w = 0;
    if (width >= 8) {
        memcpy(&w, at, 8);
        return w;
    }
    int n = 0;
    if (width & 4) {
        uint32_t w4;
        memcpy(&w4, at, 4);
        w = w4;
        n = 4;
    }
    if (width & 2) {
        uint16_t w2;
        memcpy(&w2, at + n, 2);
        w |= uint64_t{w2} << (8 * n);
        n += 2;
    }
    if (width & 1)
        w |= uint64_t{static_cast<unsigned char>(at[n])} << (8 * n);
    return w;
}

// How many of the word's bytes, from its first, are digits of base (8 or
// 10), and the value they spell: all eight at once, with no loop.
QUICK int word_digits(uint64_t w, uint64_t base, uint64_t *value)
{
    constexpr uint64_t ONES = 0x0101010101010101ull;
    uint64_t low = w & (0x0f * ONES);
    // Non-zero in each byte that is no digit: its high half is not 3, or
    // its low half is base or more.
    uint64_t bad = ((w & (0xf0 * ONES)) ^ (0x30 * ONES)) | ((low + (16 - base) * ONES) & (0x10 * ONES));
    int n = bad == 0 ? 8 : __builtin_ctzll(bad) / 8;
    if (n == 0) {
        *value = 0;
        return 0;
    }
    // The digits to the top of the word, zeros before them, then pairs,
    // fours and eights of digits combined.
    uint64_t v = low << (8 * (8 - n));
    v = (v * base + (v >> 8)) & 0x00ff00ff00ff00ffull;
    v = (v * (base * base * 65536 + 1)) >> 16 & 0x0000ffff0000ffffull;
    v = (v * (base * base * base * base * (uint64_t{1} << 32) + 1)) >> 32;
    *value = v;
    return n;
}

// field_value for a field that starts with a digit, the common case:
// at most 16 of its bytes are digits, the rest spaces.
QUICK int32_t field_digits(const char *field, int width, int base)
{
    uint64_t b = static_cast<uint64_t>(base);
    uint64_t v = 0;
    int n = word_digits(field_word(field, width), b, &v);
    if (n == 8 && width > 8) {
        uint64_t rest = 0;
        int m = word_digits(field_word(field + 8, width - 8), b, &rest);
        if (m == 8)
            return field_value(field, width, base);
        for (int i = 0; i < m; ++i)
            v *= b;
        v += rest;
    }
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// A field's value, by the quick way where the field starts with a digit.
QUICK int32_t field_of(const char *field, int width, int base)
{
    unsigned first = static_cast<unsigned char>(field[0]) - static_cast<unsigned>('0');
    if (first < static_cast<unsigned>(base))
        return field_digits(field, width, base);
    return field_value(field, width, base);
}

// The size field, on which the walk to the next header waits: read digit
// by digit, so that the short sizes of small members are known a few
// cycles after the load (the branch on each byte is predicted), where the
// word at once would put its chain of multiplications in the way.
QUICK int32_t size_of(const char *field)
{
    uint64_t v = 0;
    int n = 0;
    for (; n < 10; ++n) {
        unsigned digit = static_cast<unsigned char>(field[n]) - static_cast<unsigned>('0');
        if (digit > 9)
            break;
        v = v * 10 + digit;
    }
    if (n == 0)
        return field_value(field, 10, 10);
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace

int header_parse(const char *raw, MemberHeader *h)
{
    if (raw[58] != TERMINATOR[0] || raw[59] != TERMINATOR[1])
        return -1;
    if (raw != h->raw)
        memcpy(h->raw, raw, HEADER_SIZE);
    h->data_size = size_of(raw + 48);
    if (raw[0] == ' ')
        return -1;
    if (raw[0] == '#' && raw[1] == '1' && raw[2] == '/') {
        int32_t len = field_value(raw + 3, 13, 10);
        if (len < 1 || len > LONG_NAME_MAX)
            return -1;
        h->long_name_len = len;
        return len;
    }
    h->long_name_len = 0;
    memcpy(h->member_name, raw, 16);
    // The name ends after its last byte that is no space.
    uint64_t word[2];
    memcpy(word, raw, 16);
    constexpr uint64_t SPACES = 0x2020202020202020ull;
    int end = 0;
    if ((word[1] ^ SPACES) != 0)
        end = 16 - __builtin_clzll(word[1] ^ SPACES) / 8;
    else if ((word[0] ^ SPACES) != 0)
        end = 8 - __builtin_clzll(word[0] ^ SPACES) / 8;
    h->member_name[end] = '\0';
    // A NUL inside the field ends the name sooner.
    constexpr uint64_t ONES = 0x0101010101010101ull;
    if ((((word[0] - ONES) & ~word[0]) | ((word[1] - ONES) & ~word[1])) & (0x80 * ONES))
        end = static_cast<int>(strnlen(h->member_name, static_cast<size_t>(end)));
    h->name_length = end;
    // A negative size describes no member.
    return h->data_size < 0 ? -1 : 0;
}

MemberFields header_fields(const MemberHeader &h)
{
    MemberFields f;
    f.date = field_of(h.raw + 16, 12, 10);
    f.uid = field_of(h.raw + 28, 6, 10);
    f.gid = field_of(h.raw + 34, 6, 10);
    f.mode = static_cast<uint16_t>(field_of(h.raw + 40, 8, 8));
    return f;
}

int32_t header_date(const MemberHeader &h)
{
    // Dates since 1973 have ten digits: eight at once, then the rest one by
    // one, as field_of reads them.
    const char *field = h.raw + 16;
    uint64_t v;
    if (word_digits(field_word(field, 8), 10, &v) != 8)
        return field_of(field, 12, 10);
    for (int n = 8; n < 12; ++n) {
        unsigned digit = static_cast<unsigned char>(field[n]) - static_cast<unsigned>('0');
        if (digit > 9)
            break;
        v = v * 10 + digit;
    }
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

bool header_take_long_name(MemberHeader *h, const char *name, int32_t len)
{
    memcpy(h->member_name, name, static_cast<size_t>(len));
    h->member_name[len] = '\0';
    h->name_length = static_cast<int32_t>(strnlen(h->member_name, static_cast<size_t>(len)));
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

uint64_t mark_checked_value(uint32_t id)
{
    uint32_t check = (id * 0x9e3779b1u) >> 16;
    return (static_cast<uint64_t>(id) << 16) | check;
}

Opening opening_of(const char *first, uint64_t *value)
{
    *value = 0;
    if (memcmp(first, ARCHIVE_MAGIC, MAGIC_SIZE) == 0)
        return Opening::magic;
    if (first[0] != '!' || strchr("~-+*", first[1]) == nullptr || first[1] == '\0')
        return Opening::other;
    for (int i = 7; i >= 2; --i)
        *value = (*value << 8) | static_cast<unsigned char>(first[i]);
    if (first[1] == '-' || first[1] == '*') {
        if (mark_checked_value(static_cast<uint32_t>(*value >> 16)) != *value)
            return Opening::other;
        return first[1] == '-' ? Opening::unjournaled : Opening::creation;
    }
    return first[1] == '~' ? Opening::journaled : Opening::append;
}

void mark_make(char *out, Opening kind, uint64_t value)
{
    out[0] = '!';
    out[1] = kind == Opening::journaled     ? '~'
             : kind == Opening::unjournaled ? '-'
             : kind == Opening::creation    ? '*'
                                            : '+';
    for (int i = 2; i < 8; ++i, value >>= 8)
        out[i] = static_cast<char>(value & 0xff);
}

bool needs_long_form(const char *name, size_t len)
{
    return !(ar_options & OPT_TRUNCATE) && (len > 16 || strchr(name, ' ') != nullptr);
}
