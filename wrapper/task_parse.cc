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

// One child of <task> and the field it fills. The reader tries the rows in
// order and dispatches on nothing else, so this table is the list of what
// it knows. Exactly one field pointer is set, the one of the form (setenv
// appends to a list).
struct TASK_FIELD {
    const char* name;
    TASK_VALUE_FORM form;
    std::string TASK::*text;
    std::vector<std::string> TASK::*list;
    double TASK::*number;
    bool TASK::*flag;
    size_t max_length;  // for strings; 0: only the parser's own bound
    // For strings: whether the value is one the element may hold (a message
    // said why not).
    bool (*valid)(const std::string&, JOB_FILE_OBSERVER*, long) = nullptr;
};

constexpr TASK_FIELD string_field(const char* name, std::string TASK::*field,
                                  size_t max_length = 0) {
    return {name, TASK_STRING, field, nullptr, nullptr, nullptr, max_length};
}
constexpr TASK_FIELD macro_field(const char* name, std::string TASK::*field) {
    return {name, TASK_MACRO_TEXT, field, nullptr, nullptr, nullptr, 0};
}
constexpr TASK_FIELD double_field(const char* name, double TASK::*field) {
    return {name, TASK_DOUBLE, nullptr, nullptr, field, nullptr, 0};
}
constexpr TASK_FIELD bool_field(const char* name, bool TASK::*field) {
    return {name, TASK_BOOL, nullptr, nullptr, nullptr, field, 0};
}

const TASK_FIELD TASK_FIELDS[] = {
    string_field("application", &TASK::application, TASK_APPLICATION_SIZE - 1),
    macro_field("exec_dir", &TASK::exec_dir),
    {"setenv", TASK_MACRO_TEXT, nullptr, &TASK::setenv_entries, nullptr, nullptr, 0},
    string_field("stdin_filename", &TASK::stdin_filename),
    string_field("stdout_filename", &TASK::stdout_filename),
    string_field("stderr_filename", &TASK::stderr_filename),
    macro_field("command_line", &TASK::command_line),
    string_field("checkpoint_filename", &TASK::checkpoint_filename),
    string_field("fraction_done_filename", &TASK::fraction_done_filename),
    double_field("weight", &TASK::weight),
    bool_field("daemon", &TASK::daemon),
    bool_field("multi_process", &TASK::multi_process),
    bool_field("append_cmdline_args", &TASK::append_cmdline_args),
    double_field("time_limit", &TASK::time_limit),
    {"confine", TASK_STRING, &TASK::confine, nullptr, nullptr, nullptr, 0, valid_confine_value},
    bool_field("confine_optional", &TASK::confine_optional),
    {"confine_read", TASK_STRING, nullptr, &TASK::confine_reads, nullptr, nullptr, 0},
};

void log_limit(JOB_FILE_OBSERVER* observer, long at, const char* element, int limit) {
    report_job_file(observer, element, at, "job.xml: <%s> longer than %d characters\n", element,
                    limit);
}

void log_ignored(const TASK_FIELD& f) {
    const char* n = f.name;
    if (f.form == TASK_DOUBLE) {
        log_line("job.xml: <%s> is ignored: it is not a number the wrapper can read\n", n);
    } else if (f.form == TASK_BOOL) {
        log_line("job.xml: <%s> is ignored: it is neither <%s/> nor a number\n", n, n);
    } else {
        log_line("job.xml: <%s> is ignored: its text is not followed by its closing tag\n", n);
    }
}

// Reads a macro-substituted text value. The element is read whole (not into
// the value's own buffer) so that a value beyond the buffer is rejected
// instead of being cut or dropped. Returns false when the element is not
// this one; r is then untouched.
bool read_macro_text(XML_PARSER& xp, const char* name, const JOB& job, std::string& out, int& r,
                     JOB_FILE_OBSERVER* observer, long at) {
    std::string raw;
    // A value too long even for the parser's string buffer fails here;
    // TASK::parse tells it from a reader that said no by the parser's count
    // of refused items.
    if (!xp.read_string(name, raw)) return false;
    if (raw.size() >= TASK_TEXT_SIZE) {
        log_limit(observer, at, name, TASK_TEXT_SIZE - 1);
        r = RC_BUFFER_OVERFLOW;
        return true;
    }
    char buf[TASK_TEXT_SIZE];
    memcpy(buf, raw.c_str(), raw.size() + 1);
    if (substitute_macros(buf, TASK_TEXT_SIZE, job)) {
        report_job_file(observer, name, at,
                        "job.xml: <%s> longer than %d characters after macro substitution\n", name,
                        TASK_TEXT_SIZE - 1);
        r = RC_BUFFER_OVERFLOW;
        return true;
    }
    out = buf;
    return true;
}

// Weight and time limit feed the progress figures and the limit test;
// a negative or non-finite value would make them meaningless.
bool valid_amount(JOB_FILE_OBSERVER* observer, long at, const char* name, double v) {
    if (std::isfinite(v) && v >= 0) return true;
    report_job_file(observer, name, at, "job.xml: <%s> must be a finite number not below 0\n",
                    name);
    return false;
}

// Takes the element in xp.last_item when it is f's: true, with r set when
// its value is beyond what the task may hold.
bool read_field(XML_PARSER& xp, const TASK_FIELD& f, TASK& task, const JOB& job,
                JOB_FILE_OBSERVER* observer, long at, int& r) {
    switch (f.form) {
        case TASK_STRING: {
            std::string value;
            if (!xp.read_string(f.name, value)) return false;
            if (f.max_length && value.size() > f.max_length) {
                log_limit(observer, at, f.name, static_cast<int>(f.max_length));
                r = RC_BUFFER_OVERFLOW;
            } else if (f.valid && !f.valid(value, observer, at)) {
                r = RC_INVALID_PARAM;
            }
            if (f.list) {
                (task.*f.list).push_back(std::move(value));
            } else {
                task.*f.text = std::move(value);
            }
            return true;
        }
        case TASK_MACRO_TEXT: {
            std::string text;
            if (!read_macro_text(xp, f.name, job, text, r, observer, at)) return false;
            if (r) return true;
            if (f.list) {
                (task.*f.list).push_back(std::move(text));
            } else {
                task.*f.text = std::move(text);
            }
            return true;
        }
        case TASK_DOUBLE:
            if (!xp.read_double(f.name, task.*f.number)) return false;
            if (!valid_amount(observer, at, f.name, task.*f.number)) r = RC_INVALID_PARAM;
            return true;
        case TASK_BOOL:
            return xp.read_bool(f.name, task.*f.flag);
    }
    return false;
}

// The row of the element a tag opens ("name", "name/", "name attr=..."),
// null for none.
const TASK_FIELD* field_named(const char* tag) {
    size_t n = strcspn(tag, " /\t\r\n");
    for (const TASK_FIELD& f : TASK_FIELDS) {
        // The first byte rules out nearly every row.
        if (f.name[0] == tag[0] && strlen(f.name) == n && memcmp(f.name, tag, n) == 0) return &f;
    }
    return nullptr;
}

// The most a value of the element may hold: its field's limit, or what
// the parser's reader of that form takes.
int value_limit(const char* element) {
    for (const TASK_FIELD& f : TASK_FIELDS) {
        if (strcmp(f.name, element)) continue;
        switch (f.form) {
            case TASK_STRING:
                return f.max_length ? static_cast<int>(f.max_length) : XML_PARSER::STRING_LIMIT;
            case TASK_MACRO_TEXT:
                return TASK_TEXT_SIZE - 1;
            case TASK_DOUBLE:
            case TASK_BOOL:
                return XML_PARSER::VALUE_LIMIT;
        }
    }
    return XML_PARSER::STRING_LIMIT;
}

}  // namespace

bool valid_confine_value(const std::string& value, JOB_FILE_OBSERVER* observer, long offset) {
    CONFINE_LEVEL level;
    if (parse_confine_level(value, level)) return true;
    report_job_file(observer, "confine", offset,
                    "job.xml: <confine> must be writes, all or none, not \"%s\"\n", value.c_str());
    return false;
}

std::vector<TASK_ELEMENT> task_elements() {
    std::vector<TASK_ELEMENT> out;
    for (const TASK_FIELD& f : TASK_FIELDS) out.push_back({f.name, f.form});
    return out;
}

int TASK::parse(XML_PARSER& xp, const JOB& job, JOB_FILE_OBSERVER* observer) {
    weight = 1.0;
    sampled_cpu_time = 0;
    exit_cpu_time = 0;
    checkpoint_unseen = true;
    pid = 0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;
    confine_optional = false;

    // A value that did not fit a reader, or that cannot be held, must end
    // the job, not leave the field empty or drop the task while the rest of
    // the job runs.
    const int overflows = xp.overflow_count;
    const UNHELD_MARK unheld = unheld_mark(xp);
    while (!xp.next_tag()) {
        long at = observer ? job_file_offset(xp) : -1;
        if (!xp.last_is_tag) {
            report_job_file(observer, "task", at, "TASK::parse(): unexpected text %s\n",
                            xp.last_item);
            continue;
        }
        if (!strcmp(xp.last_item, "/task")) return 0;
        int r = 0;
        bool taken = false;
        // Only the row of the tag's own name may take it: the others would
        // each look and say no.
        const TASK_FIELD* f = field_named(xp.last_item);
        if (f) taken = read_field(xp, *f, *this, job, observer, at, r);
        // Any other tag is ignored; its content comes back as later items.
        // A value too long for its reader is reported as that alone, not
        // also as an element the wrapper ignores.
        const bool too_long = xp.overflow_count != overflows;
        const bool cannot_hold = unheld_since(xp, unheld);
        if (observer && !too_long && !cannot_hold) observer->tag("task", xp.last_item, taken, at);
        // A known element the task goes without (a weight of "1,5", a
        // <daemon>yes</daemon>) would otherwise change the job unseen. The
        // job check says it in its own words.
        if (!observer && f && !taken && !too_long && !cannot_hold) log_ignored(*f);
        if (r) return r;
        if (cannot_hold) return value_unheld(xp, unheld, observer, xp.last_item, at);
        if (too_long) {
            log_limit(observer, at, xp.last_item, value_limit(xp.last_item));
            return RC_BUFFER_OVERFLOW;
        }
    }
    if (xp.overflow_count != overflows) {
        report_job_file(observer, "task", observer ? job_file_offset(xp) : -1,
                        "job.xml: an item in <task> longer than %d characters\n",
                        XML_PARSER::ITEM_LIMIT);
        return RC_BUFFER_OVERFLOW;
    }
    if (int u = value_unheld(xp, unheld, observer, "task", observer ? job_file_offset(xp) : -1)) {
        return u;
    }
    return RC_XML_PARSE;
}
