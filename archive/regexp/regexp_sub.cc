// Substitution of match offsets into a template.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"

namespace {

// Entry 0 is the whole match; the other nine are what a single digit after a backslash can name.
constexpr int SUB_ENTRIES = 10;

int null_parameter() {
    rx_report("NULL parameter to regsub");
    return RE_INVALID_ARG;
}

}  // namespace

// Runs in two modes: with a null out it only counts and returns the bytes needed, terminator
// included; otherwise it writes and returns 1. Template "[\1]" with entry 1 at 2..5 counts 1 + 3 +
// 1 and returns 6. The buffer's size is never checked, and an error while writing leaves it
// unterminated.
int regsub(const char* subject, const char* templ, const REGMATCH* match, char* out) {
    if (!subject || !templ || !match) return null_parameter();
    int64_t size = 0;
    char* dst = out;
    for (const char* src = templ; *src != '\0';) {
        char c = *src++;
        int no = -1;
        if (c == '&') {
            no = 0;
        } else if (c == '\\' && *src >= '0' && *src <= '9') {
            // Takes one digit only: "\12" is entry 1 followed by a plain '2'.
            no = *src++ - '0';
        }
        if (no < 0) {
            // An escaped backslash or ampersand loses its escape; before anything else, or at the
            // template's end, the backslash is copied as it stands.
            if (c == '\\' && (*src == '\\' || *src == '&')) c = *src++;
            if (dst) *dst++ = c;
            if (++size >= INT_MAX) return RE_NO_MEMORY;
            continue;
        }
        int32_t start = match[no].start;
        int32_t end = match[no].end;
        // An unset or empty entry adds nothing and is no error.
        if (start < 0 || end < 0 || start >= end) continue;
        size_t len = static_cast<size_t>(end - start);
        // strnlen stops at the subject's end, so bad offsets are caught
        // without reading past it.
        if (strnlen(subject + start, len) != len) return RE_INTERNAL;
        if (dst) {
            memcpy(dst, subject + start, len);
            dst += len;
        }
        size += static_cast<int64_t>(len);
        // The size is returned as an int, terminator included.
        if (size >= INT_MAX) return RE_NO_MEMORY;
    }
    if (!dst) return static_cast<int>(size + 1);
    *dst = '\0';
    return 1;
}

int regsub_size(const REGEXP* r, const char* subject, const char* templ, REGMATCH* match) {
    if (!r || !subject || !templ || !match) return null_parameter();
    if (r->code()[0] != RE_CODE_MARK) {
        rx_report("damaged regexp");
        return RE_INVALID_ARG;
    }
    int rc = regexec(r, subject, SUB_ENTRIES, match);
    if (rc != 1) return rc;
    return regsub(subject, templ, match, nullptr);
}

// On success *out must be released with free(); on any failure it stays null.
int regsub_alloc(const REGEXP* r, const char* subject, const char* templ, char** out) {
    if (!out) return null_parameter();
    *out = nullptr;
    REGMATCH match[SUB_ENTRIES];
    int n = regsub_size(r, subject, templ, match);
    if (n <= 0) return n;
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(n)));
    if (!buffer) {
        rx_report("out of memory allocating substitute destination");
        return RE_NO_MEMORY;
    }
    // Reusing the same offsets makes this pass write exactly the n bytes counted.
    int rc = regsub(subject, templ, match, buffer);
    if (rc < 0) {
        free(buffer);
        return rc;
    }
    *out = buffer;
    return rc;
}
