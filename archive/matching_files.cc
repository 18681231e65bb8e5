// The files of a directory chosen by a pattern of up to four segments, and
// their order by name or modification time.
#include "archive/matching_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "fs/directory.h"

namespace {

std::atomic<unsigned char> sort_byte{0};

enum class ORDER { none, name_up, name_down, time_up, time_down };

// The order the flags ask for. Name order wins over time order: with name
// flags and time flags together a comparator that mixed them would not be an
// ordering at all, and sorting with it could run past the list.
ORDER order_of(unsigned char flags) {
    if (flags & FILE_SORT_BY_NAME) {
        if (flags & FILE_SORT_ASCENDING) return ORDER::name_up;
        if (flags & FILE_SORT_DESCENDING) return ORDER::name_down;
    }
    if (flags & FILE_SORT_BY_TIME) {
        return (flags & FILE_SORT_ASCENDING) ? ORDER::time_up : ORDER::time_down;
    }
    return ORDER::none;
}

struct KEY {
    std::string path;
    time_t mtime;
    long mtime_ns;
};

void read_mtime(KEY& k) {
    struct stat st;
    if (stat(k.path.c_str(), &st) == 0) {
        k.mtime = st.st_mtim.tv_sec;
        k.mtime_ns = st.st_mtim.tv_nsec;
    } else {
        k.mtime = 0;
        k.mtime_ns = 0;
    }
}

bool goes_before(ORDER order, const KEY& a, const KEY& b) {
    switch (order) {
        case ORDER::none:
            return false;
        case ORDER::name_up:
            return a.path < b.path;
        case ORDER::name_down:
            return a.path > b.path;
        case ORDER::time_up:
        case ORDER::time_down: {
            if (a.mtime != b.mtime || a.mtime_ns != b.mtime_ns) {
                bool earlier = a.mtime < b.mtime || (a.mtime == b.mtime && a.mtime_ns < b.mtime_ns);
                return order == ORDER::time_up ? earlier : !earlier;
            }
            return a.path < b.path;  // ties in a fixed order
        }
    }
    return false;
}

// The segments of pattern: the first three end at the first three bars, the
// fourth keeps the rest.
std::vector<std::string> split_pattern(const std::string& pattern) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (segments.size() < 3) {
        size_t bar = pattern.find('|', start);
        if (bar == std::string::npos) break;
        segments.push_back(pattern.substr(start, bar - start));
        start = bar + 1;
    }
    segments.push_back(pattern.substr(start));
    return segments;
}

bool name_matches(const std::string& name, const std::vector<std::string>& segments) {
    size_t from = 0;
    for (size_t i = 0; i < segments.size(); i++) {
        if (from > name.size()) return false;
        size_t at = name.find(segments[i], from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    return true;
}

}  // namespace

bool make_file_list(const std::string& directory, const std::string& pattern,
                    ARCHIVE_FILE_LIST* list, unsigned char sort_flags, bool clear) {
    sort_byte = sort_flags;
    if (!list) return false;
    std::string pat = (pattern == "*" || pattern == "*.*") ? std::string() : pattern;
    if (clear) list->clear();

    std::string prefix = directory;
    bool has_backslash = directory.find('\\') != std::string::npos;
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\')) {
        prefix += has_backslash ? '\\' : '/';
    }
    std::string open_path = directory;
    std::replace(open_path.begin(), open_path.end(), '\\', '/');
    if (open_path.size() > 1 && open_path.back() == '/') open_path.pop_back();

    std::vector<std::string> segments = split_pattern(pat);
    std::vector<KEY> found;
    DIRECTORY_SCAN scan(open_path.c_str());
    std::string name;
    while (scan.next(name)) {
        if (!name_matches(name, segments)) continue;
        KEY k{prefix + name, 0, 0};
        struct stat st;
        if (lstat(k.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back(std::move(k));
    }
    ORDER order = order_of(sort_flags);
    if (found.size() >= 2 && order != ORDER::none) {
        // Times are read once, so a file touched during the sort cannot make
        // the comparison inconsistent.
        if (order == ORDER::time_up || order == ORDER::time_down) {
            for (KEY& k : found) read_mtime(k);
        }
        std::sort(found.begin(), found.end(),
                  [order](const KEY& a, const KEY& b) { return goes_before(order, a, b); });
    }
    for (KEY& k : found) list->push_back(std::move(k.path));
    return true;
}

bool compare_file_entries(const std::string& a, const std::string& b) {
    ORDER order = order_of(sort_byte);
    KEY ka{a, 0, 0}, kb{b, 0, 0};
    if (order == ORDER::time_up || order == ORDER::time_down) {
        read_mtime(ka);
        read_mtime(kb);
    }
    return goes_before(order, ka, kb);
}
