// Stat lines read and whole-machine scans of /proc without allocation,
// and a process's descendants found from them.
#include "runtime/proc/proc_scan.h"

#include <fcntl.h>

#include <cstring>

#include "runtime/sys/raw_calls.h"

namespace {

// The id an entry's name spells, 0 when it is no process's.
int32_t number_of(const char* name) {
    int32_t v = 0;
    if (!*name) return 0;
    for (const char* c = name; *c; c++) {
        // Tested before the multiplication, so v is at most 200000000 there and the result at most
        // 2000000009, which an int32_t holds.
        if (*c < '0' || *c > '9' || v > 200000000) return 0;
        v = v * 10 + (*c - '0');
    }
    return v;
}

// "<proc_dir>/<entry>/stat" into path; false when it does not fit.
bool stat_path(const char* proc_dir, const char* entry, char* path, size_t size) {
    size_t dir_len = strlen(proc_dir);
    size_t entry_len = strlen(entry);
    // sizeof "/stat" is 6, terminator included, so "/proc" and "1234" need 5 + 1 + 4 + 6 = 16
    // bytes.
    if (dir_len + 1 + entry_len + sizeof "/stat" > size) return false;
    memcpy(path, proc_dir, dir_len);
    path[dir_len] = '/';
    memcpy(path + dir_len + 1, entry, entry_len);
    memcpy(path + dir_len + 1 + entry_len, "/stat", sizeof "/stat");
    return true;
}

// Leaves out.pid to the caller. On false, out may be partly filled, as the parser stores fields
// while it goes.
bool read_stat_at(const char* path, RAW_PROC_STAT& out) {
    long fd = raw::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[1024];
    long got = raw::read(static_cast<int>(fd), line, sizeof line);
    raw::close(static_cast<int>(fd));
    return got > 0 && parse_raw_stat(line, got, out);
}

bool listed(const int32_t* ids, int n, int32_t id) {
    for (int i = 0; i < n; i++) {
        if (ids[i] == id) return true;
    }
    return false;
}

// out[0..count) is both the result and the set of known parents that later entries are matched
// against; added tells whether another scan could find more.
struct DESCENDANT_SCAN {
    int32_t root;
    int32_t* out;
    int capacity;
    int count;
    bool added;
};

void add_if_descendant(const RAW_PROC_STAT& p, void* context) {
    DESCENDANT_SCAN& scan = *static_cast<DESCENDANT_SCAN*>(context);
    if (p.pid == scan.root || scan.count >= scan.capacity) return;
    // Later scans meet the same processes again; without this they would be stored twice and added
    // would be set by every scan until out was full.
    if (listed(scan.out, scan.count, p.pid)) return;
    if (p.parent != scan.root && !listed(scan.out, scan.count, p.parent)) return;
    scan.out[scan.count++] = p.pid;
    scan.added = true;
}

}  // namespace

bool parse_raw_stat(const char* line, long n, RAW_PROC_STAT& e) {
    // Searching back for the last ")" keeps a command that holds brackets whole: in "300 (a) (b) S
    // 50", open is 4 and at is 11, so len is 5 and the command "a) (b".
    long at = n;
    while (at > 0 && line[at - 1] != ')') at--;
    if (at == 0) return false;
    long open = 0;
    while (open < at && line[open] != '(') open++;
    long len = at - 1 - (open + 1);
    // Below zero only when no "(" comes before at: open then equals at, len is -2, and the command
    // is left empty.
    if (len < 0) len = 0;
    if (len > ENDING_COMMAND_SIZE - 1) len = ENDING_COMMAND_SIZE - 1;
    if (open < at) memcpy(e.command, line + open + 1, static_cast<size_t>(len));
    e.command[open < at ? len : 0] = 0;
    // at is just past field 2, so the first token counted is field 3.
    int field = 2;
    uint64_t value = 0;
    bool in_token = false;
    // One step beyond the line, read as a blank, ends a last token that has no newline after it.
    for (long i = at; i <= n; i++) {
        char c = i < n ? line[i] : ' ';
        if (c != ' ' && c != '\n') {
            if (!in_token) {
                in_token = true;
                field++;
                value = 0;
                if (field == 3) e.state = c;
            }
            // Other characters are passed over, so the state letter adds nothing and a minus sign
            // is dropped.
            if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
            continue;
        }
        if (!in_token) continue;
        in_token = false;
        if (field == 4) e.parent = static_cast<int32_t>(value);
        if (field == 5) e.group = static_cast<int32_t>(value);
        if (field == 6) e.session = static_cast<int32_t>(value);
        if (field == 22) {
            e.start_time = value;
            return true;
        }
    }
    return false;
}

bool read_raw_stat(int32_t pid, RAW_PROC_STAT& out, const char* proc_dir) {
    // The digits come out lowest first and are turned round into name: 300 is stored as "003",
    // then copied as "300". A pid of 0 or below is refused only after this, the bound on n keeping
    // the loop within digits.
    char digits[12];
    int n = 0;
    for (uint32_t v = static_cast<uint32_t>(pid); v && n < 11; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
    }
    char name[12];
    int at = 0;
    while (n) name[at++] = digits[--n];
    name[at] = 0;
    char path[256];
    if (pid <= 0 || !stat_path(proc_dir, name, path, sizeof path)) return false;
    out.pid = pid;
    return read_stat_at(path, out);
}

void scan_raw_stats(RAW_STAT_VISIT visit, void* context, const char* proc_dir) {
    long dir = raw::open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // The records are read in place through a struct pointer, hence the alignment.
    alignas(8) char buf[8192];
    for (;;) {
        long n = raw::getdents(static_cast<int>(dir), buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const raw::LINUX_DIRENT64* d = reinterpret_cast<const raw::LINUX_DIRENT64*>(buf + at);
            // Advanced before the checks, so that continue moves on to the next record.
            at += d->reclen;
            int32_t pid = number_of(d->name);
            char path[256];
            if (pid <= 0 || !stat_path(proc_dir, d->name, path, sizeof path)) continue;
            RAW_PROC_STAT p;
            p.pid = pid;
            // A process that ended since the directory was read fails here and is skipped. p lives
            // on this stack frame, so visit must copy what it keeps.
            if (read_stat_at(path, p)) visit(p, context);
        }
    }
    raw::close(static_cast<int>(dir));
}

int list_descendants_raw(int32_t pid, int32_t* out, int capacity, const char* proc_dir) {
    // added starts true to let the first scan run. With root 100 and entries met as 20 (parent
    // 300), 50 (parent 100), 300 (parent 50), the first scan stores 50 and 300, the second 20, and
    // the third adds nothing and ends the loop.
    DESCENDANT_SCAN scan = {pid, out, capacity, 0, true};
    // Children nearly always come after their parents; ids that wrapped
    // around take another scan each.
    while (scan.added && scan.count < capacity) {
        scan.added = false;
        scan_raw_stats(add_if_descendant, &scan, proc_dir);
    }
    return scan.count;
}
