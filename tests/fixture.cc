/*
 * Builds ar archives as byte strings for tests, and reads or sets the extended attribute that
 * holds an archive's change count. archive_bytes joins MAGIC and the output of member_bytes for
 * each member; member_bytes chooses one of three name forms, and header lays out the fixed-width
 * columns through field and number.
 */
#include "tests/fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/xattr.h>

std::string field(const std::string &text, size_t width)
{
    std::string f = text.substr(0, width);
    // Text longer than width was cut by substr above, so the columns after it never shift.
    f.resize(width, ' ');
    return f;
}

static std::string number(long long v, bool octal = false)
{
    char buf[32];
    snprintf(buf, sizeof buf, octal ? "%llo" : "%lld", v);
    return buf;
}

std::string header(const std::string &name_field, long date, unsigned uid, unsigned gid,
                   unsigned mode, long long size)
{
    return field(name_field, 16) + field(number(date), 12) + field(number(uid), 6) +
           field(number(gid), 6) + field(number(mode, true), 8) + field(number(size), 10) + "`\n";
}

std::string member_bytes(const Member &m)
{
    std::string out;
    long long size;
    std::string area_bytes;
    if (m.truncated) {
        out = header(m.name.substr(0, 15), m.date, m.uid, m.gid, m.mode,
                     static_cast<long long>(m.data.size()));
        size = static_cast<long long>(m.data.size());
    } else if (m.name.size() > 16 || m.name.find(' ') != std::string::npos || m.area >= 0) {
        // With no area given, a 17-character name gets (17 + 3) / 4 * 4 = 20 bytes, the last three
        // NUL.
        size_t area = m.area >= 0 ? static_cast<size_t>(m.area) : (m.name.size() + 3) / 4 * 4;
        area_bytes = m.name.substr(0, area);
        area_bytes.resize(area, '\0');
        // The size field counts the name area too: 20 bytes of name and 5 of data give 25, which
        // is odd, so m.pad follows. The pad byte itself is not counted.
        size = static_cast<long long>(area + m.data.size());
        out = header("#1/" + number(static_cast<long long>(area)), m.date, m.uid, m.gid, m.mode,
                     size);
    } else {
        size = static_cast<long long>(m.data.size());
        out = header(m.name, m.date, m.uid, m.gid, m.mode, size);
    }
    out += area_bytes + m.data;
    if (size % 2 != 0)
        out += m.pad;
    return out;
}

std::string archive_bytes(const std::vector<Member> &members)
{
    std::string out = MAGIC;
    for (const Member &m : members)
        out += member_bytes(m);
    return out;
}

std::string filler(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned v = seed;
    for (size_t i = 0; i < n; i += 4) {
        v = v * 1664525u + 1013904223u;
        // The last copy may be partial: for n = 10 it starts at 8 and takes 2 bytes.
        memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

bool set_change_count(const std::string &archive, const std::string &value)
{
    return setxattr(archive.c_str(), "user.ar.changes", value.data(), value.size(), 0) == 0;
}

std::string change_count(const std::string &archive)
{
    char text[64];
    ssize_t n = getxattr(archive.c_str(), "user.ar.changes", text, sizeof text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}
