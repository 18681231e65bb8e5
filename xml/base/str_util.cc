// String primitives: bounded copies and appends, trimming, command-line
// splitting and formatting.
#include "xml/base/str_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>

size_t bounded_copy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    // Must come before size - 1 is computed, which would wrap around for 0. With "abcdef" and size
    // 4, n is 6 and k is 3, so "abc" is stored and 6 returned.
    if (size == 0) return n;
    size_t k = n < size - 1 ? n : size - 1;
    memmove(dst, src, k);
    dst[k] = 0;
    return n;
}

size_t bounded_append(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size == 0) return n;
    // dst may be unterminated within size; never read past it.
    size_t d = strnlen(dst, size);
    // dst is already full, or has no terminator within size, in which case d equals size. Nothing
    // is written, and room below cannot wrap.
    if (d >= size - 1) return d + n;
    size_t room = size - d - 1;
    size_t k = n < room ? n : room;
    memmove(dst + d, src, k);
    dst[d + k] = 0;
    return d + n;
}

void move_string(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

void trim_blanks(char* s) {
    if (is_blank_byte(static_cast<unsigned char>(*s))) {
        char* p = s;
        while (*p && is_blank_byte(static_cast<unsigned char>(*p))) p++;
        move_string(s, p);
    }
    // Measured only after the shift above, which changes the length; an all-blank string is
    // already empty here.
    size_t n = strlen(s);
    while (n > 0 && is_blank_byte(static_cast<unsigned char>(s[n - 1]))) s[--n] = 0;
}

namespace {

enum SPLIT_STATE { BETWEEN, UNQUOTED, SINGLE_QUOTED, DOUBLE_QUOTED };

// One pass of the splitter; when write is false the line is left alone and
// only the count is taken.
int split_pass(char* line, char** argv, bool write) {
    int argc = 0;
    SPLIT_STATE state = BETWEEN;
    char* p = line;
    while (*p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (state) {
            case BETWEEN:
                if (is_blank_byte(c)) {
                    p++;
                    continue;
                }
                if (c == '\'' || c == '"') {
                    state = c == '\'' ? SINGLE_QUOTED : DOUBLE_QUOTED;
                    p++;
                    if (write) argv[argc] = p;
                    argc++;
                    // The byte after the opening quote belongs to the argument
                    // unexamined.
                    if (*p) p++;
                    continue;
                }
                state = UNQUOTED;
                if (write) argv[argc] = p;
                argc++;
                p++;
                continue;
            case UNQUOTED:
                if (is_blank_byte(c)) {
                    if (write) *p = 0;
                    state = BETWEEN;
                }
                p++;
                continue;
            case SINGLE_QUOTED:
            case DOUBLE_QUOTED:
                if ((state == SINGLE_QUOTED && c == '\'') || (state == DOUBLE_QUOTED && c == '"')) {
                    if (write) *p = 0;
                    state = BETWEEN;
                }
                p++;
                continue;
        }
    }
    if (write) argv[argc] = nullptr;
    return argc;
}

}  // namespace

int split_command_line(char* line, char** argv) {
    return split_pass(line, argv, true);
}

int count_command_line_args(const char* line) {
    // The cast is sound because a pass with write false stores nothing, neither in line nor
    // through the null argv.
    return split_pass(const_cast<char*>(line), nullptr, false);
}

bool is_finite(double x) {
    return std::isfinite(x);
}

void append_vformat(std::string& out, const char* format, va_list args) {
    va_list again;
    // The measuring call uses up args, so the second call needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        size_t at = out.size();
        // The extra byte takes vsnprintf's terminator and is dropped afterwards. Appending "42;"
        // to "x=" grows the size from 2 to 6, then cuts it to 5.
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void append_format(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_vformat(out, format, args);
    va_end(args);
}
