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
#include "ar/listing.h"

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

char *put_two_digits(char *at, int value, char lead)
{
    *at++ = value < 10 ? lead : static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// The member's date as strftime's "%b %e %H:%M %Y" gives it in the C locale;
// nothing when the date has no local time.
char *date_text(char *at, int32_t date)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t t = date;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return at;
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


// The minute last seen and, once known, its text.
struct MinuteText {
    bool seen;    // minute holds the minute of the last date
    bool looked;  // a second date of minute was seen: text is known, or cannot be
    bool known;
    int64_t minute;
    size_t length;
    char text[32];
} minute_seen = {false, false, false, 0, 0, {}};

// Whether the offset from universal time is one whole number of minutes
// all through the minute that starts at t.
bool minute_is_even(int64_t t)
{
    time_t first = static_cast<time_t>(t), last = static_cast<time_t>(t + 59);
    struct tm a, b;
    return localtime_r(&first, &a) != nullptr && localtime_r(&last, &b) != nullptr &&
           a.tm_gmtoff == b.tm_gmtoff && a.tm_gmtoff % 60 == 0;
}

// date_text, through the text of the minute last seen. The first date of a
// minute is converted alone; a second one makes the minute's text known,
// where the minute is even.
char *put_date(char *at, int32_t date)
{
    int64_t minute = date >= 0 ? date / 60 : -((59 - static_cast<int64_t>(date)) / 60);
    MinuteText &m = minute_seen;
    if (m.known && m.minute == minute) {
        memcpy(at, m.text, m.length);
        return at + m.length;
    }
    char *end = date_text(at, date);
    size_t length = static_cast<size_t>(end - at);
    if (!m.seen || m.minute != minute) {
        m = MinuteText{true, false, false, minute, 0, {}};
    } else if (!m.looked) {
        m.looked = true;
        if (length > 0 && length <= sizeof m.text && minute_is_even(minute * 60)) {
            memcpy(m.text, at, length);
            m.length = length;
            m.known = true;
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
    memcpy(at, ids.text, ids.length);
    at += ids.length;
    at = put_right(at, header.data_size, 8);
    *at++ = ' ';
    at = put_date(at, header_date(header));
    *at++ = ' ';
    return static_cast<size_t>(at - out);
}

size_t listing_line(char *out, const MemberHeader &h, const char *name, size_t name_length,
                    bool long_form)
{
    size_t at = long_form ? listing_prefix(out, h) : 0;
    memcpy(out + at, name, name_length);
    at += name_length;
    out[at++] = '\n';
    return at;
}
