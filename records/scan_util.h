// Small number scans shared by the record parsers, for texts such as
// "OpenCL 1.2", "1.4.1016" or "512 512 64". They never overflow: a number
// that does not fit a 32-bit int is no match, not a different value.
#pragma once

// Reads a decimal int at p as "%d" would (leading blanks, optional sign).
// On success advances p past the digits and returns true; otherwise p and
// out are untouched.
[[nodiscard]] bool scan_int(const char*& p, int& out);

// Reads the integers of "%d.%d.%d"-like texts: scan_int, then sep, in turn.
// Returns how many of the n integers were read (stops at the first miss).
int scan_ints(const char* text, char sep, int* out, int n);

// An integer count of MB of a byte figure, cut toward zero; figures outside
// the int range saturate and NaN gives 0, as they only feed message texts.
int megabytes_int(double bytes);

// Room for escape_xml of a text of size bytes with nothing dropped: each
// byte can become "&#255;", and the escaper keeps 8 bytes spare.
constexpr int escaped_size(int size) {
    return 6 * size + 16;
}
