#include "archive/zip/zip_entry_name.h"

#include <cstring>
#include <vector>

ENTRY_NAME normalize_entry_name(const char* name, size_t len, std::string& path,
                                bool& is_directory) {
    path.clear();
    is_directory = false;
    if (len == 0 || memchr(name, '\0', len) != nullptr) return ENTRY_NAME::invalid;

    bool stripped = name[0] == '/';
    bool leading = true;       // no real component seen yet
    std::vector<size_t> ends;  // where each kept component ends in path, for ".."
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && name[j] != '/') j++;
        size_t n = j - i;
        const char* part = name + i;
        if (n == 0 || (n == 1 && part[0] == '.')) {
            // "//" and "./" say nothing
        } else if (n == 2 && part[0] == '.' && part[1] == '.') {
            if (leading) {
                stripped = true;
            } else if (ends.empty()) {
                return ENTRY_NAME::outside;
            } else {
                ends.pop_back();
                path.resize(ends.empty() ? 0 : ends.back());
            }
        } else {
            leading = false;
            if (!path.empty()) path += '/';
            path.append(part, n);
            ends.push_back(path.size());
        }
        i = j + 1;
    }
    is_directory = name[len - 1] == '/';
    if (path.empty()) return ENTRY_NAME::empty;
    return stripped ? ENTRY_NAME::stripped : ENTRY_NAME::ok;
}

std::string printable_name(const char* name, size_t len) {
    std::string out(name, len);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) c = '?';
    }
    return out;
}
