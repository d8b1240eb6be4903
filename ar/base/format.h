// The archive format: the magic, the member header's layout and the
// conversion of its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

// The magic that opens every archive.
constexpr char ARCHIVE_MAGIC[] = "!<arch>\n";
constexpr int MAGIC_SIZE = 8;
// Every member header is exactly this long.
constexpr int HEADER_SIZE = 60;
// The longest name area a reader accepts behind "#1/".
constexpr int LONG_NAME_MAX = 255;
// The byte that follows an odd-sized member.
constexpr char PAD_BYTE = '\n';
// The header's last two bytes.
constexpr char TERMINATOR[] = "`\n";

// While a change is under way the archive's first eight bytes are not the
// magic but a mark: '!', the kind, and a 48-bit value (little-endian). Every
// run, through whatever name, and every other tool sees it; none takes the
// file for a whole archive.
enum class Opening {
    magic,        // the magic: a whole archive
    journaled,    // "!~": a change whose journal carries the value as its nonce
    unjournaled,  // "!-": a change for which no journal could be made
    append,       // "!+": an append; the value is the archive's length before it
    creation,     // "!*": an archive being made, which did not exist before
    other,        // none of these: no archive
};
// The largest value a mark holds.
constexpr uint64_t MARK_VALUE_MAX = (uint64_t{1} << 48) - 1;

// The value of a mark that carries no number of its own ("!-", "!*"): 32
// bits that tell one such change from another and 16 that check them, so
// that a file which merely begins with "!-" or "!*" is not taken for a
// marked archive.
uint64_t mark_checked_value(uint32_t id);

// What the first eight bytes of a file say, and the mark's value.
Opening opening_of(const char *first, uint64_t *value);
// The mark of the given kind (journaled, unjournaled, append or creation)
// with value into out.
void mark_make(char *out, Opening kind, uint64_t value);

// The header of the member read last: what every walk needs, parsed at
// once; the other fields stay in raw until header_fields reads them.
struct MemberHeader {
    int32_t data_size;      // data length: size field less the name area
    int32_t long_name_len;  // name area length behind "#1/"; 0 for a short name
    int32_t name_length;    // of member_name, up to its first NUL
    char member_name[256];  // NUL-terminated; for a long name the name area as read
    char raw[HEADER_SIZE];  // the header as read
};

// The fields a long listing, an extraction or an update reads.
struct MemberFields {
    int32_t date;  // seconds since the epoch
    int32_t uid;
    int32_t gid;
    uint16_t mode;  // low 16 bits of the octal mode field
};

extern MemberHeader member_header;

// Parses the 60 bytes of a header into *h. Returns -1 when they are no
// header, else the length of the long name that follows them in the
// archive (0 for a short name, which *h then holds whole); for a long name,
// header_take_long_name completes *h.
int header_parse(const char *raw, MemberHeader *h);
// The date, ids and mode of h.
MemberFields header_fields(const MemberHeader &h);
// The date of h alone.
int32_t header_date(const MemberHeader &h);
// Completes *h with the len bytes of its long name; false when the header
// then describes no member (its size is smaller than the name area).
bool header_take_long_name(MemberHeader *h, const char *name, int32_t len);

// Formats a fresh member's header into out (60 bytes and a NUL). area is
// the name area length (0 for the short and truncated forms).
void format_header(char *out, const char *name, size_t len, int32_t area, const struct stat *st);

// The name area a long name of len bytes takes: len rounded up to 4.
int32_t name_area_for(size_t len);

// Whether a fresh member of this name is written in the long form.
bool needs_long_form(const char *name, size_t len);
