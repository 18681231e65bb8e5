// XML_PARSER: tags, texts, comments and CDATA one at a time, and the
// element readers.
#include "xml/xml_parser.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

// Readers and closing tags scan into buffers of this size.
const int SMALL_ITEM = XML_PARSER::VALUE_LIMIT + 1;
// next_tag cuts every item to this length.
const size_t MAX_ITEM_LEN = 246;
const int STRING_BUFFER = XML_PARSER::STRING_LIMIT + 1;
// read_text needs no allocation for scratch buffers up to this size.
const int TEXT_SCRATCH = 4096;
// escape_xml writes at most this many bytes for one ("&#255;").
const int ESCAPED_BYTE = 6;
// Beyond this field size the escaped room is not multiplied out: such a
// field must fit as it stands in the document.
const int LARGEST_ESCAPED_FIELD = (1 << 20) / ESCAPED_BYTE;
// skip_element recurses per nesting level; a hostile document must not
// exhaust the stack. Deeper opening tags are passed over like closing ones.
const int MAX_SKIP_DEPTH = 200;

// Both 0 and -1 end the input; a memory stream gives -1 for the byte 0xFF.
inline bool is_end(int c) {
    return c == 0 || c == -1;
}

inline bool is_space(int c) {
    return c >= 0 && c < 128 && is_blank_byte(static_cast<unsigned char>(c));
}

// A record parser offers every tag to a row of readers, so most
// comparisons fail: the first byte settles nearly all of them.
inline bool is_named(const char* item, const char* name) {
    return item[0] == name[0] && !strcmp(item, name);
}

// item is name followed by "/": an empty element.
inline bool is_self_closing(const char* item, const char* name) {
    while (*name && *item == *name) {
        item++;
        name++;
    }
    return !*name && item[0] == '/' && item[1] == 0;
}

inline bool is_closing_of(const char* item, const char* name) {
    return item[0] == '/' && !strcmp(item + 1, name);
}

inline bool is_comment_start(const char* buf, int i, int n) {
    return i == 2 && n == 3 && buf[0] == '!' && buf[1] == '-' && buf[2] == '-';
}

inline bool is_cdata_start(const char* buf, int i, int n) {
    return i == 7 && n == 8 && !memcmp(buf, "![CDATA[", 8);
}

inline bool scan_ok(int r) {
    return r == XML_PARSER::SCAN_TAG || r == XML_PARSER::SCAN_TEXT || r == XML_PARSER::SCAN_CDATA;
}

// Consumes through mark, mark, ">" ("-->" after "<!--", "]]>" after
// "<![CDATA["). Only the last two characters are kept, so a section of any
// length costs constant space. False when the input ends first.
bool skip_through(TEXT_STREAM& in, char mark) {
    int a = 0;
    int b = 0;
    for (;;) {
        int c = in.get_char();
        if (is_end(c)) return false;
        if (c == '>' && a == mark && b == mark) return true;
        a = b;
        b = c;
    }
}

// After "<![CDATA[": the section is stored from the start of buf. The
// marker took 8 bytes and one stays for the terminator, so size - 9
// characters fit; the rest is read and dropped, which means an over-long
// section never sees its end.
int scan_cdata(TEXT_STREAM& in, char* buf, int size) {
    int room = size - 9;
    int n = 0;
    for (;;) {
        int c = in.get_char();
        if (is_end(c)) {
            buf[n] = 0;
            return XML_PARSER::SCAN_EOF;
        }
        if (n >= room) continue;
        buf[n++] = static_cast<char>(c);
        if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
            buf[n - 3] = 0;
            trim_blanks(buf);
            return XML_PARSER::SCAN_CDATA;
        }
    }
}

// Byte classes of the span scan of a memory text. A memory stream reads
// the byte 0xFF as -1, which ends the input like the terminating NUL.
enum : unsigned char { C_END = 1, C_SPACE = 2, C_LT = 4, C_GT = 8, C_SLASH = 16, C_BRACKET = 32 };

struct BYTE_CLASSES {
    unsigned char of[256];
    constexpr BYTE_CLASSES() : of() {
        of[0] = of[0xFF] = C_END;
        for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = C_SPACE;
        of[static_cast<int>('<')] = C_LT;
        of[static_cast<int>('>')] = C_GT;
        of[static_cast<int>('/')] = C_SLASH;
        of[static_cast<int>(']')] = C_BRACKET;
    }
};
constexpr BYTE_CLASSES CLASSES;

inline unsigned char class_of(const char* p) {
    return CLASSES.of[static_cast<unsigned char>(*p)];
}

// The first byte at or after p whose class is in mask.
inline const char* find_class(const char* p, unsigned char mask) {
    for (;;) {
        if (class_of(p) & mask) return p;
        if (class_of(p + 1) & mask) return p + 1;
        if (class_of(p + 2) & mask) return p + 2;
        if (class_of(p + 3) & mask) return p + 3;
        p += 4;
    }
}

// Where the cursor stands after reading the end at p: the byte 0xFF is
// consumed, the terminating NUL is not.
inline const char* past_end(const char* p) {
    return *p ? p + 1 : p;
}

// Spans shorter than this go through the character scan; they are rare and
// their limits (CDATA's nine bytes) make the arithmetic fiddly.
constexpr int SPAN_MIN_BUFFER = 16;

// The scan of one item over a memory text, span by span: the same items,
// results, buffer contents and cursor as the character scan gives.
class SPAN_SCAN {
  public:
    SPAN_SCAN(const char*& cursor, char* buf, int size) : p_(cursor), buf_(buf), size_(size) {}

    int run(bool& is_tag) {
        for (;;) {
            while (class_of(p_) & C_SPACE) p_++;
            if (class_of(p_) & C_END) return at_end(p_, 0);
            if (*p_ != '<') return text(is_tag);
            const char* q = p_ + 1;
            if (q[0] == '!' && q[1] == '-' && q[2] == '-') {
                // Comments never reach a caller: scanning starts over after it.
                buf_[0] = 0;
                if (!skip_comment(q + 3)) return XML_PARSER::SCAN_EOF;
                continue;
            }
            if (!strncmp(q, "![CDATA[", 8)) {
                int r = cdata(q + 8);
                if (r == XML_PARSER::SCAN_CDATA) is_tag = false;
                return r;
            }
            return tag(q, is_tag);
        }
    }

  private:
    int at_end(const char* end, int n) {
        buf_[n] = 0;
        p_ = past_end(end);
        return XML_PARSER::SCAN_EOF;
    }

    // The character scan stores a character before it reads the next, and
    // fails on the one that finds the buffer full: that one is consumed.
    int overflow(const char* from) {
        int n = size_ - 1;
        memcpy(buf_, from, static_cast<size_t>(n));
        buf_[n] = 0;
        p_ = from + n + 1;
        return XML_PARSER::SCAN_OVERFLOW;
    }

    int text(bool& is_tag) {
        const char* start = p_;
        const char* q = find_class(start, C_LT | C_END);
        ptrdiff_t len = q - start;
        if (len > size_ - 1) return overflow(start);
        int n = static_cast<int>(len);
        memcpy(buf_, start, static_cast<size_t>(n));
        if (*q != '<') return at_end(q, n);
        p_ = q;
        while (n > 0 && (class_of(buf_ + n - 1) & C_SPACE)) n--;
        buf_[n] = 0;
        is_tag = false;
        return XML_PARSER::SCAN_TEXT;
    }

    // From just after "<": the name is stored whole, of the attributes only
    // every "/".
    int tag(const char* q, bool& is_tag) {
        const char* name_end = find_class(q, C_SPACE | C_GT | C_END);
        ptrdiff_t len = name_end - q;
        if (len > size_ - 1) return overflow(q);
        int n = static_cast<int>(len);
        memcpy(buf_, q, static_cast<size_t>(n));
        const char* r = name_end;
        while (class_of(r) & (C_SPACE | C_SLASH)) {
            if (*r == '/') {
                if (n >= size_ - 1) {
                    buf_[n] = 0;
                    p_ = r + 1;
                    return XML_PARSER::SCAN_OVERFLOW;
                }
                buf_[n++] = '/';
            }
            r = find_class(r + 1, C_GT | C_END | C_SLASH);
        }
        if (*r != '>') return at_end(r, n);
        buf_[n] = 0;
        p_ = r + 1;
        is_tag = true;
        return XML_PARSER::SCAN_TAG;
    }

    // After "<!--": through the next "-->".
    bool skip_comment(const char* q) {
        const char* start = q;
        for (;;) {
            q = find_class(q, C_GT | C_END);
            if (*q != '>') {
                p_ = past_end(q);
                return false;
            }
            if (q - start >= 2 && q[-1] == '-' && q[-2] == '-') {
                p_ = q + 1;
                return true;
            }
            q++;
        }
    }

    // After "<![CDATA[": the section is found only when its "]]>" fits the
    // size - 9 bytes the character scan stores; else it runs to the end.
    int cdata(const char* content) {
        ptrdiff_t room = size_ - 9;
        const char* q = content;
        for (;;) {
            q = find_class(q, C_BRACKET | C_END);
            if (*q != ']') break;
            if (q[1] == ']' && q[2] == '>') {
                ptrdiff_t len = q - content;
                if (len + 2 >= room) break;
                memcpy(buf_, content, static_cast<size_t>(len));
                buf_[len] = 0;
                trim_blanks(buf_);
                p_ = q + 3;
                return XML_PARSER::SCAN_CDATA;
            }
            q++;
        }
        const char* end = find_class(q, C_END);
        ptrdiff_t kept = end - content < room ? end - content : room;
        memcpy(buf_, content, static_cast<size_t>(kept));
        return at_end(end, static_cast<int>(kept));
    }

    const char*& p_;
    char* buf_;
    int size_;
};

}  // namespace

XML_PARSER::XML_PARSER(TEXT_STREAM* s)
    : last_is_tag(false),
      stream(s),
      overflow_count(0),
      range_count(0),
      nul_count(0),
      span_scan(true) {
    last_item[0] = 0;
}

int XML_PARSER::scan_item(char* buf, int size, bool& is_tag) {
    if (size <= 0) return SCAN_OVERFLOW;
    buf[0] = 0;
    if (!stream) return SCAN_EOF;
    if (span_scan && !stream->file && stream->read_cursor && size >= SPAN_MIN_BUFFER) {
        int r = SPAN_SCAN(stream->read_cursor, buf, size).run(is_tag);
        if (r == SCAN_OVERFLOW) overflow_count++;
        return r;
    }
    // Scanning a local copy lets the cursor live in a register: stores into
    // buf could otherwise alias the stream and force a reload per character.
    TEXT_STREAM in = *stream;
    int r = scan_item_from(in, buf, size, is_tag);
    stream->read_cursor = in.read_cursor;
    if (r == SCAN_OVERFLOW) overflow_count++;
    // A file gives 0 for a NUL byte and sets its end-of-file flag only at
    // the true end.
    if (r == SCAN_EOF && stream->file && !feof(stream->file) && !ferror(stream->file)) {
        nul_count++;
    }
    return r;
}

// The scan proper, on the caller's copy of the stream.
int XML_PARSER::scan_item_from(TEXT_STREAM& in, char* buf, int size, bool& is_tag) {
    for (;;) {
        int c;
        do {
            c = in.get_char();
        } while (is_space(c));
        if (is_end(c)) return SCAN_EOF;

        int n = 0;
        if (c != '<') {
            for (;;) {
                if (n >= size - 1) {
                    buf[n] = 0;
                    return SCAN_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
                c = in.get_char();
                if (c == '<') break;
                if (is_end(c)) {
                    buf[n] = 0;
                    return SCAN_EOF;
                }
            }
            in.unget_char(c);
            // Leading blanks were skipped above; drop the trailing ones.
            while (n > 0 && is_space(static_cast<unsigned char>(buf[n - 1]))) n--;
            buf[n] = 0;
            is_tag = false;
            return SCAN_TEXT;
        }

        bool in_attributes = false;
        for (int i = 0;; i++) {
            c = in.get_char();
            if (c == '>') {
                buf[n] = 0;
                is_tag = true;
                return SCAN_TAG;
            }
            if (is_end(c)) {
                buf[n] = 0;
                return SCAN_EOF;
            }
            if (is_space(c)) {
                in_attributes = true;
            } else if (c == '/' || !in_attributes) {
                // Every "/" is kept, also inside attribute values: that is
                // how "<name a='x'/>" shows as self-closing.
                if (n >= size - 1) {
                    buf[n] = 0;
                    return SCAN_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
            }
            if (is_comment_start(buf, i, n)) {
                // Comments never reach a caller: scanning starts over after it.
                buf[0] = 0;
                if (!skip_through(in, '-')) return SCAN_EOF;
                break;
            }
            if (is_cdata_start(buf, i, n)) {
                int r = scan_cdata(in, buf, size);
                if (r == SCAN_CDATA) is_tag = false;
                return r;
            }
        }
    }
}

bool XML_PARSER::next_tag() {
    bool is_tag = false;
    if (!scan_ok(scan_item(last_item, sizeof last_item, is_tag))) return true;
    last_is_tag = is_tag;
    if (strnlen(last_item, MAX_ITEM_LEN + 1) > MAX_ITEM_LEN) last_item[MAX_ITEM_LEN] = 0;
    return false;
}

bool XML_PARSER::start_document(const char* root) {
    char buf[SMALL_ITEM];
    bool is_tag = false;
    if (!scan_ok(scan_item(buf, sizeof buf, is_tag)) || !is_tag) return false;
    last_is_tag = is_tag;
    if (strstr(buf, "?xml")) {
        if (!scan_ok(scan_item(buf, sizeof buf, is_tag)) || !is_tag) return false;
        last_is_tag = is_tag;
    }
    return !strcmp(buf, root);
}

// Common start of the numeric and flag readers: the value item goes into
// buf (SMALL_ITEM bytes); empty is set for "<name></name>".
bool XML_PARSER::read_number_text(const char* name, char* buf, bool& empty) {
    if (!is_named(last_item, name)) return false;
    bool is_tag = false;
    if (!scan_ok(scan_item(buf, SMALL_ITEM, is_tag))) return false;
    last_is_tag = is_tag;
    empty = false;
    if (!is_tag) return true;
    if (!is_closing_of(buf, name)) return false;
    empty = true;
    return true;
}

bool XML_PARSER::read_closing(const char* name) {
    char buf[SMALL_ITEM];
    bool is_tag = false;
    if (!scan_ok(scan_item(buf, sizeof buf, is_tag))) return false;
    last_is_tag = is_tag;
    return is_tag && is_closing_of(buf, name);
}

namespace {

// Conversions: CONVERTED, or why not. A number the type cannot hold is told
// apart from a text that is no number.
enum CONVERSION { CONVERTED, NOT_A_NUMBER, OUT_OF_RANGE };

CONVERSION to_int(const char* text, int& out) {
    char* end;
    errno = 0;
    // strtol on a 32-bit long, the same on every build: whatever does not
    // fit 32 bits is out of range rather than cut.
    long long v = strtoll(text, &end, 0);
    if (*end) return NOT_A_NUMBER;
    if (errno || v < INT_MIN || v > INT_MAX) return OUT_OF_RANGE;
    out = static_cast<int>(v);
    return CONVERTED;
}

CONVERSION to_uint64(const char* text, uint64_t& out) {
    static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull gives 64 bits");
    // strtoull would turn "-1" into the largest value; a count or size is
    // never negative, so a sign is refused.
    if (text[0] == '-') return NOT_A_NUMBER;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end) return NOT_A_NUMBER;
    if (errno) return OUT_OF_RANGE;
    out = v;
    return CONVERTED;
}

CONVERSION to_double(const char* text, double& out) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (*end) return NOT_A_NUMBER;
    // A result below the normal range is still the double nearest the text
    // (strtod flags it all the same): only a value that became infinite or
    // zero is out of range. "%.17g" of a subnormal thus reads back.
    if (errno && (std::isinf(v) || v == 0)) return OUT_OF_RANGE;
    out = v;
    return CONVERTED;
}

// Flags make no range test: any nonzero number is true.
CONVERSION to_flag(const char* text, bool& out) {
    char* end;
    long v = strtol(text, &end, 0);
    if (*end) return NOT_A_NUMBER;
    out = v != 0;
    return CONVERTED;
}

}  // namespace

// The numeric and flag readers: value, conversion, closing tag. An empty
// element gives zero when empty_is_zero, else false.
template <typename T, typename CONVERT>
bool XML_PARSER::read_value(const char* name, T& value, CONVERT convert, bool empty_is_zero) {
    char buf[SMALL_ITEM];
    bool empty = false;
    if (!read_number_text(name, buf, empty)) return false;
    T v{};
    if (empty) {
        if (!empty_is_zero) return false;
    } else {
        CONVERSION c = convert(buf, v);
        if (c == OUT_OF_RANGE) range_count++;
        if (c != CONVERTED || !read_closing(name)) return false;
    }
    value = v;
    return true;
}

bool XML_PARSER::read_int(const char* name, int& value) {
    return read_value(name, value, to_int, true);
}

bool XML_PARSER::read_ulonglong(const char* name, uint64_t& value) {
    return read_value(name, value, to_uint64, true);
}

bool XML_PARSER::read_double(const char* name, double& value) {
    return read_value(name, value, to_double, true);
}

bool XML_PARSER::read_bool(const char* name, bool& value) {
    if (is_self_closing(last_item, name)) {
        value = true;
        return true;
    }
    return read_value(name, value, to_flag, false);
}

// The element's content into buf (size bytes, the text as it stands);
// once decoded it must be shorter than limit.
bool XML_PARSER::read_contents(const char* name, char* buf, int size, int limit) {
    bool is_tag = false;
    int r = scan_item(buf, size, is_tag);
    if (!scan_ok(r)) return false;
    if (is_tag) {
        if (!is_closing_of(buf, name)) return false;  // a child element
        buf[0] = 0;
        return true;
    }
    if (r == SCAN_TEXT) unescape_xml(buf);
    if (strlen(buf) >= static_cast<size_t>(limit)) {
        overflow_count++;
        return false;
    }
    return read_closing(name);
}

bool XML_PARSER::read_text(const char* name, char* buf, int size) {
    if (size <= 0) return false;
    if (is_self_closing(last_item, name)) {
        buf[0] = 0;
        return true;
    }
    if (!is_named(last_item, name)) return false;
    // Writers escape a field into several times its size ("&#233;" for one
    // byte), so the text is scanned with room for a full field escaped; only
    // the decoded text must fit. The scratch buffer also leaves the caller's
    // field as it was when the read fails.
    int room = size <= LARGEST_ESCAPED_FIELD ? ESCAPED_BYTE * (size - 1) + 1 : size;
    char local[TEXT_SCRATCH];
    char* scratch = room <= TEXT_SCRATCH ? local : static_cast<char*>(malloc(room));
    if (!scratch) return false;
    bool ok = read_contents(name, scratch, room, size);
    if (ok) memcpy(buf, scratch, strlen(scratch) + 1);
    if (scratch != local) free(scratch);
    return ok;
}

bool XML_PARSER::read_string(const char* name, std::string& s) {
    if (is_self_closing(last_item, name)) {
        s.clear();
        return true;
    }
    if (!is_named(last_item, name)) return false;
    if (!string_room) {
        string_room.reset(new (std::nothrow) char[STRING_BUFFER]);
        if (!string_room) return false;
    }
    char* buf = string_room.get();
    bool ok = read_contents(name, buf, STRING_BUFFER, STRING_BUFFER);
    if (ok) s = buf;
    return ok;
}

void XML_PARSER::skip_element(const char* tag, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    if (strchr(tag, '/') || !stream) return;
    skip_children(tag, 0);
}

// Reads up to the closing tag of tag, skipping every element opened on the
// way in turn. End of input ends the skip quietly.
void XML_PARSER::skip_children(const char* tag, int depth) {
    char name[SMALL_ITEM];
    for (;;) {
        int c;
        do {
            c = stream->get_char();
        } while (c != '<' && !is_end(c));
        if (is_end(c)) return;

        int n = 0;
        bool in_attributes = false;
        bool complete = false;
        for (int i = 0;; i++) {
            c = stream->get_char();
            if (is_end(c)) return;
            if (c == '>') {
                complete = true;
                break;
            }
            if (is_space(c)) {
                in_attributes = true;
            } else if (c == '/' || !in_attributes) {
                // An over-long name is abandoned; its rest reads as text.
                if (n >= SMALL_ITEM - 1) break;
                name[n++] = static_cast<char>(c);
            }
            if (is_comment_start(name, i, n)) {
                if (!skip_through(*stream, '-')) return;
                break;
            }
            if (is_cdata_start(name, i, n)) {
                // Nothing is kept here, so a section of any length ends.
                if (!skip_through(*stream, ']')) return;
                break;
            }
        }
        if (!complete) continue;
        name[n] = 0;
        if (is_closing_of(name, tag)) return;
        if (strchr(name, '/')) continue;  // closing or self-closing: nothing to skip
        if (depth < MAX_SKIP_DEPTH) skip_children(name, depth + 1);
    }
}
