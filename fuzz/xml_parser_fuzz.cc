// The XML pull parser over a memory text or a stdio file: every item of a
// document offered to one of the element readers, as a record parser does.
// A memory text is read twice in step, span by span and one character at a
// time, and the two readings must agree at every step.
// Input: two bytes of choices, then the document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// The parser promises items of at most 246 characters.
constexpr size_t MAX_ITEM = 246;

// What a reader did, for comparing two parsers that read the same text.
struct OUTCOME {
    bool taken = false;
    double number = 0;
    std::string text;
};

OUTCOME offer(XML_PARSER& xp, unsigned choice, int text_size) {
    char name[256];
    snprintf(name, sizeof name, "%s", xp.last_item);
    OUTCOME o;
    int i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    char text[512];
    switch (choice % 8) {
        case 0:
            o.taken = xp.read_int(name, i);
            o.number = i;
            break;
        case 1:
            o.taken = xp.read_ulonglong(name, u);
            o.number = static_cast<double>(u);
            break;
        case 2:
            o.taken = xp.read_double(name, d);
            // NaN is equal to nothing, its text is.
            o.text = std::to_string(d);
            break;
        case 3:
            o.taken = xp.read_bool(name, b);
            o.number = b;
            break;
        case 4:
            o.taken = xp.read_text(name, text, text_size);
            if (o.taken) {
                check(strlen(text) < size_t(text_size));
                o.text = text;
            }
            break;
        case 5:
            o.taken = xp.read_string(name, o.text);
            break;
        case 6:
            xp.skip_element(name, choice & 8, "fuzz");
            break;
        default:
            break;
    }
    return o;
}

bool same(const OUTCOME& a, const OUTCOME& b) {
    return a.taken == b.taken && a.number == b.number && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    unsigned seed = data[0];
    // Sizes from 1 up: CDATA needs 9 bytes of a buffer for its marker.
    int text_size = 1 + data[1] % 511;
    std::string doc = input_text(data + 2, size - 2);

    TEXT_STREAM ts, char_ts;
    FILE* f = nullptr;
    if (seed & 0x80) {
        f = memory_file(doc);
        if (!f) return 0;
        ts.attach_file(f);
    } else {
        ts.attach_read_buffer(doc.c_str());
        char_ts.attach_read_buffer(doc.c_str());
    }
    XML_PARSER xp(&ts);
    // The character reading of the same memory text; unused for a file.
    XML_PARSER chars(&char_ts);
    chars.span_scan = false;
    const bool twin = !f;
    if (seed & 0x40) {
        bool started = xp.start_document("root");
        if (twin) check(chars.start_document("root") == started);
    }
    for (unsigned n = 0;; n++) {
        bool stop = xp.next_tag();
        if (twin) {
            check(chars.next_tag() == stop);
            check(!strcmp(xp.last_item, chars.last_item) && xp.last_is_tag == chars.last_is_tag);
            check(ts.read_cursor == char_ts.read_cursor);
            check(xp.overflow_count == chars.overflow_count);
        }
        if (stop) break;
        check(strlen(xp.last_item) <= MAX_ITEM);
        if (!xp.last_is_tag) continue;
        unsigned choice = seed + n + static_cast<unsigned char>(xp.last_item[0]);
        OUTCOME o = offer(xp, choice, text_size);
        if (twin) check(same(o, offer(chars, choice, text_size)));
    }
    if (f) fclose(f);
    return 0;
}
