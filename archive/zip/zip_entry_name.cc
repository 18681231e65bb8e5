// An entry's stored name made a safe path below the destination, or
// refused, and its printable form for messages.
#include "archive/zip/zip_entry_name.h"

#include <cstring>
#include <vector>

namespace {

// Checks the whole name for control bytes while turning "\" into "/", then walks its components,
// building the path in place as a stack of end offsets lets ".." cut it back. The byte test serves
// both refusal and masking; it takes unsigned char, so UTF-8 bytes from 0x80 up pass.
bool is_control(unsigned char b) {
    return b < 0x20 || b == 0x7f;
}

}  // namespace

ENTRY_NAME normalize_entry_name(const char* raw, size_t len, ENTRY_PATH& out) {
    out = ENTRY_PATH();
    // NUL is looked for in the whole name first, so "a\0\n" is invalid, not control. A length of
    // at least one also makes name[0] and name[len - 1] valid below.
    if (len == 0 || memchr(raw, '\0', len) != nullptr) return ENTRY_NAME::invalid;
    std::string name(raw, len);
    for (char& c : name) {
        if (is_control(static_cast<unsigned char>(c))) return ENTRY_NAME::control;
        if (c == '\\') {
            c = '/';
            out.backslashes = true;
        }
    }

    std::string& path = out.path;
    bool stripped = name[0] == '/';
    bool leading = true;       // no real component seen yet
    std::vector<size_t> ends;  // where each kept component ends in path, for ".."
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && name[j] != '/') j++;
        size_t n = j - i;
        const char* part = name.data() + i;
        if (n == 0 || (n == 1 && part[0] == '.')) {
            // "//" and "./" say nothing
        } else if (n == 2 && part[0] == '.' && part[1] == '.') {
            // Once a real component was seen, leading stays false: "a/../../b" is outside, not
            // stripped.
            if (leading) {
                stripped = true;
            } else if (ends.empty()) {
                path.clear();
                return ENTRY_NAME::outside;
            } else {
                // For "a/b/..", ends goes from {1, 3} to {1} and path shrinks to "a".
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
    out.is_directory = name[len - 1] == '/';
    if (path.empty()) return ENTRY_NAME::empty;
    return stripped ? ENTRY_NAME::stripped : ENTRY_NAME::ok;
}

std::string printable_name(const char* name, size_t len) {
    std::string out(name, len);
    for (char& c : out) {
        if (is_control(static_cast<unsigned char>(c))) c = '?';
    }
    return out;
}
