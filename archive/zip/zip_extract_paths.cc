// The checks that keep an extraction's writes inside its destination and
// off the names it keeps, by path and through links.
#include "archive/zip/zip_extract_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fs/file_ops.h"

namespace {

// Links followed through one another at most, as the system's own bound.
constexpr int MAX_LINK_HOPS = 40;

// The text of the symbolic link at path; false when it cannot be read whole.
bool read_link_text(const std::string& path, std::string& text) {
    char buf[PATH_BUFFER_SIZE];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool EXTRACT_DESTINATION::is_inside(const std::string& real) const {
    if (real_dest == "/" || real == real_dest) return true;
    return real.size() > real_dest.size() && real.compare(0, real_dest.size(), real_dest) == 0 &&
           real[real_dest.size()] == '/';
}

bool EXTRACT_DESTINATION::is_kept(const std::string& real) const {
    if (!rules.reserved || real == real_dest || !is_inside(real)) return false;
    size_t from = real_dest == "/" ? 1 : real_dest.size() + 1;
    size_t to = real.find('/', from);
    return rules.reserved(real.substr(from, to == std::string::npos ? to : to - from));
}

bool EXTRACT_DESTINATION::link_inside(const std::string& path, std::string& resolved) const {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return false;
    std::string real = r;
    free(r);
    if (!is_inside(real)) return false;
    resolved = real;
    return true;
}

bool EXTRACT_DESTINATION::target_inside(const std::string& dir, const std::string& target,
                                        std::string& where, int hops) const {
    std::string& cur = where;
    cur = dir;
    size_t pos = 0;
    while (pos <= target.size()) {
        size_t slash = target.find('/', pos);
        if (slash == std::string::npos) slash = target.size();
        std::string part = target.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (cur == real_dest) return false;
            size_t cut = cur.rfind('/');
            cur = cut == 0 ? "/" : cur.substr(0, cut);
            continue;
        }
        std::string next = join_path(cur, part);
        struct stat st;
        if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (link_inside(next, cur)) continue;
            // A link that leads outside, or nowhere yet (the next of a
            // chain is not made yet, or names a file a task will write):
            // followed by its text, as the system will follow it, from
            // where it stands (cur, which the failed look left alone); a
            // loop or an absolute text counts as leading out.
            std::string text;
            if (hops >= MAX_LINK_HOPS || !read_link_text(next, text) || text.empty() ||
                text[0] == '/') {
                return false;
            }
            std::string via;
            if (!target_inside(cur, text, via, hops + 1)) return false;
            cur = via;
        } else {
            cur = next;
        }
    }
    return true;
}
