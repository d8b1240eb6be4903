// Matching member operands against the member just read.
//
// An operand names a member by its last path component (only the first 15
// characters count under -T), and the first operand in list order that
// names the member is the one taken. With thousands of operands a scan of
// the list for every member would cost their product, so the first
// take_operand on a list indexes it by name: one chain per hash bucket, in
// list order, from which taken operands are unlinked. Taken operands stay
// in the array until operands_settle closes the gaps; once the last one is
// taken the list reads as empty at once.
#include "ar/base/operand.h"

#include <cstdint>
#include <cstring>
#include <err.h>

#include "ar/base/format.h"
#include "ar/base/options.h"
#include "support/mem.h"

namespace {

struct OperandIndex {
    char **list;       // the list indexed, or null
    int32_t count;     // operands in it when indexed
    int32_t left;      // not yet taken
    uint32_t mask;     // buckets - 1
    int32_t *head;     // first operand of each bucket's chain, -1 for none
    int32_t *next;     // next operand in the same chain
    bool *taken;
    const char **key;  // each operand's last path component
    uint32_t *key_len; // the length of it that counts
    uint64_t lengths[4];  // the key lengths among them, as bits (a member's name has 255 bytes at most)
} index_;

// How many characters of a name of len bytes take part in a comparison.
size_t key_length(size_t len)
{
    if ((ar_options & OPT_TRUNCATE) && len > 15)
        return 15;
    return len;
}

// Mixes the words of a name into its hash.
uint64_t key_mix(uint64_t h, uint64_t w)
{
    return (h ^ w) * 0xff51afd7ed558ccdull;
}

uint32_t key_end(uint64_t h, uint64_t tail)
{
    return static_cast<uint32_t>(((h ^ tail) * 0xc4ceb9fe1a85ec53ull) >> 32);
}

// The hash of the whole words of name[0, len) (*done: where they end),
// before its tail is mixed in.
uint64_t key_words(const char *name, size_t len, size_t *done)
{
    uint64_t h = len * 0x9e3779b97f4a7c15ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, name + i, 8);
        h = key_mix(h, w);
    }
    *done = i;
    return h;
}

// A hash of len bytes: eight at a time, then the rest, one by one.
uint32_t key_hash(const char *name, size_t len)
{
    size_t i;
    uint64_t h = key_words(name, len, &i);
    uint64_t tail = 0;
    for (size_t k = 0; i + k < len; ++k)
        tail |= uint64_t{static_cast<unsigned char>(name[i + k])} << (8 * k);
    return key_end(h, tail);
}

// The same hash of the current member's name, whose buffer may be read
// whole words at a time: the rest is one word, masked.
uint32_t member_key_hash(const char *name, size_t len)
{
    static_assert(sizeof member_header.member_name % 8 == 0, "the name is read in words");
    size_t i;
    uint64_t h = key_words(name, len, &i);
    uint64_t tail = 0;
    if (i < len) {
        memcpy(&tail, name + i, 8);
        tail &= ~uint64_t{0} >> (8 * (8 - (len - i)));
    }
    return key_end(h, tail);
}

void build_index(char **operands)
{
    int32_t count = 0;
    while (operands[count] != nullptr)
        ++count;
    uint32_t buckets = 16;
    while (buckets < 2u * static_cast<uint32_t>(count))
        buckets *= 2;
    index_.list = operands;
    index_.count = count;
    index_.left = count;
    index_.mask = buckets - 1;
    index_.head = static_cast<int32_t *>(mem_alloc(buckets * sizeof(int32_t)));
    index_.next = static_cast<int32_t *>(mem_alloc(static_cast<size_t>(count) * sizeof(int32_t)));
    index_.taken = static_cast<bool *>(mem_alloc(static_cast<size_t>(count)));
    index_.key = static_cast<const char **>(mem_alloc(static_cast<size_t>(count) * sizeof(char *)));
    index_.key_len =
        static_cast<uint32_t *>(mem_alloc(static_cast<size_t>(count) * sizeof(uint32_t)));
    for (uint32_t b = 0; b < buckets; ++b)
        index_.head[b] = -1;
    memset(index_.lengths, 0, sizeof index_.lengths);
    // Built from the back, so every chain runs in list order.
    for (int32_t i = count - 1; i >= 0; --i) {
        index_.key[i] = base_name(operands[i]);
        index_.key_len[i] = static_cast<uint32_t>(key_length(strlen(index_.key[i])));
        if (index_.key_len[i] < 256)
            index_.lengths[index_.key_len[i] / 64] |= uint64_t{1} << (index_.key_len[i] % 64);
        uint32_t b = key_hash(index_.key[i], index_.key_len[i]) & index_.mask;
        index_.next[i] = index_.head[b];
        index_.head[b] = i;
        index_.taken[i] = false;
    }
}

}  // namespace

bool name_matches(const char *operand)
{
    const char *name = base_name(operand);
    if (ar_options & OPT_TRUNCATE)
        return strncmp(member_header.member_name, name, 15) == 0;
    return strcmp(member_header.member_name, name) == 0;
}

namespace {

// The link in the index that leads to the first operand not yet taken that
// names the current member, or null.
int32_t *operand_link(char **operands)
{
    if (index_.list != operands)
        build_index(operands);
    const char *member = member_header.member_name;
    size_t len = key_length(static_cast<size_t>(member_header.name_length));
    // A name of a length no operand has costs no hash.
    if (!(index_.lengths[len / 64] >> (len % 64) & 1))
        return nullptr;
    int32_t *link = &index_.head[member_key_hash(member, len) & index_.mask];
    for (int32_t i = *link; i >= 0; link = &index_.next[i], i = *link)
        if (index_.key_len[i] == len && memcmp(index_.key[i], member, len) == 0)
            return link;
    return nullptr;
}

}  // namespace

bool operand_names_member(char **operands)
{
    return *operands != nullptr && operand_link(operands) != nullptr;
}

char *take_operand(char **operands)
{
    if (*operands == nullptr)
        return nullptr;
    int32_t *link = operand_link(operands);
    if (link == nullptr)
        return nullptr;
    int32_t i = *link;
    *link = index_.next[i];
    index_.taken[i] = true;
    char *taken = operands[i];
    if (--index_.left == 0) {
        operands[0] = nullptr;
        index_.list = nullptr;
    }
    return taken;
}

void operands_settle(char **operands)
{
    if (index_.list != operands)
        return;
    int32_t kept = 0;
    for (int32_t i = 0; i < index_.count; ++i)
        if (!index_.taken[i])
            operands[kept++] = operands[i];
    operands[kept] = nullptr;
    index_.list = nullptr;
}

void operands_forget()
{
    index_.list = nullptr;
}

void report_missing(char **operands)
{
    operands_settle(operands);
    for (char **p = operands; *p != nullptr; ++p)
        warnx("%s: not found in archive", *p);
}
