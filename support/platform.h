// The platform layer: the few kernel services of the target system that the
// tools use, answered with fixed values on this host.
#pragma once

#include <cstdint>

// Writes the ten-character mode text and a NUL into buf (at least 11 bytes).
// The target's service gives no file-type or permission letters: the text is
// always "xxxxxxxxxx".
void mode_string(uint16_t mode, char *buf);

// The host's basic information: 12 words; word 3 is the CPU type and word 4
// the CPU subtype.
struct HostBasicInfo {
    int32_t words[12];
};
static_assert(sizeof(HostBasicInfo) == 48, "the host record is 12 words");

// Flavour of host_query that asks for HostBasicInfo.
constexpr int32_t HOST_BASIC_INFO = 1;

// Returns the host handle (always 0).
int32_t host_handle_open();
// Fills *info for flavour 1 (zeros, CPU type 7, subtype 10); returns 0.
// The handle and the size are not looked at.
int32_t host_query(int32_t host, int32_t flavour, HostBasicInfo *info, int32_t *size_words);
// Releases a handle: does nothing, returns 0.
int32_t host_handle_release(int32_t owner, int32_t host);
