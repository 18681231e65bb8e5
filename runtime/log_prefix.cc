// The prefix of every log line, and one prefixed line on standard error.
#include "runtime/log_prefix.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "xml/base/str_util.h"

char* dravo_log_prefix(char* buf, int size) {
    if (!buf || size < 1) return buf;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        bounded_copy(buf, "time() failed", static_cast<size_t>(size));
        return buf;
    }
    // The reentrant form: the timer thread and the worker both log.
    struct tm local;
    if (!localtime_r(&now, &local)) {
        bounded_copy(buf, "localtime() failed", static_cast<size_t>(size));
        return buf;
    }
    char clock_text[256];
    // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
    if (strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local) == 0) {
        bounded_copy(buf, "strftime() failed", static_cast<size_t>(size));
        return buf;
    }
    if (snprintf(buf, static_cast<size_t>(size), "%s (%d):", clock_text,
                 static_cast<int>(getpid())) < 0) {
        bounded_copy(buf, "sprintf() failed", static_cast<size_t>(size));
    }
    return buf;
}

void log_line(const char* format, ...) {
    char prefix[LOG_PREFIX_SIZE];
    dravo_log_prefix(prefix, sizeof prefix);
    char text[1024];
    va_list args;
    va_start(args, format);
    // The return value is the full length even when text was cut, which tells whether a second
    // pass is needed and how large its buffer must be.
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof text) {
        fprintf(stderr, "%s %s", prefix, text);
        return;
    }
    // Long paths in a message: format again into a buffer that fits.
    std::string long_text(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up args, so the list is started again.
    va_start(args, format);
    vsnprintf(&long_text[0], long_text.size(), format, args);
    va_end(args);
    fprintf(stderr, "%s %s", prefix, long_text.c_str());
}
