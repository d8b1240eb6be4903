// Data movement: the kernel's copy call (copy_file_range between regular
// files) with a plain read/write loop behind it. Nothing goes to a pipe,
// a socket or a device by sendfile or splice: those hand over references
// to the source's cached pages, which a later write of the source would
// change before the reader at the other end takes them. The one exception
// is the null device, which takes nothing: cold pages are read in that way. A kernel call that fails for another reason than "not
// supported here" is retried once through the loop, so the message can name
// the file whose read or write failed.
#include "ar/base/fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

constexpr size_t BUFFER_SIZE = 128 * 1024;
// The largest piece handed to one kernel copy call.
constexpr int64_t KERNEL_CHUNK = 8 << 20;
// Below this distance, moves within a file go through the buffer: the kernel
// copy refuses overlapping ranges, and tiny pieces would cost a call each.
constexpr int64_t MIN_KERNEL_MOVE = 64 * 1024;

alignas(64) char buffer[BUFFER_SIZE];

// read_in_missing: the most it brings in, the stretch at its front whose
// pages tell a cold file from a warm one, and one byte a page of 4 KiB
// for what mincore says of the whole.
constexpr off_t READ_IN_LIMIT = 256 << 20;
constexpr off_t READ_IN_PROBE = 1 << 20;
unsigned char resident[READ_IN_LIMIT / 4096];

// Writeback pacing. The dirty stretch written since the last start of
// writeback grows with each positioned write to the paced file; once it
// holds PACE_CHUNK bytes its writeback starts. A write that lands apart
// from it (a move goes backwards) first starts the stretch so far.
// Writeback starts on whole pages only: a page that a write has filled in
// part is left for the stretch that goes on from it, since the next write
// fills the rest of it, and where the file system keeps pages stable while
// they are written back (btrfs, for its checksums) that write would wait
// for the disk.
constexpr int64_t PACE_CHUNK = 8 << 20;
// Writes this close to the stretch join it: a header between two data
// copies does not cut it in two.
constexpr int64_t PACE_GAP = 64 << 10;
int paced_fd = -1;
off_t paced_from = 0, paced_to = 0;
off_t page_size = 4096;  // the system's, once pacing begins

off_t page_floor(off_t at)
{
    return at / page_size * page_size;
}

off_t page_ceil(off_t at)
{
    return page_floor(at + page_size - 1);
}

// Starts the writeback of the whole pages of [from, to).
void start_writeback(off_t from, off_t to)
{
    from = page_floor(from + page_size - 1);
    to = page_floor(to);
    if (to > from) {
        // Only a hint: a file system without it syncs all at the end.
        if (sync_file_range(paced_fd, from, to - from, SYNC_FILE_RANGE_WRITE) != 0) {
        }
    }
}

void paced_write(int fd, off_t at, int64_t len)
{
    if (fd != paced_fd || len <= 0)
        return;
    off_t end = at + len;
    if (paced_to > paced_from && (end < paced_from - PACE_GAP || at > paced_to + PACE_GAP)) {
        start_writeback(paced_from, paced_to);
        paced_from = paced_to = at;
    }
    if (paced_to == paced_from) {
        paced_from = at;
        paced_to = end;
    } else {
        paced_from = at < paced_from ? at : paced_from;
        paced_to = end > paced_to ? end : paced_to;
    }
    if (paced_to - paced_from >= PACE_CHUNK) {
        start_writeback(paced_from, paced_to);
        // What stays is the page part filled at the end the writes go on
        // from: the top, or the bottom where this write grew the stretch
        // downwards.
        if (at == paced_from && end < paced_to)
            paced_to = page_floor(paced_from + page_size - 1);
        else
            paced_from = page_floor(paced_to);
    }
}

// write(), or pwrite() at *offset (advanced), until all of buf is out;
// *done, given, counts what went out also when a write fails.
bool write_fully(int fd, const void *buf, size_t len, off_t *offset, size_t *done = nullptr)
{
    const char *p = static_cast<const char *>(buf);
    off_t at = offset != nullptr ? *offset : 0;
    while (len > 0) {
        ssize_t n = offset != nullptr ? pwrite(fd, p, len, at) : write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            if (offset != nullptr)
                paced_write(fd, *offset, at - *offset);
            return false;
        }
        if (done != nullptr)
            *done += static_cast<size_t>(n);
        p += n;
        at += n;
        len -= static_cast<size_t>(n);
    }
    if (offset != nullptr) {
        paced_write(fd, *offset, at - *offset);
        *offset = at;
    }
    return true;
}

ssize_t read_some(int fd, void *buf, size_t len, off_t *off)
{
    for (;;) {
        ssize_t n = off != nullptr ? pread(fd, buf, len, *off) : read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && off != nullptr)
            *off += n;
        return n;
    }
}

// The buffered loop for up to len bytes, adding what it copies to *moved
// and, given one, to sum; stops early only on failure or at the end of the
// source.
CopyFault copy_buffered(int src, off_t *src_off, int dst, off_t *dst_off, int64_t len,
                        int64_t *moved, Checksum *sum = nullptr)
{
    while (len > 0) {
        size_t want = len < static_cast<int64_t>(BUFFER_SIZE) ? static_cast<size_t>(len)
                                                              : BUFFER_SIZE;
        ssize_t got = read_some(src, buffer, want, src_off);
        if (got < 0)
            return CopyFault::read;
        if (got == 0)
            return CopyFault::short_source;
        if (sum != nullptr)
            checksum_add(sum, buffer, static_cast<size_t>(got));
        if (!write_fully(dst, buffer, static_cast<size_t>(got), dst_off))
            return CopyFault::write;
        len -= got;
        *moved += got;
    }
    return CopyFault::none;
}

enum class Kernel { copy_range, none };

// The last destination that refused copy_file_range (a pipe, a terminal, a
// device): it is not offered that call again. Only standard output stays
// open for long, so remembering one descriptor is enough.
int refused_copy_range = -1;

}  // namespace

bool write_all(int fd, const void *buf, size_t len)
{
    return write_fully(fd, buf, len, nullptr);
}

bool writev_all(int fd, struct iovec *iov, int count)
{
    while (count > 0) {
        ssize_t n = writev(fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        // Past the pieces written whole, into the one written in part.
        for (; count > 0 && static_cast<size_t>(n) >= iov->iov_len; ++iov, --count)
            n -= static_cast<ssize_t>(iov->iov_len);
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool pwrite_all(int fd, const void *buf, size_t len, off_t offset)
{
    return write_fully(fd, buf, len, &offset);
}

bool pwrite_counted(int fd, const void *buf, size_t len, off_t offset, size_t *done)
{
    *done = 0;
    return write_fully(fd, buf, len, &offset, done);
}

CopyFault copy_data(int src, off_t *src_off, int dst, off_t *dst_off, int64_t len,
                    int64_t *moved)
{
    *moved = 0;
    Kernel how = Kernel::none;
    if (len >= 4096 && dst != refused_copy_range)
        how = Kernel::copy_range;
    while (len > 0 && how != Kernel::none) {
        size_t piece = static_cast<size_t>(len < KERNEL_CHUNK ? len : KERNEL_CHUNK);
        ssize_t n = copy_file_range(src, src_off, dst, dst_off, piece, 0);
        if (n > 0) {
            if (dst_off != nullptr)
                paced_write(dst, *dst_off - n, n);
            len -= n;
            *moved += n;
            continue;
        }
        if (n == 0)
            return CopyFault::short_source;
        if (errno == EINTR)
            continue;
        if (*moved == 0 && (errno == EINVAL || errno == EXDEV || errno == EBADF ||
                            errno == EOPNOTSUPP))
            refused_copy_range = dst;
        // Not possible between these files, or a real failure: either way
        // the loop below carries on and names the side that fails.
        how = Kernel::none;
    }
    int64_t rest = 0;
    CopyFault fault = copy_buffered(src, src_off, dst, dst_off, len, &rest);
    *moved += rest;
    return fault;
}

CopyFault move_within(int fd, off_t from, off_t to, int64_t len, int64_t *moved)
{
    *moved = 0;
    if (from == to || len == 0)
        return CopyFault::none;
    int64_t distance = from > to ? from - to : to - from;
    bool kernel = distance >= MIN_KERNEL_MOVE;
    int64_t step = kernel ? (distance < KERNEL_CHUNK ? distance : KERNEL_CHUNK)
                          : static_cast<int64_t>(BUFFER_SIZE);
    while (*moved < len) {
        int64_t piece = len - *moved < step ? len - *moved : step;
        // Through the buffer, pieces end where a page of the destination
        // begins (moving down; moving up, they begin there), so that no
        // page is written in part by two of them.
        if (!kernel && piece == step) {
            off_t edge = from > to ? page_floor(to + *moved + piece) - (to + *moved)
                                   : (to + len - *moved) - page_ceil(to + len - *moved - piece);
            if (edge > 0)
                piece = edge;
        }
        // Moving down, the front goes first; moving up, the back.
        off_t src = from > to ? from + *moved : from + (len - *moved - piece);
        off_t dst = src - from + to;
        if (kernel) {
            off_t s = src, d = dst;
            int64_t done = 0;
            while (done < piece) {
                ssize_t n = copy_file_range(fd, &s, fd, &d, static_cast<size_t>(piece - done), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0)
                    return CopyFault::short_source;
                if (n < 0)
                    break;
                done += n;
            }
            paced_write(fd, dst, done);
            if (done < piece) {
                // The pieces never overlap, so the whole piece can be done
                // again through the buffer, which names a failing side.
                kernel = false;
                step = static_cast<int64_t>(BUFFER_SIZE);
                continue;
            }
        } else {
            ssize_t got = 0;
            while (got < piece) {
                ssize_t n = pread(fd, buffer + got, static_cast<size_t>(piece - got), src + got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return CopyFault::read;
                if (n == 0)
                    return CopyFault::short_source;
                got += n;
            }
            if (!pwrite_all(fd, buffer, static_cast<size_t>(piece), dst)) {
                // A write that stopped part-way may have overwritten the
                // piece's own source; put it back while it is still here.
                int saved = errno;
                if (!pwrite_all(fd, buffer, static_cast<size_t>(piece), src)) {
                    // Nothing more can be done for it.
                }
                errno = saved;
                return CopyFault::write;
            }
        }
        *moved += piece;
    }
    return CopyFault::none;
}

namespace {

// Reads [from, to) of fd by sending it to the null device: the kernel's
// read-ahead of a file read in order brings the pages in, and nothing is
// copied or kept by anyone.
void read_through(int fd, int null_fd, off_t from, off_t to)
{
    off_t at = from;
    while (at < to) {
        ssize_t n = sendfile(null_fd, fd, &at, static_cast<size_t>(to - at));
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

// The first page of the count pages after first that mincore says is not
// in the page cache, or count.
size_t first_missing(size_t first, size_t count)
{
    for (size_t i = first; i < count; ++i)
        if (!(resident[i] & 1))
            return i;
    return count;
}

}  // namespace

void read_in_missing(int fd, off_t from, off_t to)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page < 4096 || to <= from)
        return;
    const off_t start = from / page * page;
    const off_t span = to - start < READ_IN_LIMIT ? to - start : READ_IN_LIMIT;
    const size_t pages = static_cast<size_t>((span + page - 1) / page);
    void *map = mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_SHARED, fd, start);
    if (map == MAP_FAILED)
        return;
    const off_t probe = span < READ_IN_PROBE ? span : READ_IN_PROBE;
    const size_t probed = static_cast<size_t>((probe + page - 1) / page);
    int null_fd = -1;
    if (mincore(map, static_cast<size_t>(probe), resident) == 0 &&
        first_missing(0, probed) < probed && mincore(map, static_cast<size_t>(span), resident) == 0)
        null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (size_t i = null_fd >= 0 ? first_missing(0, pages) : pages; i < pages;) {
        size_t end = i;
        while (end < pages && !(resident[end] & 1))
            ++end;
        read_through(fd, null_fd, start + static_cast<off_t>(i) * page,
                     start + static_cast<off_t>(end) * page);
        i = first_missing(end, pages);
    }
    if (null_fd >= 0)
        close(null_fd);
    munmap(map, static_cast<size_t>(span));
}

void writeback_pace(int fd)
{
    if (fd == paced_fd)
        return;
    long size = sysconf(_SC_PAGESIZE);
    if (size > 0)
        page_size = size;
    if (paced_fd >= 0)
        start_writeback(paced_from, paced_to);
    paced_fd = fd;
    paced_from = paced_to = 0;
}

namespace {

constexpr uint64_t PRIME_A = 0x9e3779b185ebca87ULL;
constexpr uint64_t PRIME_B = 0xc2b2ae3d27d4eb4fULL;
constexpr uint64_t PRIME_C = 0x165667b19e3779f9ULL;

uint64_t rotate(uint64_t v, int bits)
{
    return (v << bits) | (v >> (64 - bits));
}

uint64_t word_at(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

void mix_block(Checksum *c, const unsigned char *block)
{
    for (int i = 0; i < 4; ++i)
        c->lane[i] = rotate(c->lane[i] + word_at(block + 8 * i) * PRIME_B, 31) * PRIME_A;
}

}  // namespace

void checksum_start(Checksum *c)
{
    c->lane[0] = PRIME_A + PRIME_B;
    c->lane[1] = PRIME_B;
    c->lane[2] = 0;
    c->lane[3] = 0 - PRIME_A;
    c->total = 0;
    c->tail_length = 0;
}

void checksum_add(Checksum *c, const void *data, size_t len)
{
    if (len == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    c->total += len;
    if (c->tail_length > 0) {
        size_t take = sizeof c->tail - c->tail_length;
        if (take > len)
            take = len;
        memcpy(c->tail + c->tail_length, p, take);
        c->tail_length += take;
        p += take;
        len -= take;
        if (c->tail_length < sizeof c->tail)
            return;
        mix_block(c, c->tail);
        c->tail_length = 0;
    }
    for (; len >= 32; p += 32, len -= 32)
        mix_block(c, p);
    memcpy(c->tail, p, len);
    c->tail_length = len;
}

uint64_t checksum_end(const Checksum *c)
{
    uint64_t h = rotate(c->lane[0], 1) + rotate(c->lane[1], 7) + rotate(c->lane[2], 12) +
                 rotate(c->lane[3], 18);
    for (int i = 0; i < 4; ++i)
        h = (h ^ (rotate(c->lane[i] * PRIME_B, 31) * PRIME_A)) * PRIME_A + PRIME_C;
    h += c->total;
    for (size_t i = 0; i < c->tail_length; ++i)
        h = rotate(h ^ (c->tail[i] * PRIME_C), 11) * PRIME_A;
    h ^= h >> 33;
    h *= PRIME_B;
    h ^= h >> 29;
    h *= PRIME_C;
    h ^= h >> 32;
    return h;
}

uint64_t checksum_of(const void *data, size_t len)
{
    Checksum c;
    checksum_start(&c);
    checksum_add(&c, data, len);
    return checksum_end(&c);
}

CopyFault copy_summed(int src, off_t *src_off, int dst, off_t *dst_off, int64_t len,
                      Checksum *sum)
{
    int64_t moved = 0;
    return copy_buffered(src, src_off, dst, dst_off, len, &moved, sum);
}

CopyFault sum_range(int fd, off_t offset, int64_t len, Checksum *sum)
{
    while (len > 0) {
        size_t want = len < static_cast<int64_t>(BUFFER_SIZE) ? static_cast<size_t>(len)
                                                              : BUFFER_SIZE;
        ssize_t got = read_some(fd, buffer, want, &offset);
        if (got < 0)
            return CopyFault::read;
        if (got == 0)
            return CopyFault::short_source;
        checksum_add(sum, buffer, static_cast<size_t>(got));
        len -= got;
    }
    return CopyFault::none;
}

int clone_range(int src, off_t src_off, int dst, off_t dst_off, int64_t len)
{
    struct file_clone_range range;
    range.src_fd = src;
    range.src_offset = static_cast<uint64_t>(src_off);
    range.src_length = static_cast<uint64_t>(len);
    range.dest_offset = static_cast<uint64_t>(dst_off);
    int rc;
    do {
        rc = ioctl(dst, FICLONERANGE, &range);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool no_unnamed_files(int e)
{
    return e == EOPNOTSUPP || e == EISDIR || e == EINVAL;
}

int open_dir(const char *dir)
{
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sync_dir(int dir_fd)
{
    return fsync(dir_fd) == 0 || errno == EINVAL || errno == EROFS;
}

int link_unnamed(int fd, const char *path)
{
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
