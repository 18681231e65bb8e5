#include "records/text_field.h"

#include <cstdio>

#include "xml/xml_parser.h"

TEXT_READ read_text_field(XML_PARSER& xp, const char* name, char* field, int size) {
    int overflows = xp.overflow_count;
    if (xp.read_text(name, field, size)) return TEXT_TAKEN;
    if (xp.overflow_count == overflows) return TEXT_NOT_THIS;
    fprintf(stderr, "<%s> longer than %d characters: not taken\n", name, size - 1);
    // The text is read (or read as far as it would go); this takes the rest
    // of it and the closing tag.
    xp.skip_element(name, false, "");
    return TEXT_REFUSED;
}
