// Stateless helpers that read one element's value out of a line or message
// of XML text without a parser, and the entity codecs used by every XML
// reader and writer. Sizes are full buffer sizes in bytes; results are
// always terminated within them. The output of a bool helper is written only
// when it returns true. Only alloc_element and append_alloc allocate.
#pragma once

#include <cstdio>
#include <string>

// The number right after the first "<tag>" (strtol, base 0). False when the
// tag is missing or the number is out of range of a 32-bit int.
bool line_int(const char* line, const char* tag, int& value);

// The same with strtod; the number must also be finite.
bool line_double(const char* line, const char* tag, double& value);

// "<tag/>" or "<tag />" give true; "<tag>" followed by a number gives
// whether it is nonzero (text that is no number reads as 0).
bool line_bool(const char* line, const char* tag, bool& value);

// The text between the first ">" at or after pattern and the next "<", cut
// to size - 1 bytes, trimmed and entity-decoded. pattern is searched
// literally: a bare name or a full opening tag.
bool line_text(const char* line, const char* pattern, char* buf, int size);

// line_text through a 1024-byte buffer.
bool line_string(const char* line, const char* pattern, std::string& s);

// The text between the first two double quotes after the first occurrence
// of name; buf is empty when there is none.
void line_attribute(const char* line, const char* name, char* buf, int size);

// Writes in with "<" and "&", bytes 0x80 and above and tab, newline and
// carriage return as entities; other control bytes are dropped. Input that
// would not leave room for the longest entity is dropped silently.
void escape_xml(const char* in, char* out, int size);

// Decodes the five named entities and decimal "&#n;" references in place.
void unescape_xml(char* text);

// Copies an element whose opening tag has been read from file into a
// malloc'ed string "<tag>\n", the text up to the first "</tag>" exactly as
// it stands, then "</tag>\n", handed to *out (the caller frees it). The file
// is left right after the closing tag's ">". 0, RC_MALLOC, or RC_XML_PARSE
// when the closing tag never comes (or a 0 byte does first); *out is set only
// on success.
[[nodiscard]] int alloc_element(FILE* file, const char* tag, char** out);

// Appends more to the malloc'ed *text (null counts as empty). On RC_MALLOC
// the earlier text is freed and *text is null.
[[nodiscard]] int append_alloc(char** text, const char* more);
