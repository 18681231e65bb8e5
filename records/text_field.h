// The one way the records read a text field: the element's text, entities
// decoded, into a fixed-size buffer, refused whole (never cut, never
// emptied) when it does not fit.
#pragma once

#include <string>

class XML_PARSER;

enum TEXT_READ {
    TEXT_NOT_THIS = 0,  // last_item is another element, or the element did not read
    TEXT_TAKEN,         // field holds the element's text
    TEXT_REFUSED,       // the text did not fit: field as it was, element consumed
};

// Reads the element name into field of size bytes. A refused text is
// reported on standard error with the field's limit and skipped up to its
// closing tag, so the caller goes on with the next element.
[[nodiscard]] TEXT_READ read_text_field(XML_PARSER& xp, const char* name, char* field, int size);

// The same for a text its writer escaped twice: decoded once it may still be
// several times the field (each byte written as "&amp;#233;"), so it must
// fit only once decoded twice.
[[nodiscard]] TEXT_READ read_twice_escaped_text_field(XML_PARSER& xp, const char* name, char* field,
                                                      int size);

// A text field as it must stand in an element to read back unchanged: "<",
// "&" and the bytes above 0x7F escaped as escape_xml escapes them, and also
// what escape_xml drops or the reader would lose: every other control byte,
// and the blanks at either end, which the reader trims.
std::string escaped_field(const char* text);
