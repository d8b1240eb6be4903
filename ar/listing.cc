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

// The mode's text, for the mode last seen.
uint16_t mode_seen = 0;
bool mode_known = false;
char mode_text[25];
size_t mode_length = 0;

}  // namespace

size_t listing_prefix(char *out, const MemberHeader &header)
{
    MemberFields h = header_fields(header);
    if (!mode_known || h.mode != mode_seen) {
        mode_string(h.mode, mode_text);
        mode_length = strnlen(mode_text + 1, sizeof mode_text - 1);
        mode_seen = h.mode;
        mode_known = true;
    }
    char *at = out;
    memcpy(at, mode_text + 1, mode_length);
    at += mode_length;
    *at++ = ' ';
    at = put_right(at, h.uid, 6);
    *at++ = '/';
    at = put_left(at, h.gid, 6);
    *at++ = ' ';
    at = put_right(at, header.data_size, 8);
    *at++ = ' ';
    at = put_date(at, h.date);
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
