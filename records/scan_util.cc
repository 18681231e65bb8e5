// Small number scans of the record parsers.
#include "records/scan_util.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "xml/base/str_util.h"

bool scan_int(const char*& p, int& out) {
    const char* s = p;
    while (is_blank_byte(static_cast<unsigned char>(*s))) s++;
    const char* d = s;
    if (*d == '+' || *d == '-') d++;
    // Without this, strtol would turn a text with no digits into a plain 0.
    if (*d < '0' || *d > '9') return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

int scan_ints(const char* text, char sep, int* out, int n) {
    const char* p = text;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            // For "1.2" with n = 3, p stands on the terminator here and the result is 2.
            if (*p != sep) return i;
            p++;
        }
        if (!scan_int(p, out[i])) return i;
    }
    return n;
}

int megabytes_int(double bytes) {
    double mb = bytes / 1048576;
    if (std::isnan(mb)) return 0;
    // The limits come before the cast, which is undefined for doubles outside int.
    if (mb >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (mb <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(mb);
}
