// Texts of the engine's result codes and its one diagnostic channel.
#include <cstdio>
#include <cstring>

#include "archive/regexp/regexp.h"
#include "archive/regexp/regexp_code.h"

// Only prints: the caller still has to return its own negative code. The message is passed as an
// argument, not as the format, so a percent sign in it prints literally.
void rx_report(const char* message) {
    fprintf(stderr, "REGEXP ERROR: %s\n", message);
}

namespace {

// Null means the code has no text of its own, and regexp_error_text then falls back to printing
// the number.
const char* known_text(int code) {
    switch (code) {
        case RE_INVALID_ARG:
            return "invalid argument";
        case RE_TOO_BIG:
            return "regular expression too big";
        case RE_NO_MEMORY:
            return "out of memory";
        case RE_PARENS:
            return "parenteses () not balanced";
        case RE_RANGE:
            return "invalid character range";
        case RE_BRACKETS:
            return "brackets [] not balanced";
        case RE_QUANTIFIER:
            return "quantifier operator invalid";
        case RE_ESCAPE:
            return "invalid escape \\ sequence";
        case RE_TOO_DEEP:
            return "match recursion too deep";
        case RE_INTERNAL:
            return "internal error!";
        default:
            return nullptr;
    }
}

}  // namespace

void regexp_error_text(int code, const REGEXP*, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    // Counts and matches are results of 0 or more, so a 1 from regexec is no error.
    const char* text = code >= 0 ? "no errors detected" : known_text(code);
    if (text) {
        snprintf(buffer, static_cast<size_t>(size), "%s", text);
        return;
    }
    // Negated in unsigned arithmetic: -INT_MIN does not fit an int.
    unsigned magnitude = 0u - static_cast<unsigned>(code);
    // Code -16 gives magnitude 16 and prints as 0x10, without its sign.
    snprintf(buffer, static_cast<size_t>(size), "unknown error code (0x%x)!", magnitude);
}
