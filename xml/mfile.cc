// MFILE: the in-memory text, its formatting and its flush to the backing
// file.
#include "xml/mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fs/file_ops.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

const size_t INITIAL_SIZE = 65536;
const int VPRINTF_BUFSIZE = 100000;
// Formats that fit here (nearly all) skip the big scratch buffer.
const size_t SMALL_FORMAT = 1024;
const char* const VPRINTF_NO_MEMORY = "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n";
const char* const PUTS_NO_MEMORY = "ERROR: realloc() failed in MFILE::puts() len %d n %d\n";

}  // namespace

MFILE::MFILE() : data(static_cast<char*>(malloc(INITIAL_SIZE))), length(0), file(nullptr) {
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    if (file) (void)close();
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    FILE* f = dravo_fopen(path, mode);
    if (!f) return RC_FOPEN;
    if (file) fclose(file);
    file = f;
    if (!data) {
        // Left null on failure: the next append allocates (or fails) itself.
        data = static_cast<char*>(malloc(INITIAL_SIZE));
        if (data) data[0] = 0;
        length = 0;
    }
    return 0;
}

// Grows data to exactly the text plus its terminator. False when the
// memory cannot be had; the text is then unchanged.
bool MFILE::append(const char* bytes, size_t n) {
    size_t old_len = data ? static_cast<size_t>(length) : 0;
    // length is an int: a text that would pass INT_MAX is refused like a
    // failed allocation rather than wrapping.
    if (n > static_cast<size_t>(INT_MAX) - 1 - old_len) return false;
    size_t need = old_len + n + 1;
    char* p = data ? static_cast<char*>(realloc(data, need))
                   : static_cast<char*>(malloc(need > INITIAL_SIZE ? need : INITIAL_SIZE));
    if (!p) return false;
    data = p;
    if (n) memcpy(data + old_len, bytes, n);
    length = static_cast<int>(old_len + n);
    data[length] = 0;
    return true;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    size_t n = size * nitems;
    if (size != 0 && n / size != nitems) n = SIZE_MAX;  // refused by append
    if (!append(static_cast<const char*>(ptr), n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    return nitems;
}

int MFILE::vprintf(const char* format, va_list args) {
    char small[SMALL_FORMAT];
    va_list again;
    va_copy(again, args);
    int k = vsnprintf(small, sizeof small, format, args);
    if (k >= 0 && static_cast<size_t>(k) < sizeof small) {
        va_end(again);
        append_or_exit(small, strlen(small), VPRINTF_NO_MEMORY);
        return k;
    }
    if (k < 0 || k > VPRINTF_BUFSIZE - 1) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, VPRINTF_BUFSIZE);
        return -1;
    }
    // The length is known now: the scratch text needs no more than that.
    char* scratch = static_cast<char*>(malloc(static_cast<size_t>(k) + 1));
    if (!scratch) {
        va_end(again);
        fprintf(stderr, VPRINTF_NO_MEMORY, length, k);
        exit(1);
    }
    vsnprintf(scratch, static_cast<size_t>(k) + 1, format, again);
    va_end(again);
    append_or_exit(scratch, strlen(scratch), VPRINTF_NO_MEMORY);
    free(scratch);
    return k;
}

// message takes the length and the count of bytes to append.
void MFILE::append_or_exit(const char* bytes, size_t n, const char* message) {
    if (append(bytes, n)) return;
    fprintf(stderr, message, length, static_cast<int>(n));
    exit(1);
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MFILE::puts(const char* text) {
    size_t n = strlen(text);
    append_or_exit(text, n, PUTS_NO_MEMORY);
    return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
    if (!append(&c, 1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    return static_cast<signed char>(c);
}

int MFILE::flush() {
    if (!file) return RC_NULL_POINTER;
    size_t n = static_cast<size_t>(length);
    size_t written = n && data ? fwrite(data, 1, n, file) : 0;
    length = 0;
    if (data) data[0] = 0;
    if (written != n) return RC_FWRITE;
    if (fflush(file) != 0) return RC_FFLUSH;
    if (fsync(fileno(file)) != 0) return RC_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        (void)flush();
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    length = 0;
    return 0;
}

long MFILE::tell() const {
    return file ? ftell(file) : -1;
}
