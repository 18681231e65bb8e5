// Reading a record's text field: the element's text unescaped, refused
// when it does not fit, and the client's twice-escaped form.
#include "records/text_field.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "xml/base/str_util.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

namespace {

// The longest form escape_xml gives one byte ("&#233;").
constexpr int ESCAPED_BYTE = 6;

// Reads into buf of size bytes; a refused text is reported with the limit
// of the field it is for, of field_size bytes.
TEXT_READ read_text_for(XML_PARSER& xp, const char* name, char* buf, int size, int field_size) {
    int overflows = xp.overflow_count;
    if (xp.read_text(name, buf, size)) return TEXT_TAKEN;
    if (xp.overflow_count == overflows) return TEXT_NOT_THIS;
    fprintf(stderr, "<%s> longer than %d characters: not taken\n", name, field_size - 1);
    // The text is read (or read as far as it would go); this takes the rest
    // of it and the closing tag.
    xp.skip_element(name, false, "");
    return TEXT_REFUSED;
}

}  // namespace

TEXT_READ read_text_field(XML_PARSER& xp, const char* name, char* field, int size) {
    return read_text_for(xp, name, field, size, size);
}

TEXT_READ read_twice_escaped_text_field(XML_PARSER& xp, const char* name, char* field, int size) {
    std::vector<char> once(static_cast<size_t>(ESCAPED_BYTE) * static_cast<size_t>(size));
    TEXT_READ t = read_text_for(xp, name, once.data(), static_cast<int>(once.size()), size);
    if (t != TEXT_TAKEN) return t;
    unescape_xml(once.data());
    if (strlen(once.data()) >= static_cast<size_t>(size)) {
        fprintf(stderr, "<%s> longer than %d characters: not taken\n", name, size - 1);
        return TEXT_REFUSED;
    }
    bounded_copy(field, once.data(), static_cast<size_t>(size));
    return TEXT_TAKEN;
}

std::string escaped_field(const char* text) {
    const size_t n = strlen(text);
    // Blanks inside the text survive; those before the first other byte and
    // after the last are escaped.
    size_t first = 0;
    while (first < n && is_blank_byte(static_cast<unsigned char>(text[first]))) first++;
    size_t last = n;
    while (last > first && is_blank_byte(static_cast<unsigned char>(text[last - 1]))) last--;
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '<') {
            out += "&lt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c >= 0x80 || c < 0x20 || i < first || i >= last) {
            char ref[8];
            snprintf(ref, sizeof ref, "&#%d;", c);
            out += ref;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
