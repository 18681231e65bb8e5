// The XML pull parser over a memory text or a stdio file: every item of a
// document offered to one of the element readers, as a record parser does.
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

void offer(XML_PARSER& xp, unsigned choice, int text_size) {
    char name[256];
    snprintf(name, sizeof name, "%s", xp.last_item);
    int i;
    uint64_t u;
    double d;
    bool b;
    std::string s;
    char text[512];
    switch (choice % 8) {
        case 0:
            (void)xp.read_int(name, i);
            break;
        case 1:
            (void)xp.read_ulonglong(name, u);
            break;
        case 2:
            (void)xp.read_double(name, d);
            break;
        case 3:
            (void)xp.read_bool(name, b);
            break;
        case 4:
            if (xp.read_text(name, text, text_size)) check(strlen(text) < size_t(text_size));
            break;
        case 5:
            (void)xp.read_string(name, s);
            break;
        case 6:
            xp.skip_element(name, choice & 8, "fuzz");
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    unsigned seed = data[0];
    // Sizes from 1 up: CDATA needs 9 bytes of a buffer for its marker.
    int text_size = 1 + data[1] % 511;
    std::string doc = input_text(data + 2, size - 2);

    TEXT_STREAM ts;
    FILE* f = nullptr;
    if (seed & 0x80) {
        f = memory_file(doc);
        if (!f) return 0;
        ts.attach_file(f);
    } else {
        ts.attach_read_buffer(doc.c_str());
    }
    XML_PARSER xp(&ts);
    if (seed & 0x40) (void)xp.start_document("root");
    for (unsigned n = 0; !xp.next_tag(); n++) {
        check(strlen(xp.last_item) <= MAX_ITEM);
        if (xp.last_is_tag)
            offer(xp, seed + n + static_cast<unsigned char>(xp.last_item[0]), text_size);
    }
    if (f) fclose(f);
    return 0;
}
