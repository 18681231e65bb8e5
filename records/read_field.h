// Reads an element's text into a fixed-size record field through a copy, so
// that the field changes only when the element was taken whole: a failed
// read (an over-long text, a child element) leaves the old value, never a
// partial or unterminated one.
#pragma once

#include <cstddef>
#include <cstring>

#include "xml/xml_parser.h"

template <size_t N>
[[nodiscard]] bool read_text_field(XML_PARSER& xp, const char* name, char (&field)[N]) {
    static_assert(N > 0 && N <= 4096, "record text fields are small fixed buffers");
    char text[N];
    if (!xp.read_text(name, text, static_cast<int>(N))) return false;
    text[N - 1] = 0;
    memcpy(field, text, strlen(text) + 1);
    return true;
}
