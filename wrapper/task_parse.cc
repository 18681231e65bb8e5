// TASK::parse: the children of one "task" element of job.xml.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/log_prefix.h"
#include "wrapper/job.h"
#include "wrapper/task.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/xml_parser.h"

namespace {

void log_limit(const char* element, int limit) {
    log_line("job.xml: <%s> longer than %d characters\n", element, limit);
}

// Reads a macro-substituted text value. The element is read whole (not into
// the value's own buffer) so that a value beyond the buffer is rejected
// instead of being cut or dropped. Returns false when the element is not
// this one; r is then untouched.
bool read_macro_text(XML_PARSER& xp, const char* name, const JOB& job, std::string& out, int& r) {
    std::string raw;
    // A value too long even for the parser's string buffer fails here and
    // its rest then fails next_tag, so it ends the reading as a parse error.
    if (!xp.read_string(name, raw)) return false;
    if (raw.size() >= TASK_TEXT_SIZE) {
        log_limit(name, TASK_TEXT_SIZE - 1);
        r = RC_BUFFER_OVERFLOW;
        return true;
    }
    std::vector<char> buf(TASK_TEXT_SIZE, '\0');
    memcpy(buf.data(), raw.c_str(), raw.size() + 1);
    if (substitute_macros(buf.data(), TASK_TEXT_SIZE, job)) {
        log_line("job.xml: <%s> longer than %d characters after macro substitution\n", name,
                 TASK_TEXT_SIZE - 1);
        r = RC_BUFFER_OVERFLOW;
        return true;
    }
    out = buf.data();
    return true;
}

// Weight and time limit feed the progress figures and the limit test;
// a negative or non-finite value would make them meaningless.
bool valid_amount(const char* name, double v) {
    if (std::isfinite(v) && v >= 0) return true;
    log_line("job.xml: <%s> must be a finite number not below 0\n", name);
    return false;
}

}  // namespace

int TASK::parse(XML_PARSER& xp, const JOB& job) {
    weight = 1.0;
    sampled_cpu_time = 0;
    exit_cpu_time = 0;
    checkpoint_unseen = true;
    pid = 0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;

    std::string text;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) {
            log_line("TASK::parse(): unexpected text %s\n", xp.last_item);
            continue;
        }
        if (!strcmp(xp.last_item, "/task")) return 0;
        int r = 0;
        if (xp.read_string("application", application)) {
            if (application.size() >= TASK_APPLICATION_SIZE) {
                log_limit("application", TASK_APPLICATION_SIZE - 1);
                return RC_BUFFER_OVERFLOW;
            }
        } else if (read_macro_text(xp, "exec_dir", job, text, r)) {
            if (r) return r;
            exec_dir = text;
        } else if (read_macro_text(xp, "setenv", job, text, r)) {
            if (r) return r;
            setenv_entries.push_back(text);
        } else if (xp.read_string("stdin_filename", stdin_filename)) {
        } else if (xp.read_string("stdout_filename", stdout_filename)) {
        } else if (xp.read_string("stderr_filename", stderr_filename)) {
        } else if (read_macro_text(xp, "command_line", job, text, r)) {
            if (r) return r;
            command_line = text;
        } else if (xp.read_string("checkpoint_filename", checkpoint_filename)) {
        } else if (xp.read_string("fraction_done_filename", fraction_done_filename)) {
        } else if (xp.read_double("weight", weight)) {
            if (!valid_amount("weight", weight)) return RC_INVALID_PARAM;
        } else if (xp.read_bool("daemon", daemon)) {
        } else if (xp.read_bool("multi_process", multi_process)) {
        } else if (xp.read_bool("append_cmdline_args", append_cmdline_args)) {
        } else if (xp.read_double("time_limit", time_limit)) {
            if (!valid_amount("time_limit", time_limit)) return RC_INVALID_PARAM;
        }
        // Any other tag is ignored; its content comes back as later items.
    }
    return RC_XML_PARSE;
}
