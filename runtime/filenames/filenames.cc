// Resolving a logical file name through the slot's link files, and the
// directory name of a project's URL.
#include "runtime/filenames/filenames.h"

#include <cstdio>
#include <cstring>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

// Room for the first line of a link file: 511 bytes and the terminator.
constexpr int LINE_SIZE = 512;
constexpr int DIR_FORM_MAX = 255;

// The physical name of logical_name: the text of the "<soft_link>" element
// on the first line of a link file (held in target), else the name itself.
// Only a regular file is read: a symbolic link is left to the system, which
// follows it when the file is opened, and opening a FIFO would wait for a
// writer. RC_BUFFER_OVERFLOW when the element runs past the bytes read.
int physical_name(const char* logical_name, char (&target)[LINE_SIZE], const char*& name) {
    name = logical_name;
    if (!is_plain_file(logical_name)) return 0;
    // Opened as a regular file only: what was put there since is not read.
    FILE* f = fopen_regular_file(logical_name);
    if (!f) return 0;
    char line[LINE_SIZE];
    bool got = fgets(line, sizeof line, f) != nullptr;
    bool cut = got && !strchr(line, '\n') && fgetc(f) != EOF;
    fclose(f);
    if (!got || !strstr(line, "<soft_link>")) return 0;
    if (line_text(line, "<soft_link>", target, sizeof target)) {
        name = target;
        return 0;
    }
    // The element has no end within the line: a malformed link file is its
    // own physical name, but one whose path runs past the bytes read must not
    // be mistaken for one.
    return cut ? RC_BUFFER_OVERFLOW : 0;
}

bool is_dir_form_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

int dravo_resolve_filename(const char* logical_name, char* out, int size) {
    if (!logical_name || !out) return RC_NULL_POINTER;
    if (size <= 0) return RC_BUFFER_OVERFLOW;
    char target[LINE_SIZE];
    const char* name;
    int rc = physical_name(logical_name, target, name);
    size_t len = bounded_copy(out, name, static_cast<size_t>(size));
    if (rc) return rc;
    return len < static_cast<size_t>(size) ? 0 : RC_BUFFER_OVERFLOW;
}

int dravo_resolve_filename(const char* logical_name, std::string& out) {
    if (!logical_name) return RC_NULL_POINTER;
    char target[LINE_SIZE];
    const char* name;
    int rc = physical_name(logical_name, target, name);
    out = name;
    return rc;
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
