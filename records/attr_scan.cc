// Reading a tag with its attributes from the parser's stream, as next_tag
// reads one without them.
#include "records/attr_scan.h"

#include <cstring>

#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

constexpr int ITEM_SIZE = sizeof XML_PARSER::last_item;
constexpr int MAX_ITEM = 246;

bool is_end(int c) {
    return c == 0 || c == -1;
}
bool is_space(int c) {
    return c >= 0 && c < 128 && is_blank_byte(static_cast<unsigned char>(c));
}

// Consumes a comment after "<!--"; false at end of input.
bool skip_comment(TEXT_STREAM& in) {
    char last[3] = {0, 0, 0};
    for (;;) {
        int c = in.get_char();
        if (is_end(c)) return false;
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        if (!memcmp(last, "-->", 3)) return true;
    }
}

// Reads a CDATA section after "<![CDATA[" into buf as the parser does:
// text beyond size - 9 characters is dropped, so such a section never sees
// its end. False at end of input.
bool read_cdata(TEXT_STREAM& in, char* buf, int size) {
    int n = 0;
    for (;;) {
        int c = in.get_char();
        if (is_end(c)) return false;
        if (n < size - 9) buf[n++] = static_cast<char>(c);
        if (c != '>') continue;
        buf[n] = 0;
        char* end = strstr(buf, "]]>");
        if (!end) continue;
        *end = 0;
        trim_blanks(buf);
        return true;
    }
}

enum { ITEM_READY, ITEM_SKIPPED, ITEM_STOP };

// Reads a tag after its "<" into last_item and its attributes into attrs.
int scan_tag(XML_PARSER& xp, char* attrs, int size) {
    TEXT_STREAM& in = *xp.stream;
    char* name = xp.last_item;
    int n = 0, na = 0;
    bool in_attrs = false;
    attrs[0] = 0;
    for (int i = 0;; i++) {
        int c = in.get_char();
        if (is_end(c)) return ITEM_STOP;
        if (c == '>') break;
        if (is_space(c)) {
            if (in_attrs && na < size - 1) attrs[na++] = static_cast<char>(c);
            in_attrs = true;
            continue;
        }
        if (c == '/' || !in_attrs) {
            if (n >= ITEM_SIZE - 1) return ITEM_STOP;
            name[n++] = static_cast<char>(c);
        }
        if (c != '/' && in_attrs && na < size - 1) attrs[na++] = static_cast<char>(c);
        if (i == 2 && n >= 3 && !memcmp(name, "!--", 3)) {
            return skip_comment(in) ? ITEM_SKIPPED : ITEM_STOP;
        }
        if (i == 7 && n >= 8 && !memcmp(name, "![CDATA[", 8)) {
            // A CDATA section is a text and has no attributes.
            attrs[0] = 0;
            if (!read_cdata(in, name, ITEM_SIZE)) return ITEM_STOP;
            xp.last_is_tag = false;
            return ITEM_READY;
        }
    }
    name[n] = 0;
    attrs[na] = 0;
    trim_blanks(name);
    xp.last_is_tag = true;
    return ITEM_READY;
}

}  // namespace

bool next_tag_with_attributes(XML_PARSER& xp, char* attrs, int size) {
    if (size > 0) attrs[0] = 0;
    char none[1];
    if (size <= 0) {
        attrs = none;
        size = 1;
    }
    if (!xp.stream) return true;
    TEXT_STREAM& in = *xp.stream;
    for (;;) {
        int c = in.get_char();
        while (is_space(c)) c = in.get_char();
        if (is_end(c)) return true;
        if (c != '<') {
            // Texts hold no attributes: the parser's own scan reads them.
            in.unget_char(c);
            bool is_tag = false;
            int r = xp.scan_item(xp.last_item, ITEM_SIZE, is_tag);
            if (r != XML_PARSER::SCAN_TEXT && r != XML_PARSER::SCAN_CDATA) return true;
            xp.last_is_tag = false;
            break;
        }
        int r = scan_tag(xp, attrs, size);
        if (r == ITEM_STOP) return true;
        if (r == ITEM_READY) break;
    }
    if (strlen(xp.last_item) > MAX_ITEM) xp.last_item[MAX_ITEM] = 0;
    return false;
}
