// The listing's lines, formatted here rather than by printf: on archives
// of many members they are most of the listing's time. A line goes
// straight into the caller's buffer.
//
// The long listing's date costs a conversion to local time, which is most
// of a line's cost; members made together have dates within a minute of
// each other, so the text of the last minute is kept. It holds for every
// second of that minute of universal time when both ends of the minute
// have the same offset from it, a whole number of minutes: no zone changes
// its offset twice within a minute.
#include "ar/read/listing.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "support/platform.h"

namespace {

// Writes value in decimal, right-aligned in width columns (wider when it
// needs more), as printf's %*d would; returns the end.
char *put_right(char *at, long long value, int width)
{
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad)
        *at++ = ' ';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// The same, left-aligned: %-*d.
char *put_left(char *at, long long value, int width)
{
    char *start = at;
    at = put_right(at, value, 0);
    while (at - start < width)
        *at++ = ' ';
    return at;
}

// put_right in a field of 8 columns, for the member's size.
char *put_size(char *at, int32_t value)
{
    if (value < 0 || value > 99999999)
        return put_right(at, value, 8);
    memset(at, ' ', 8);
    char *end = at + 8;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

char *put_two_digits(char *at, int value, char lead)
{
    *at++ = value < 10 ? lead : static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// The member's date as strftime's "%b %e %H:%M %Y" gives it in the C locale,
// and its offset from universal time; nothing when the date has no local
// time.
char *date_text(char *at, int64_t date, long *offset)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t t = static_cast<time_t>(date);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return at;
    *offset = local.tm_gmtoff;
    memcpy(at, months + 3 * local.tm_mon, 3);
    at += 3;
    *at++ = ' ';
    at = put_two_digits(at, local.tm_mday, ' ');
    *at++ = ' ';
    at = put_two_digits(at, local.tm_hour, '0');
    *at++ = ':';
    at = put_two_digits(at, local.tm_min, '0');
    *at++ = ' ';
    return put_right(at, static_cast<long long>(local.tm_year) + 1900, 0);
}

// The minute last seen: the text of its first date, and once a second
// date came, whether that text holds for all of it.
struct MinuteText {
    bool seen;    // minute holds the minute of the last date
    bool looked;  // a second date of minute was seen: text is known, or cannot be
    bool known;
    int64_t minute;
    int64_t first;      // the first date seen in it
    long first_offset;  // its offset from universal time
    size_t length;      // of its text; 0: it has none
    char text[32];
} minute_seen = {false, false, false, 0, 0, 0, 0, {}};

// The offset from universal time at t, where the conversion of first gave
// it already; false when t has no local time.
bool offset_at(int64_t t, const MinuteText &m, long *offset)
{
    if (t == m.first) {
        *offset = m.first_offset;
        return true;
    }
    time_t at = static_cast<time_t>(t);
    struct tm local;
    if (localtime_r(&at, &local) == nullptr)
        return false;
    *offset = local.tm_gmtoff;
    return true;
}

// Whether the offset from universal time is one whole number of minutes
// all through the minute m stands for.
bool minute_is_even(const MinuteText &m)
{
    long a, b;
    return offset_at(m.minute * 60, m, &a) && offset_at(m.minute * 60 + 59, m, &b) && a == b &&
           a % 60 == 0;
}

// date_text, through the text of the minute last seen. The first date of a
// minute is converted alone; at a second one, where the minute is even,
// the first one's text is the whole minute's.
char *put_date(char *at, int32_t date)
{
    int64_t minute = date >= 0 ? date / 60 : -((59 - static_cast<int64_t>(date)) / 60);
    MinuteText &m = minute_seen;
    if (m.seen && m.minute == minute && !m.looked) {
        m.looked = true;
        m.known = m.length > 0 && minute_is_even(m);
    }
    if (m.known && m.minute == minute) {
        // The whole array: a copy of known length, within the line's room.
        memcpy(at, m.text, sizeof m.text);
        return at + m.length;
    }
    long offset = 0;
    char *end = date_text(at, date, &offset);
    size_t length = static_cast<size_t>(end - at);
    if (!m.seen || m.minute != minute) {
        m = MinuteText{true, false, false, minute, date, offset, 0, {}};
        if (length <= sizeof m.text) {
            memcpy(m.text, at, length);
            m.length = length;
        }
    }
    return end;
}

// Where the mode's and the ids' fields, the header's bytes 28 to 48, lie.
constexpr int IDS_AT = 28;
constexpr int IDS_WIDTH = 6 + 6 + 8;

// The text of the mode and the ids, and the header bytes it was made from:
// members made together share them.
struct IdsText {
    bool known;
    char raw[IDS_WIDTH];
    size_t length;
    char text[64];
} ids_seen = {false, {}, 0, {}};

}  // namespace

size_t listing_prefix(char *out, const MemberHeader &header)
{
    IdsText &ids = ids_seen;
    if (!ids.known || memcmp(ids.raw, header.raw + IDS_AT, IDS_WIDTH) != 0) {
        MemberFields f = header_fields(header);
        char mode[25];
        mode_string(f.mode, mode);
        size_t mode_length = strnlen(mode + 1, sizeof mode - 1);
        char *at = ids.text;
        memcpy(at, mode + 1, mode_length);
        at += mode_length;
        *at++ = ' ';
        at = put_right(at, f.uid, 6);
        *at++ = '/';
        at = put_left(at, f.gid, 6);
        *at++ = ' ';
        ids.length = static_cast<size_t>(at - ids.text);
        memcpy(ids.raw, header.raw + IDS_AT, IDS_WIDTH);
        ids.known = true;
    }
    char *at = out;
    // The whole array, as for the date below: the ids, the size (at most 10
    // digits and a space) and the date's array fit the prefix's room.
    static_assert(sizeof ids.text + 11 + sizeof minute_seen.text <= LISTING_PREFIX_MAX,
                  "the copies of whole arrays stay within the prefix's room");
    memcpy(at, ids.text, sizeof ids.text);
    at += ids.length;
    at = put_size(at, header.data_size);
    *at++ = ' ';
    at = put_date(at, header_date(header));
    *at++ = ' ';
    return static_cast<size_t>(at - out);
}

size_t listing_line(char *out, const MemberHeader &h, const char *name, size_t name_length,
                    bool long_form)
{
    size_t at = long_form ? listing_prefix(out, h) : 0;
    // A short name of the header's own buffer is copied as one 16-byte
    // piece: the room has the line's maximal prefix to spare.
    if (name == h.member_name && name_length <= 16)
        memcpy(out + at, name, 16);
    else
        memcpy(out + at, name, name_length);
    at += name_length;
    out[at++] = '\n';
    return at;
}
