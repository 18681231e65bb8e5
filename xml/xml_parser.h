// XML_PARSER: a pull parser that hands out one tag name or text at a time
// from a TEXT_STREAM, and typed element readers that take an element when
// the tag in last_item is theirs. No tree, no validation, no namespaces;
// attributes are dropped, comments skipped, CDATA delivered undecoded.
// The stream is not owned and must outlive the parser; nothing is rewound.
// One parser belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "xml/text_stream.h"

class XML_PARSER {
  public:
    // What one scan of an item found.
    enum SCAN_RESULT {
        SCAN_COMMENT = 1,
        SCAN_EOF = 2,
        SCAN_CDATA = 3,
        SCAN_TAG = 4,
        SCAN_TEXT = 5,
        SCAN_OVERFLOW = 6,
    };

    // The longest value each kind of read takes, for callers' messages.
    // An item next_tag scans (a longer one stops it); what it keeps of one
    // is cut to 246 characters.
    static constexpr int ITEM_LIMIT = 4095;
    static constexpr int VALUE_LIMIT = 255;      // a number or flag
    static constexpr int STRING_LIMIT = 262143;  // a read_string text

    char last_item[ITEM_LIMIT + 1];  // tag name ("name", "/name", "name/") or text
    bool last_is_tag;
    TEXT_STREAM* stream;
    // Items refused because they did not fit: every scan that overflowed its
    // buffer and every text whose decoded form did not fit the reader's
    // buffer. Never reset, so that a caller can tell an over-long value from
    // a reader that said no (compare before and after) or from the end of
    // input (after next_tag said stop).
    int overflow_count;
    // Values refused because they cannot be held, counted the same way: a
    // number beyond the range of its type ("1e400", "1e-400", "3000000000"
    // for an int), and a NUL byte met in a file, which the scan takes for
    // the end of the input, so that a text would be cut there.
    int range_count;
    int nul_count;
    // A memory text is scanned span by span rather than one character at a
    // time; both give the same items, results and stream position. False
    // forces the character scan (tests compare the two).
    bool span_scan;

    explicit XML_PARSER(TEXT_STREAM* s = nullptr);
    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;

    void attach(TEXT_STREAM* s) { stream = s; }

    // True when the document begins, after white space, comments and an
    // optional "<?xml ...?>" declaration, with the tag root.
    bool start_document(const char* root);

    // Reads the next item into last_item and last_is_tag. True means stop:
    // end of input or an item too long; false means an item is ready. Items
    // are cut to 246 characters.
    bool next_tag();

    // Element readers: true exactly when last_item is the element name and
    // the element was taken; the output is written only then.
    bool read_int(const char* name, int& value);
    bool read_ulonglong(const char* name, uint64_t& value);
    bool read_double(const char* name, double& value);
    bool read_bool(const char* name, bool& value);
    // Text of at most size - 1 characters once its entities are decoded
    // (CDATA is not): the escaped form may be longer. A text that does not
    // fit is refused (false, overflow_count counts it), never cut; its
    // closing tag is then left unread.
    bool read_text(const char* name, char* buf, int size);
    bool read_string(const char* name, std::string& s);

    // Consumes the rest of the element tag, children included. When verbose
    // it first writes one line naming tag and where to standard error.
    void skip_element(const char* tag, bool verbose, const char* where);

    // Scans one item into buf of size bytes and sets is_tag: the building
    // block of the readers. Returns SCAN_TAG, SCAN_TEXT, SCAN_CDATA,
    // SCAN_EOF or SCAN_OVERFLOW.
    int scan_item(char* buf, int size, bool& is_tag);

  private:
    bool read_contents(const char* name, char* buf, int size, int limit);
    bool read_number_text(const char* name, char* buf, bool& empty);
    bool read_closing(const char* name);
    template <typename T, typename CONVERT>
    bool read_value(const char* name, T& value, CONVERT convert, bool empty_is_zero);
    int scan_item_from(TEXT_STREAM& in, char* buf, int size, bool& is_tag);
    void skip_children(const char* tag, int depth);

    // read_string's room for a text of any length it takes, made at its
    // first call and kept: a buffer that size made and freed for every
    // value costs more than reading a short one.
    std::unique_ptr<char[]> string_room;
};
