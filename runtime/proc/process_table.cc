// The process table from /proc: stat lines parsed, children linked, the
// tree walks and their CPU and memory sums.
#include "runtime/proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

namespace {

// /proc reports CPU times in USER_HZ ticks, 100 per second on Linux.
constexpr double TICKS_PER_SECOND = 100;
constexpr int LOW_PRIORITY = 39;

double page_size() {
    static const double size = static_cast<double>(sysconf(_SC_PAGESIZE));
    return size;
}

// Reads the first line (at most 1023 bytes) of path, relative to dir_fd,
// into buf. False when the file cannot be opened or read, as for a process
// that has just ended.
bool read_stat_line(int dir_fd, const char* path, char (&buf)[1024]) {
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    char* nl = strchr(buf, '\n');
    if (nl) *nl = 0;
    return true;
}

// The fields after the command in /proc/<pid>/stat, so that blanks in the
// command do not shift them; null when the file cannot be read or has no
// command.
const char* stat_fields_after_command(int pid, char (&line)[1024]) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!read_stat_line(AT_FDCWD, path, line)) return nullptr;
    const char* close = strrchr(line, ')');
    return close ? close + 1 : nullptr;
}

// Appends the decimal ids of a file such as task/<tid>/children ("12 345 "),
// read whole; a file that cannot be opened or read adds what was read.
void read_id_list(int dir_fd, const char* path, std::vector<int32_t>& out) {
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    int64_t value = -1;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                // An id never passes INT32_MAX; a longer run of digits is no id.
                if (value < 0) value = 0;
                if (value <= INT32_MAX) value = value * 10 + (c - '0');
            } else {
                if (value > 0 && value <= INT32_MAX) out.push_back(static_cast<int32_t>(value));
                value = -1;
            }
        }
        // The kernel hands the whole list in one read when it fits: what
        // came short of the buffer is all there is.
        if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
    if (value > 0 && value <= INT32_MAX) out.push_back(static_cast<int32_t>(value));
    close(fd);
}

bool contains_ignoring_case(const char* text, const char* word) {
    size_t n = strlen(word);
    for (; *text; text++) {
        if (strncasecmp(text, word, n) == 0) return true;
    }
    return false;
}

int32_t capped_sum(unsigned long a, unsigned long b) {
    unsigned long long sum = static_cast<unsigned long long>(a) + b;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Depth-first, pre-order walk below pid's entry, which the caller has
// already visited. A child without an entry is skipped; meeting an entry
// already scanned ends the walk over the rest of that parent's children.
// The children lists form a tree, so this only guards against cycles.
template <typename VISIT>
void walk_descendants(PROCESS_TABLE& table, PROCESS_INFO& root, VISIT visit) {
    struct FRAME {
        PROCESS_INFO* info;
        size_t next;
    };
    std::vector<FRAME> stack{{&root, 0}};
    while (!stack.empty()) {
        FRAME& top = stack.back();
        if (top.next >= top.info->children.size()) {
            stack.pop_back();
            continue;
        }
        auto it = table.find(top.info->children[top.next++]);
        if (it == table.end()) continue;
        PROCESS_INFO& child = it->second;
        if (child.scanned) {
            top.next = top.info->children.size();
            continue;
        }
        child.scanned = true;
        visit(child);
        stack.push_back({&child, 0});
    }
}

}  // namespace

bool parse_process_stat(const char* line, PROCESS_INFO& info) {
    // The stat format, "%d (%[^)]) %c %d ... %d", in two pieces: the id and
    // the command, then the 37 conversions after the command's last ")".
    int id = 0;
    int used = 0;
    if (sscanf(line, "%d (%n", &id, &used) != 1 || used == 0) return false;
    const char* name = line + used;
    const char* close = strrchr(name, ')');
    if (!close) return false;
    size_t name_len = static_cast<size_t>(close - name);
    if (name_len >= sizeof info.command) return false;

    char state;
    int parent_id, group, session, tty, tty_group;
    unsigned long flags, minor_faults, child_minor_faults, major_faults, child_major_faults;
    unsigned long user_ticks, kernel_ticks;
    // Wider than the format's %d and %lu: a long job's children's time, or
    // a start time on a 32-bit host with a long uptime, must not overflow.
    long long child_user, child_kernel;
    int priority, nice, threads, real_timer;
    unsigned long long start_time;
    unsigned long virtual_size;
    int resident_pages;
    unsigned long ul[13];
    int exit_signal, processor;
    int n =
        sscanf(close,
               ") %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %lld %lld %d %d %d %d %llu "
               "%lu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
               &state, &parent_id, &group, &session, &tty, &tty_group, &flags, &minor_faults,
               &child_minor_faults, &major_faults, &child_major_faults, &user_ticks, &kernel_ticks,
               &child_user, &child_kernel, &priority, &nice, &threads, &real_timer, &start_time,
               &virtual_size, &resident_pages, &ul[0], &ul[1], &ul[2], &ul[3], &ul[4], &ul[5],
               &ul[6], &ul[7], &ul[8], &ul[9], &ul[10], &ul[11], &ul[12], &exit_signal, &processor);
    if (n != 37) return false;

    info = PROCESS_INFO();
    info.id = id;
    info.parent_id = parent_id;
    info.group_id = group;
    info.session_id = session;
    info.state = state;
    info.swap_size = static_cast<double>(virtual_size);
    info.working_set_size = resident_pages * page_size();
    info.page_fault_count = capped_sum(minor_faults, major_faults);
    info.user_time = user_ticks / TICKS_PER_SECOND;
    info.kernel_time = kernel_ticks / TICKS_PER_SECOND;
    info.child_user_time = child_user > 0 ? child_user / TICKS_PER_SECOND : 0;
    info.child_kernel_time = child_kernel > 0 ? child_kernel / TICKS_PER_SECOND : 0;
    info.start_time = start_time;
    info.threads = threads;
    memcpy(info.command, name, name_len);
    info.command[name_len] = 0;
    info.is_dravo_process = id == getpid() || contains_ignoring_case(info.command, "dravo");
    info.is_low_priority = priority == LOW_PRIORITY;
    return true;
}

int build_process_table(PROCESS_TABLE& table, const char* proc_dir) {
    table.clear();
    DIR* dir = opendir(proc_dir);
    if (!dir) return 0;
    int result = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // Relative to the open directory: the kernel need not look proc_dir
        // up again for each of hundreds of entries.
        char path[300];
        int len = snprintf(path, sizeof path, "%s/stat", entry->d_name);
        if (len < 0 || len >= static_cast<int>(sizeof path)) continue;
        char line[1024];
        if (!read_stat_line(dirfd(dir), path, line)) continue;
        PROCESS_INFO info;
        if (!parse_process_stat(line, info)) {
            result = 1;
            continue;
        }
        table.emplace(info.id, std::move(info));
    }
    closedir(dir);
    for (auto& [id, info] : table) {
        auto parent = table.find(info.parent_id);
        if (parent != table.end() && parent->first != id) parent->second.children.push_back(id);
    }
    return result;
}

double accounted_cpu_time(const PROCESS_INFO& p) {
    return p.user_time + p.kernel_time + p.child_user_time + p.child_kernel_time;
}

double process_tree_cpu_time(PROCESS_TABLE& table, int pid) {
    auto it = table.find(pid);
    if (it == table.end()) return 0;
    double sum = 0;
    auto count = [&](PROCESS_INFO& p) {
        p.is_dravo_process = true;
        sum += accounted_cpu_time(p);
    };
    it->second.scanned = true;
    count(it->second);
    walk_descendants(table, it->second, count);
    return sum;
}

double process_tree_cpu_time(int pid, const char* proc_dir) {
    return sample_process_tree(pid, proc_dir).cpu_time;
}

namespace {

// Whether a member, read again, has had a child reaped since it was read:
// its children's times moved. One that can no longer be read has ended; its
// own parent's times show what became of it.
bool children_times_moved(const std::vector<PROCESS_INFO>& members, const char* proc_dir) {
    int proc_fd = open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return false;
    bool moved = false;
    for (const PROCESS_INFO& was : members) {
        char path[32];
        snprintf(path, sizeof path, "%d/stat", static_cast<int>(was.id));
        char line[1024];
        PROCESS_INFO now;
        if (!read_stat_line(proc_fd, path, line) || !parse_process_stat(line, now)) continue;
        if (now.id != was.id || now.start_time != was.start_time) continue;
        if (now.child_user_time != was.child_user_time ||
            now.child_kernel_time != was.child_kernel_time) {
            moved = true;
            break;
        }
    }
    close(proc_fd);
    return moved;
}

// Readings of a tree before its sample is taken as it stands.
constexpr int SAMPLE_READINGS = 3;

}  // namespace

TREE_SAMPLE sample_process_tree(int pid, const char* proc_dir, bool without_root) {
    // A child reaped after its parent was read but before it was read itself
    // is in neither figure: its time has moved into the parent's children's
    // times. Such a reading is made again; a tree that reaps without pause
    // is taken as the last reading stands.
    std::vector<PROCESS_INFO> members;
    for (int reading = 0; reading < SAMPLE_READINGS; reading++) {
        list_process_tree(pid, members, proc_dir);
        if (!children_times_moved(members, proc_dir)) break;
    }
    TREE_SAMPLE s;
    for (size_t i = 0; i < members.size(); i++) {
        const PROCESS_INFO& p = members[i];
        if (i == 0 && without_root) {
            // The root's own work and memory are not the tree's; what it
            // reaped is.
            s.cpu_time += p.child_user_time + p.child_kernel_time;
            continue;
        }
        s.cpu_time += accounted_cpu_time(p);
        s.resident_bytes += p.working_set_size;
    }
    return s;
}

namespace {

// Whether this kernel keeps children files: it does not change while it
// runs, so the system's /proc is asked once (of this process, which is
// there to ask).
bool kernel_has_children_files(int pid, const char* proc_dir) {
    if (strcmp(proc_dir, "/proc") != 0) return has_children_files(pid, proc_dir);
    static const bool has = has_children_files(getpid(), "/proc");
    return has;
}

}  // namespace

namespace {

// The fields a lean walk needs from a stat line, found by counting blanks
// after the command's last ")" rather than by converting every field.
bool parse_lean_stat(const char* line, LEAN_PROCESS& p, long& threads) {
    const char* c = strrchr(line, ')');
    if (!c) return false;
    int field = 2;
    for (c++; *c && field < 24;) {
        while (*c == ' ') c++;
        field++;
        const char* start = c;
        while (*c && *c != ' ') c++;
        switch (field) {
            case 3:
                p.state = *start;
                break;
            case 4:
                p.parent_id = static_cast<int32_t>(atol(start));
                break;
            case 5:
                p.group_id = static_cast<int32_t>(atol(start));
                break;
            case 6:
                p.session_id = static_cast<int32_t>(atol(start));
                break;
            case 20:
                threads = atol(start);
                break;
            case 22:
                p.start_time = strtoull(start, nullptr, 10);
                break;
            case 24:
                p.resident_pages = atol(start);
                break;
            default:
                break;
        }
    }
    return field == 24;
}

}  // namespace

void list_tree_lean(int pid, std::vector<LEAN_PROCESS>& out, const char* proc_dir,
                    bool without_root) {
    out.clear();
    if (!kernel_has_children_files(pid, proc_dir)) {
        std::vector<PROCESS_INFO> members;
        list_process_tree(pid, members, proc_dir);
        for (size_t i = without_root ? 1 : 0; i < members.size(); i++) {
            const PROCESS_INFO& m = members[i];
            LEAN_PROCESS p;
            p.id = m.id;
            p.parent_id = m.parent_id;
            p.group_id = m.group_id;
            p.session_id = m.session_id;
            p.state = m.state;
            p.start_time = m.start_time;
            p.resident_pages = static_cast<long>(m.working_set_size / page_size());
            out.push_back(p);
        }
        return;
    }
    // The system's /proc stays open for the next look: one a poll, or more.
    static const int system_proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool system = strcmp(proc_dir, "/proc") == 0 && system_proc >= 0;
    int proc_fd = system ? system_proc : open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return;
    // Without the checks of walk_process_tree's for the CPU's sake: each
    // process's stat and its children, read by name.
    struct NODE {
        int32_t id;
        int32_t parent;  // 0: any
    };
    std::vector<NODE> stack{{static_cast<int32_t>(pid), 0}};
    std::unordered_set<int32_t> visited;
    std::vector<int32_t> children;
    bool root = true;
    while (!stack.empty()) {
        NODE n = stack.back();
        stack.pop_back();
        if (n.id <= 0 || !visited.insert(n.id).second) continue;
        char path[64];
        long threads = 0;
        if (!(root && without_root)) {
            snprintf(path, sizeof path, "%d/stat", static_cast<int>(n.id));
            char line[1024];
            LEAN_PROCESS p;
            p.id = n.id;
            if (!read_stat_line(proc_fd, path, line) || !parse_lean_stat(line, p, threads) ||
                (n.parent != 0 && p.parent_id != n.parent)) {
                root = false;
                continue;
            }
            out.push_back(p);
        } else {
            // A reaper of the wrapper's own, of one thread.
            threads = 1;
        }
        root = false;
        children.clear();
        if (threads == 1) {
            snprintf(path, sizeof path, "%d/task/%d/children", static_cast<int>(n.id),
                     static_cast<int>(n.id));
            read_id_list(proc_fd, path, children);
        } else {
            PROCESS_INFO info;
            info.id = n.id;
            snprintf(path, sizeof path, "%d", static_cast<int>(n.id));
            int dir = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                children_from_files(info, dir, children);
                close(dir);
            }
        }
        for (int32_t c : children) stack.push_back({c, n.id});
    }
    if (!system) close(proc_fd);
}

TREE_SAMPLE sample_tree_memory(int pid, const char* proc_dir, bool without_root) {
    std::vector<LEAN_PROCESS> members;
    list_tree_lean(pid, members, proc_dir, without_root);
    TREE_SAMPLE s;
    for (const LEAN_PROCESS& p : members) {
        s.resident_bytes += static_cast<double>(p.resident_pages) * page_size();
    }
    return s;
}

void walk_process_tree(int pid, const CHILD_SOURCE& children, std::vector<PROCESS_INFO>& members,
                       const char* proc_dir) {
    int proc_fd = open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return;
    std::unordered_set<int32_t> visited;
    struct FRAME {
        int32_t id;
        std::vector<int32_t> children;
        size_t next;
    };
    std::vector<FRAME> stack;
    std::vector<int32_t> found;
    // Reads one process and pushes its frame, unless it is not (or no
    // longer) the child expected.
    auto visit = [&](int32_t id, int32_t parent) {
        if (id <= 0 || visited.count(id)) return;
        char name[16];
        snprintf(name, sizeof name, "%d", static_cast<int>(id));
        int fd = openat(proc_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        char line[1024];
        PROCESS_INFO info;
        if (!read_stat_line(fd, "stat", line) || !parse_process_stat(line, info) || info.id != id ||
            (parent != 0 && info.parent_id != parent)) {
            close(fd);
            return;
        }
        visited.insert(id);
        found.clear();
        children(info, fd, found);
        close(fd);
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        stack.push_back({id, found, 0});
        members.push_back(std::move(info));
    };
    visit(static_cast<int32_t>(pid), 0);
    while (!stack.empty()) {
        FRAME& top = stack.back();
        if (top.next >= top.children.size()) {
            stack.pop_back();
            continue;
        }
        int32_t child = top.children[top.next++];
        visit(child, top.id);  // may grow the stack: top is not used after this
    }
    close(proc_fd);
}

void children_from_files(const PROCESS_INFO& p, int pid_dir, std::vector<int32_t>& out) {
    // One thread, the main one: its file alone, without listing the threads.
    if (p.threads == 1) {
        char path[48];
        snprintf(path, sizeof path, "task/%d/children", static_cast<int>(p.id));
        read_id_list(pid_dir, path, out);
        return;
    }
    int task_fd = openat(pid_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task_fd < 0) return;
    DIR* tasks = fdopendir(task_fd);
    if (!tasks) {
        close(task_fd);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        int len = snprintf(path, sizeof path, "%s/children", entry->d_name);
        if (len < 0 || len >= static_cast<int>(sizeof path)) continue;
        read_id_list(dirfd(tasks), path, out);
    }
    closedir(tasks);
}

bool has_children_files(int pid, const char* proc_dir) {
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%d/task/%d/children", proc_dir, pid, pid);
    if (len < 0 || len >= static_cast<int>(sizeof path)) return false;
    return access(path, F_OK) == 0;
}


void list_process_tree(int pid, std::vector<PROCESS_INFO>& members, const char* proc_dir) {
    members.clear();
    if (kernel_has_children_files(pid, proc_dir)) {
        walk_process_tree(pid, children_from_files, members, proc_dir);
        return;
    }
    // The table gives the shape only; the walk reads each member again in
    // tree order, which the table's id order is not once ids wrap around.
    PROCESS_TABLE table;
    (void)build_process_table(table, proc_dir);
    walk_process_tree(
        pid,
        [&](const PROCESS_INFO& p, int, std::vector<int32_t>& out) {
            auto it = table.find(p.id);
            if (it != table.end())
                out.insert(out.end(), it->second.children.begin(), it->second.children.end());
        },
        members, proc_dir);
}

void build_tree_table(int pid, PROCESS_TABLE& table, const char* proc_dir) {
    table.clear();
    std::vector<PROCESS_INFO> members;
    list_process_tree(pid, members, proc_dir);
    for (PROCESS_INFO& p : members) {
        p.children.clear();
        int32_t id = p.id;
        table.emplace(id, std::move(p));
    }
    for (auto& [id, info] : table) {
        auto parent = table.find(info.parent_id);
        if (parent != table.end() && parent->first != id) parent->second.children.push_back(id);
    }
}

void list_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& out) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.scanned) return;
    it->second.scanned = true;
    walk_descendants(table, it->second, [&](PROCESS_INFO& p) { out.push_back(p.id); });
}

void list_descendants(int pid, std::vector<int>& out, const char* proc_dir) {
    out.clear();
    PROCESS_TABLE table;
    if (build_process_table(table, proc_dir) != 0) return;
    list_descendants(table, pid, out);
}

void other_processes_usage(const PROCESS_TABLE& table, PROCESS_INFO& totals) {
    totals.user_time = totals.kernel_time = 0;
    totals.swap_size = totals.working_set_size = 0;
    for (const auto& [id, p] : table) {
        if (p.is_dravo_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        totals.user_time += p.user_time;
        totals.kernel_time += p.kernel_time;
        totals.swap_size += p.swap_size;
        totals.working_set_size += p.working_set_size;
    }
}

double process_cpu_time(int pid) {
    char line[1024];
    const char* fields = stat_fields_after_command(pid, line);
    // Fields 14 and 15 of the line.
    unsigned long user_ticks, kernel_ticks;
    if (!fields || sscanf(fields, "%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%lu%lu", &user_ticks,
                          &kernel_ticks) != 2) {
        return 0;
    }
    return (user_ticks + static_cast<double>(kernel_ticks)) / TICKS_PER_SECOND;
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    char line[1024];
    const char* fields = stat_fields_after_command(pid, line);
    char state;
    if (!fields || sscanf(fields, " %c", &state) != 1) return false;
    return state != 'Z' && state != 'X';
}

bool read_process_info(int pid, PROCESS_INFO& info) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char line[1024];
    return read_stat_line(AT_FDCWD, path, line) && parse_process_stat(line, info);
}

uint64_t process_start_time(int pid) {
    PROCESS_INFO info;
    return read_process_info(pid, info) ? info.start_time : 0;
}

int32_t innermost_pid(int pid, const char* proc_dir) {
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%d/status", proc_dir, pid);
    if (len < 0 || len >= static_cast<int>(sizeof path)) return 0;
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = text.find("\nNSpid:");
    if (at == std::string::npos) return pid;  // a kernel without PID namespaces
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    size_t last = line.find_last_of(" \t");
    return atoi(line.c_str() + (last == std::string::npos ? 0 : last + 1));
}

int32_t child_with_inner_pid(int32_t parent, int32_t inner_pid, const char* proc_dir) {
    std::vector<int32_t> children;
    if (has_children_files(parent, proc_dir)) {
        char path[PATH_MAX];
        int len = snprintf(path, sizeof path, "%s/%d/task/%d/children", proc_dir, parent, parent);
        if (len > 0 && len < static_cast<int>(sizeof path)) read_id_list(AT_FDCWD, path, children);
    } else {
        PROCESS_TABLE table;
        (void)build_process_table(table, proc_dir);
        auto it = table.find(parent);
        if (it != table.end()) children = it->second.children;
    }
    for (int32_t c : children) {
        if (innermost_pid(c, proc_dir) == inner_pid) return c;
    }
    return 0;
}
