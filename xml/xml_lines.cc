// Reading one element's value out of a line, and XML escaping and
// unescaping.
#include "xml/xml_lines.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Finds "<" tag close (close being ">", "/>" or " />") without building
// the pattern; returns the first byte after it, or null.
const char* find_tag(const char* line, const char* tag, const char* close) {
    size_t n = strlen(tag);
    size_t m = strlen(close);
    for (const char* p = strchr(line, '<'); p; p = strchr(p + 1, '<')) {
        if (!strncmp(p + 1, tag, n) && !strncmp(p + 1 + n, close, m)) return p + 1 + n + m;
    }
    return nullptr;
}

// strtol, base 0, into a 32-bit int, the same on every build: a value that
// does not fit 32 bits is out of range rather than cut into another value.
bool convert_int(const char* p, long long& out) {
    errno = 0;
    long long v = strtoll(p, nullptr, 0);
    if (errno || v < INT_MIN || v > INT_MAX) return false;
    out = v;
    return true;
}

// Copies the bytes from p up to q, at most size - 1 of them, into buf
// (size > 0) and terminates.
void copy_span(const char* p, const char* q, char* buf, int size) {
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    memcpy(buf, p, n);
    buf[n] = 0;
}

}  // namespace

bool line_int(const char* line, const char* tag, int& value) {
    const char* p = find_tag(line, tag, ">");
    long long v;
    if (!p || !convert_int(p, v)) return false;
    value = static_cast<int>(v);
    return true;
}

bool line_double(const char* line, const char* tag, double& value) {
    const char* p = find_tag(line, tag, ">");
    if (!p) return false;
    errno = 0;
    double v = strtod(p, nullptr);
    if (errno || !is_finite(v)) return false;
    value = v;
    return true;
}

bool line_bool(const char* line, const char* tag, bool& value) {
    if (!strstr(line, tag)) return false;
    if (find_tag(line, tag, "/>") || find_tag(line, tag, " />")) {
        value = true;
        return true;
    }
    const char* p = find_tag(line, tag, ">");
    long long v;
    if (!p || !convert_int(p, v)) return false;
    value = v != 0;
    return true;
}

bool line_text(const char* line, const char* pattern, char* buf, int size) {
    if (size <= 0) return false;
    const char* p = strstr(line, pattern);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    copy_span(p, q, buf, size);
    trim_blanks(buf);
    unescape_xml(buf);
    return true;
}

bool line_string(const char* line, const char* pattern, std::string& s) {
    char buf[1024];
    if (!line_text(line, pattern, buf, sizeof buf)) return false;
    s = buf;
    return true;
}

void line_attribute(const char* line, const char* name, char* buf, int size) {
    if (size <= 0) return;
    buf[0] = 0;
    const char* p = strstr(line, name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    copy_span(p, q, buf, size);
}

void escape_xml(const char* in, char* out, int size) {
    if (size <= 0) return;
    size_t cap = static_cast<size_t>(size);
    size_t len = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        unsigned char c = *p;
        char entity[8];
        const char* piece = entity;
        size_t n;
        if (c == '<') {
            piece = "&lt;";
            n = 4;
        } else if (c == '&') {
            piece = "&amp;";
            n = 5;
        } else if (c >= 0x80 || c == 0x09 || c == 0x0A || c == 0x0D) {
            n = static_cast<size_t>(snprintf(entity, sizeof entity, "&#%d;", c));
        } else if (c >= 0x20) {
            entity[0] = static_cast<char>(c);
            n = 1;
        } else {
            continue;  // other control bytes are dropped
        }
        // Only tiny buffers reach this: the size - 8 rule below keeps room
        // for the longest entity otherwise.
        if (len + n > cap - 1) break;
        memcpy(out + len, piece, n);
        len += n;
        if (len + 8 > cap) break;
    }
    out[len] = 0;
}

void unescape_xml(char* text) {
    static const struct {
        const char* name;
        size_t len;
        char c;
    } named[] = {
        {"&lt;", 4, '<'},    {"&gt;", 4, '>'},  {"&quot;", 6, '"'},
        {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    char* in = strchr(text, '&');
    if (!in) return;
    char* out = in;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (in[1] == '#') {
            // Decimal only; the low 8 bits of the number make the byte.
            char* p = in + 2;
            unsigned v = 0;
            while (*p >= '0' && *p <= '9') v = (v * 10 + static_cast<unsigned>(*p++ - '0')) & 0xFF;
            char* semi = strchr(p, ';');
            in = semi ? semi + 1 : p;
            *out++ = static_cast<char>(v);
            if (v == 0) break;
            continue;
        }
        bool done = false;
        for (const auto& e : named) {
            if (!strncmp(in, e.name, e.len)) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (!done) *out++ = *in++;
    }
    *out = 0;
}

int append_alloc(char** text, const char* more) {
    size_t old_len = *text ? strlen(*text) : 0;
    size_t n = strlen(more);
    char* p = static_cast<char*>(realloc(*text, old_len + n + 1));
    if (!p) {
        free(*text);
        *text = nullptr;
        return RC_MALLOC;
    }
    memcpy(p + old_len, more, n + 1);
    *text = p;
    return 0;
}

namespace {

// A malloc'ed text that grows as characters are added.
struct GROWING_TEXT {
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;

    bool push(char c) {
        if (len + 1 >= cap) {
            size_t want = cap < 256 ? 256 : cap * 2;
            char* p = static_cast<char*>(realloc(text, want));
            if (!p) return false;
            text = p;
            cap = want;
        }
        text[len++] = c;
        text[len] = 0;
        return true;
    }

    bool push(const std::string& s) {
        for (char c : s) {
            if (!push(c)) return false;
        }
        return true;
    }
};

}  // namespace

int alloc_element(FILE* file, const char* tag, char** out) {
    const std::string closing = std::string("</") + tag + ">";
    GROWING_TEXT body;
    if (!body.push(std::string("<") + tag + ">\n")) {
        free(body.text);
        return RC_MALLOC;
    }
    // Character by character, so that the closing tag is found wherever the
    // lines break, and the file stops right after it: what follows belongs
    // to the caller's parser. A tag name holds no "<", so after a mismatch
    // the closing tag can only begin again at a "<".
    size_t matched = 0;
    while (matched < closing.size()) {
        int c = getc(file);
        // A 0 byte ends the input, as it does for the parser.
        if (c == EOF || c == 0) {
            free(body.text);
            return RC_XML_PARSE;
        }
        if (!body.push(static_cast<char>(c))) {
            free(body.text);
            return RC_MALLOC;
        }
        if (c == closing[matched]) {
            matched++;
        } else {
            matched = c == '<' ? 1 : 0;
        }
    }
    // The closing tag as read gives way to the stored form's own line.
    body.len -= closing.size();
    body.text[body.len] = 0;
    if (!body.push(closing + "\n")) {
        free(body.text);
        return RC_MALLOC;
    }
    *out = body.text;
    return 0;
}
