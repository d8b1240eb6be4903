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

// The header of the member read last.
struct MemberHeader {
    int32_t data_size;      // data length: size field less the name area
    int32_t date;           // seconds since the epoch
    int32_t long_name_len;  // name area length behind "#1/"; 0 for a short name
    int32_t gid;
    int32_t uid;
    uint16_t mode;          // low 16 bits of the octal mode field
    char member_name[256];  // NUL-terminated; for a long name the name area as read
};

extern MemberHeader member_header;

// Raw text of the header read or formatted last (60 bytes and a NUL).
extern char header_buf[HEADER_SIZE + 1];

// Converts one header field as strtol would read it, kept within the signed
// 32-bit range.
int32_t field_value(const char *field, int width, int base);

// Formats a fresh member's header into header_buf. area is the name area
// length (0 for the short and truncated forms).
void format_header(const char *name, size_t len, int32_t area, const struct stat *st);

// The name area a long name of len bytes takes: len rounded up to 4.
int32_t name_area_for(size_t len);

// Whether a fresh member of this name is written in the long form.
bool needs_long_form(const char *name, size_t len);
