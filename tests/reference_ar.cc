// The reference model of the writing operations, written for clarity, not
// speed: the whole archive is parsed into members first, each operation is
// a walk over that list that appends whole members to strings standing for
// the tool's spool files, and the new archive is the magic followed by
// those strings.
//
// What the tool does and the model repeats:
// - an operand selects a member when the last component of its path equals
//   the member's name (under -T only the first 15 characters are compared);
//   of several operands the first in the list wins and leaves the list;
// - a kept, moved or skipped-over member is copied as read: its 60 header
//   bytes, its name area of exactly the length behind "#1/", its data, and
//   a pad byte 0x0A when the header's size field is odd, whatever pad byte
//   it had before;
// - a fresh member gets a header made from the file's status: the short
//   form, the 15-character form under -T (with a warning for a longer name),
//   or "#1/" with a name area rounded up to 4 for a name of more than 16
//   characters or one with a space;
// - a position member that is not found leaves the archive unchanged, and
//   so does every fatal format error, which the writing walk meets before
//   anything is written back.
#include "tests/reference_ar.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const std::string MAGIC_TEXT = "!<arch>\n";

struct RefMember {
    std::string header;  // the 60 bytes as read
    std::string area;    // the name area as read (empty for a short name)
    std::string data;    // the data bytes that are there
    std::string name;    // the name as a reader sees it
    long long date = 0;
    long long data_size = 0;
    bool complete = true;  // data and pad byte all present
};

struct Parsed {
    std::vector<RefMember> members;
    bool bad_header = false;  // behind the members a header that the reader rejects
};

long long field_number(const std::string &header, size_t at, size_t width, int base)
{
    std::string scratch = header.substr(at, width);
    long long v = strtoll(scratch.c_str(), nullptr, base);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return v;
}

Parsed parse(const std::string &bytes)
{
    Parsed p;
    size_t pos = MAGIC_TEXT.size();
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 60) {
            p.bad_header = true;
            break;
        }
        RefMember m;
        m.header = bytes.substr(pos, 60);
        pos += 60;
        if (m.header[58] != '`' || m.header[59] != '\n' || m.header[0] == ' ') {
            p.bad_header = true;
            break;
        }
        m.date = field_number(m.header, 16, 12, 10);
        long long size = field_number(m.header, 48, 10, 10);
        if (m.header.compare(0, 3, "#1/") != 0) {
            size_t end = 16;
            while (end > 0 && m.header[end - 1] == ' ')
                --end;
            m.name = m.header.substr(0, end);
        } else {
            long long len = field_number(m.header, 3, 13, 10);
            if (len < 1 || len > 255 || bytes.size() - pos < static_cast<size_t>(len)) {
                p.bad_header = true;
                break;
            }
            m.area = bytes.substr(pos, static_cast<size_t>(len));
            pos += m.area.size();
            m.name = m.area.substr(0, m.area.find('\0'));
            size -= len;
        }
        if (size < 0) {
            p.bad_header = true;
            break;
        }
        m.data_size = size;
        size_t avail = bytes.size() - pos;
        m.data = bytes.substr(pos, static_cast<size_t>(size) < avail ? static_cast<size_t>(size)
                                                                   : avail);
        bool odd = (m.area.size() + static_cast<size_t>(size)) % 2 != 0;
        m.complete = m.data.size() == static_cast<size_t>(size) &&
                     (!odd || avail > static_cast<size_t>(size));
        pos += static_cast<size_t>(size) + (odd ? 1 : 0);
        p.members.push_back(m);
    }
    return p;
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool names_match(const std::string &member, const std::string &operand, bool truncate)
{
    std::string b = base_of(operand);
    if (truncate)
        return strncmp(member.c_str(), b.c_str(), 15) == 0;
    return member == b;
}

std::string padded(const std::string &text, size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    return f;
}

std::string octal(unsigned long long v)
{
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
        v >>= 3;
    } while (v != 0);
    return s;
}

// What one run produces so far; fatal() ends it.
struct Run {
    const RefCommand &cmd;
    RefResult result;

    void warn(const std::string &text)
    {
        result.err += std::string(REF_PROGRAM) + ": " + text + "\n";
    }
    void warn_errno(const std::string &name, int e) { warn(name + ": " + strerror(e)); }
};

// The whole member for a file operand, as a fresh member is written.
std::string fresh_member(Run &run, const std::string &operand, const RefFile &f)
{
    std::string name = base_of(operand);
    std::string field;
    size_t area = 0;
    if (run.cmd.truncate) {
        if (name.size() > 15)
            run.warn("warning: " + name + " truncated to " + name.substr(0, 15));
        field = name.substr(0, 15);
    } else if (name.size() > 16 || name.find(' ') != std::string::npos) {
        area = (name.size() + 3) / 4 * 4;
        field = "#1/" + std::to_string(area);
    } else {
        field = name;
    }
    long long date = f.mtime;
    if (date > INT32_MAX)
        date = INT32_MAX;
    if (date < INT32_MIN)
        date = INT32_MIN;
    long long size = static_cast<long long>(f.data.size() + area);
    std::string m = padded(field, 16) + padded(std::to_string(date), 12) +
                    padded(std::to_string(f.uid & 0xffff), 6) +
                    padded(std::to_string(f.gid & 0xffff), 6) + padded(octal(f.mode & 0xffff), 8) +
                    padded(std::to_string(size), 10) + "`\n";
    if (area > 0) {
        m += name;
        m.append(area - name.size(), '\0');
    }
    m += f.data;
    if (size % 2 != 0)
        m += '\n';
    return m;
}

// A member copied as read; false when its data or pad byte is cut short.
bool copied_member(const RefMember &m, std::string &dst)
{
    if (!m.complete)
        return false;
    dst += m.header + m.area + m.data;
    if ((m.area.size() + m.data.size()) % 2 != 0)
        dst += '\n';
    return true;
}

// Takes the first operand that names member from the list.
bool take(std::vector<std::string> &operands, const std::string &member, bool truncate,
          std::string &taken)
{
    for (size_t i = 0; i < operands.size(); ++i) {
        if (names_match(member, operands[i], truncate)) {
            taken = operands[i];
            operands.erase(operands.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

RefResult fatal(Run &run, const std::string &name, int e, const RefArchive &unchanged)
{
    run.warn_errno(name, e);
    run.result.status = 1;
    run.result.archive = unchanged;
    return run.result;
}

RefResult format_error(Run &run, const RefArchive &unchanged)
{
    return fatal(run, run.cmd.archive, EINVAL, unchanged);
}

// Checks the magic of an existing archive; false when it is not one.
bool magic_ok(Run &run, const std::string &bytes)
{
    if (bytes.size() < 8)
        return false;
    if (bytes.compare(0, 8, MAGIC_TEXT) == 0)
        return true;
    if (bytes.compare(0, 4, "\xca\xfe\xba\xbe") == 0)
        run.result.err += "ar: " + run.cmd.archive +
                          " is a fat file (use stowpack(1) or unifold(1) and ar(1) on it)\n";
    return false;
}

const RefFile *file_for(const std::map<std::string, RefFile> &files, const std::string &operand)
{
    auto it = files.find(operand);
    return it == files.end() ? nullptr : &it->second;
}

RefResult quick(Run &run, const RefArchive &archive, const std::map<std::string, RefFile> &files)
{
    std::string bytes = archive.bytes;
    int status = 0;
    for (const std::string &op : run.cmd.operands) {
        const RefFile *f = file_for(files, op);
        if (f == nullptr) {
            run.warn_errno(op, ENOENT);
            status = 1;
            continue;
        }
        if (run.cmd.verbose)
            run.result.out += "q - " + op + "\n";
        // Every header starts at an even offset, behind an odd archive too.
        if (bytes.size() % 2 != 0)
            bytes += '\n';
        bytes += fresh_member(run, op, *f);
    }
    run.result.archive = {true, bytes};
    run.result.status = status;
    return run.result;
}

RefResult replace(Run &run, const RefArchive &archive, bool created,
                  const std::map<std::string, RefFile> &files)
{
    const RefCommand &cmd = run.cmd;
    std::vector<std::string> operands = cmd.operands;
    std::string front, back;
    int status = 0;
    bool positioned = cmd.after || cmd.before;
    if (!created) {
        Parsed p = parse(archive.bytes);
        bool pending = positioned;
        std::string *current = &front;
        std::string position_name = base_of(cmd.position);
        for (const RefMember &m : p.members) {
            std::string op;
            if (!operands.empty() && take(operands, m.name, cmd.truncate, op)) {
                const RefFile *f = file_for(files, op);
                if (f == nullptr) {
                    run.warn_errno(op, ENOENT);
                    status = 1;
                    if (!copied_member(m, *current))
                        return format_error(run, archive);
                } else if (cmd.newer && f->mtime <= m.date) {
                    if (!copied_member(m, *current))
                        return format_error(run, archive);
                } else {
                    if (cmd.verbose)
                        run.result.out += "r - " + op + "\n";
                    *current += fresh_member(run, op, *f);
                }
            } else if (pending && names_match(m.name, position_name, cmd.truncate)) {
                pending = false;
                if (cmd.before)
                    current = &back;
                if (!copied_member(m, *current))
                    return format_error(run, archive);
                if (cmd.after)
                    current = &back;
            } else if (!copied_member(m, *current)) {
                return format_error(run, archive);
            }
        }
        if (p.bad_header)
            return format_error(run, archive);
        if (pending) {
            run.warn(cmd.position + ": archive member not found");
            run.result.status = 1;
            run.result.archive = archive;
            return run.result;
        }
    }
    std::string &added = positioned && !created ? front : back;
    for (const std::string &op : operands) {
        if (cmd.verbose)
            run.result.out += "a - " + op + "\n";
        const RefFile *f = file_for(files, op);
        if (f == nullptr) {
            run.warn_errno(op, ENOENT);
            status = 1;
            continue;
        }
        added += fresh_member(run, op, *f);
    }
    run.result.archive = {true, MAGIC_TEXT + front + back};
    run.result.status = status;
    return run.result;
}

RefResult remove_members(Run &run, const RefArchive &archive)
{
    const RefCommand &cmd = run.cmd;
    std::vector<std::string> operands = cmd.operands;
    Parsed p = parse(archive.bytes);
    std::string kept;
    for (const RefMember &m : p.members) {
        std::string op;
        if (!operands.empty() && take(operands, m.name, cmd.truncate, op)) {
            if (cmd.verbose)
                run.result.out += "d - " + op + "\n";
        } else if (!copied_member(m, kept)) {
            return format_error(run, archive);
        }
    }
    if (p.bad_header)
        return format_error(run, archive);
    run.result.archive = {true, MAGIC_TEXT + kept};
    for (const std::string &op : operands)
        run.warn(op + ": not found in archive");
    run.result.status = operands.empty() ? 0 : 1;
    return run.result;
}

RefResult move(Run &run, const RefArchive &archive)
{
    const RefCommand &cmd = run.cmd;
    std::vector<std::string> operands = cmd.operands;
    Parsed p = parse(archive.bytes);
    std::string front, moved, back;
    std::string *current = &front;
    bool pending = cmd.after || cmd.before;
    std::string position_name = base_of(cmd.position);
    for (const RefMember &m : p.members) {
        std::string op;
        std::string *dst;
        if (!operands.empty() && take(operands, m.name, cmd.truncate, op)) {
            if (cmd.verbose)
                run.result.out += "m - " + op + "\n";
            dst = &moved;
        } else if (pending && names_match(m.name, position_name, cmd.truncate)) {
            pending = false;
            if (cmd.before)
                current = &back;
            dst = current;
            if (cmd.after)
                current = &back;
        } else {
            dst = current;
        }
        if (!copied_member(m, *dst))
            return format_error(run, archive);
    }
    if (p.bad_header)
        return format_error(run, archive);
    if (pending) {
        run.warn(cmd.position + ": archive member not found");
        run.result.status = 1;
        run.result.archive = archive;
        return run.result;
    }
    run.result.archive = {true, MAGIC_TEXT + front + moved + back};
    for (const std::string &op : operands)
        run.warn(op + ": not found in archive");
    run.result.status = operands.empty() ? 0 : 1;
    return run.result;
}

}  // namespace

RefResult reference_run(const RefCommand &cmd, const RefArchive &archive,
                        const std::map<std::string, RefFile> &files)
{
    Run run{cmd, {}};
    bool creates = cmd.op == 'q' || cmd.op == 'r';
    RefArchive start = archive;
    bool created = false;
    if (!archive.exists) {
        if (!creates)
            return fatal(run, cmd.archive, ENOENT, archive);
        if (!cmd.create_quiet)
            run.warn("creating archive " + cmd.archive);
        start = {true, MAGIC_TEXT};
        created = true;
    } else if (!magic_ok(run, archive.bytes)) {
        return format_error(run, archive);
    }
    switch (cmd.op) {
    case 'q':
        return quick(run, start, files);
    case 'r':
        return replace(run, start, created, files);
    case 'd':
        return remove_members(run, start);
    default:
        return move(run, start);
    }
}

std::vector<std::string> reference_member_names(const std::string &bytes)
{
    std::vector<std::string> names;
    if (bytes.compare(0, 8, MAGIC_TEXT) != 0)
        return names;
    for (const RefMember &m : parse(bytes).members)
        names.push_back(m.name);
    return names;
}
