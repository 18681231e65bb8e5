// The line helpers and the entity codecs on one line of text. Input: one
// byte for the buffer size, the tag or pattern up to the first newline,
// then the line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "xml/xml_lines.h"

namespace {

// escape_xml drops the other control bytes, so only text without them
// comes back whole.
bool survives_escaping(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int buf_size = 1 + data[0] % 300;
    std::string rest = input_text(data + 1, size - 1);
    size_t nl = rest.find('\n');
    std::string tag = nl == std::string::npos ? "" : rest.substr(0, nl);
    std::string line = nl == std::string::npos ? rest : rest.substr(nl + 1);
    const char* l = line.c_str();
    const char* t = tag.c_str();

    int i;
    double d;
    bool b;
    std::string s;
    (void)line_int(l, t, i);
    (void)line_bool(l, t, b);
    if (line_double(l, t, d)) check(std::isfinite(d));
    std::vector<char> buf(static_cast<size_t>(buf_size));
    if (line_text(l, t, buf.data(), buf_size)) check(strlen(buf.data()) < size_t(buf_size));
    (void)line_string(l, t, s);
    line_attribute(l, t, buf.data(), buf_size);
    check(strlen(buf.data()) < size_t(buf_size));

    // Cut output must stay inside its buffer; output with room must decode
    // back to the input.
    escape_xml(l, buf.data(), buf_size);
    check(strlen(buf.data()) < size_t(buf_size));
    std::string plain(l);
    std::vector<char> big(plain.size() * 6 + 16);
    escape_xml(l, big.data(), static_cast<int>(big.size()));
    unescape_xml(big.data());
    if (survives_escaping(plain)) check(plain == big.data());

    std::string copy(l);
    unescape_xml(&copy[0]);
    check(strlen(copy.c_str()) <= plain.size());

    FILE* f = memory_file(line);
    if (f) {
        char* element = nullptr;
        if (alloc_element(f, t, &element) == 0) free(element);
        fclose(f);
    }
    return 0;
}
