#include "runtime/filenames.h"

#include <cstdio>
#include <cstring>

#include "fs/file_ops.h"
#include "xml/error_codes.h"
#include "xml/str_util.h"
#include "xml/xml_lines.h"

namespace {

// Room for the first line of a link file: 511 bytes and the terminator.
constexpr int LINE_SIZE = 512;
constexpr int DIR_FORM_MAX = 255;

enum LINK_STATE { NOT_A_LINK, LINKED, LINK_CUT };

// Reads the first line of a possible link file and takes the text of its
// "<soft_link>" element into target. A symbolic link is left unread: the
// system follows it when the file is opened.
LINK_STATE read_link_file(const char* logical_name, char (&target)[LINE_SIZE]) {
    if (is_symlink(logical_name)) return NOT_A_LINK;
    FILE* f = dravo_fopen(logical_name, "r");
    if (!f) return NOT_A_LINK;
    char line[LINE_SIZE];
    bool got = fgets(line, sizeof line, f) != nullptr;
    bool cut = got && !strchr(line, '\n') && fgetc(f) != EOF;
    fclose(f);
    if (!got || !strstr(line, "<soft_link>")) return NOT_A_LINK;
    if (line_text(line, "<soft_link>", target, sizeof target)) return LINKED;
    // The element has no end within the line: a malformed link file is its
    // own physical name, but one whose path runs past the bytes read must not
    // be mistaken for one.
    return cut ? LINK_CUT : NOT_A_LINK;
}

bool is_dir_form_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

int dravo_resolve_filename(const char* logical_name, char* out, int size) {
    if (!logical_name || !out) return RC_NULL_POINTER;
    if (size <= 0) return RC_BUFFER_OVERFLOW;
    size_t len = bounded_copy(out, logical_name, static_cast<size_t>(size));
    char target[LINE_SIZE];
    switch (read_link_file(logical_name, target)) {
        case LINKED:
            len = bounded_copy(out, target, static_cast<size_t>(size));
            break;
        case LINK_CUT:
            return RC_BUFFER_OVERFLOW;
        case NOT_A_LINK:
            break;
    }
    return len < static_cast<size_t>(size) ? 0 : RC_BUFFER_OVERFLOW;
}

int dravo_resolve_filename(const char* logical_name, std::string& out) {
    if (!logical_name) return RC_NULL_POINTER;
    out = logical_name;
    char target[LINE_SIZE];
    switch (read_link_file(logical_name, target)) {
        case LINKED:
            out = target;
            break;
        case LINK_CUT:
            return RC_BUFFER_OVERFLOW;
        case NOT_A_LINK:
            break;
    }
    return 0;
}

int project_dir_name(const char* url, char* out, int size) {
    if (!url || !out) return RC_NULL_POINTER;
    if (size > 0) out[0] = 0;
    const char* scheme_end = strstr(url, "://");
    const char* p = scheme_end ? scheme_end + 3 : url;
    size_t len = strlen(p);
    char dir[DIR_FORM_MAX + 1];
    // A final byte that would become "_" is dropped, so it does not count.
    size_t kept = len;
    if (kept > 0 && (p[kept - 1] == '_' || !is_dir_form_byte(p[kept - 1]))) kept--;
    if (kept > DIR_FORM_MAX) return RC_BUFFER_OVERFLOW;
    for (size_t i = 0; i < kept; i++) {
        dir[i] = is_dir_form_byte(p[i]) ? p[i] : '_';
    }
    dir[kept] = 0;
    int n = size > 0 ? snprintf(out, static_cast<size_t>(size), "%s/%s", "projects", dir) : -1;
    if (n < 0 || n >= size) {
        if (size > 0) out[0] = 0;
        return RC_BUFFER_OVERFLOW;
    }
    return 0;
}
