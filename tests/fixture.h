// Archives built byte by byte, independently of the tool's own writer, so a
// fault in the writer cannot hide a fault in the reader.
#pragma once

#include <string>
#include <vector>

struct Member {
    std::string name;
    std::string data;
    long date = 1700000000;
    unsigned uid = 501;
    unsigned gid = 20;
    unsigned mode = 0100644;
    char pad = '\n';        // the byte written behind odd-sized members
    bool truncated = false;  // the 15-character form that -T writes
    int area = -1;           // name area length for the long form; -1 = rounded up to 4
};

// Left-justifies text in a field of width columns, filled with spaces.
std::string field(const std::string &text, size_t width);

// The 60-byte header with the given raw name field (at most 16 columns) and
// size field value.
std::string header(const std::string &name_field, long date, unsigned uid, unsigned gid,
                   unsigned mode, long long size);

// One whole member in the form this tool writes for m: short for names of
// up to 16 characters without a space, else "#1/" with a name area.
std::string member_bytes(const Member &m);

// The magic followed by the members.
std::string archive_bytes(const std::vector<Member> &members);

// n bytes of member data that differ from seed to seed (and across the
// data), so a member put in the wrong place or cut short shows.
std::string filler(size_t n, unsigned seed);

constexpr char MAGIC[] = "!<arch>\n";

// The archive's count of changes in place (its attribute user.ar.changes)
// set to value, as every archive this tool makes has one ("0" for a new
// one); false where the file system keeps no such attribute.
bool set_change_count(const std::string &archive, const std::string &value = "0");
// Its count as text, or "" where it has none.
std::string change_count(const std::string &archive);
