// Reading job.xml into the JOB: its tasks, daemons, archives and
// confinement, with an observer's messages and lines.
#include "wrapper/job.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "archive/regexp/regexp.h"
#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/startup_log.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

// A unique_ptr would otherwise use delete, but a pattern compiled by re_comp_w has to be released
// with regexp_free.
void REGEXP_DELETER::operator()(REGEXP* r) const {
    regexp_free(r);
}

void report_job_file(JOB_FILE_OBSERVER* observer, const char* element, long offset,
                     const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    append_vformat(text, format, args);
    va_end(args);
    // The message is formatted before this choice, so both routes carry the same text; only the
    // observer's copy loses its newline.
    if (!observer) {
        log_line("%s", text.c_str());
        return;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    observer->message(element, text.c_str(), offset);
}

long job_file_offset(const XML_PARSER& xp) {
    return xp.stream ? xp.stream->read_offset() : -1;
}

UNHELD_MARK unheld_mark(const XML_PARSER& xp) {
    return {xp.range_count, xp.nul_count};
}

bool unheld_since(const XML_PARSER& xp, const UNHELD_MARK& mark) {
    return xp.range_count != mark.range || xp.nul_count != mark.nul;
}

int value_unheld(const XML_PARSER& xp, const UNHELD_MARK& mark, JOB_FILE_OBSERVER* observer,
                 const char* element, long offset) {
    if (xp.nul_count != mark.nul) {
        report_job_file(observer, element, offset, "job.xml: <%s> holds a NUL byte\n", element);
        return RC_XML_PARSE;
    }
    if (xp.range_count != mark.range) {
        report_job_file(observer, element, offset, "job.xml: <%s> is a number out of range\n",
                        element);
        return RC_XML_PARSE;
    }
    return 0;
}

namespace {

// The children of the elements other than <task>, whose children come from
// the task reader's own table. The readers below dispatch on these names.
const JOB_ELEMENT STRUCTURE_ELEMENTS[] = {
    {"", "job_desc"},
    {"job_desc", "task"},
    {"job_desc", "unzip_input"},
    {"job_desc", "zip_output"},
    {"unzip_input", "zipfilename"},
    {"zip_output", "zipfilename"},
    {"zip_output", "filename"},
    {"job_desc", "confine"},
    {"job_desc", "confine_optional"},
    {"job_desc", "confine_read"},
};

void tag_seen(JOB_FILE_OBSERVER* observer, const char* parent, const XML_PARSER& xp, bool taken,
              long offset) {
    if (observer) observer->tag(parent, xp.last_item, taken, offset);
}

void log_unexpected(JOB_FILE_OBSERVER* observer, const char* parent, const char* what,
                    const char* item, long offset) {
    report_job_file(observer, parent, offset, "unexpected %s in job.xml: %s\n", what, item);
}

// After a reader said no: RC_BUFFER_OVERFLOW, with a message, when it was
// because the value did not fit (the parser counted it since overflows).
int value_too_long(const XML_PARSER& xp, int overflows, JOB_FILE_OBSERVER* observer,
                   const char* element, int limit, long offset) {
    // The count is compared with the caller's snapshot rather than with zero, so only an overflow
    // since that snapshot is blamed on this element. An equal count means the reader said no for
    // another reason, and the caller goes on to its next test.
    if (xp.overflow_count == overflows) return 0;
    report_job_file(observer, element, offset, "job.xml: <%s> longer than %d characters\n", element,
                    limit);
    return RC_BUFFER_OVERFLOW;
}

// After next_tag said stop: RC_BUFFER_OVERFLOW when an item did not fit,
// else RC_XML_PARSE for the end of input.
int stop_reason(const XML_PARSER& xp, int overflows, JOB_FILE_OBSERVER* observer,
                const char* where) {
    if (xp.overflow_count == overflows) return RC_XML_PARSE;
    report_job_file(observer, where, observer ? job_file_offset(xp) : -1,
                    "job.xml: an item in <%s> longer than %d characters\n", where,
                    XML_PARSER::ITEM_LIMIT);
    return RC_BUFFER_OVERFLOW;
}

// The line of the job file the reader has reached: that of the last
// byte before its position that is not blank (the end of the element just
// taken). 0 when it cannot be had.
int job_file_line(const XML_PARSER& xp) {
    const long end = job_file_offset(xp);
    if (end <= 0) return 0;
    int line = 1;
    int line_of_last = 0;
    auto count = [&](const char* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (!isspace(static_cast<unsigned char>(p[i]))) line_of_last = line;
            if (p[i] == '\n') line++;
        }
    };
    if (!xp.stream->file) {
        // In memory: the text begins as far before the cursor as was read.
        if (!xp.stream->read_cursor) return 0;
        count(xp.stream->read_cursor - end, static_cast<size_t>(end));
        return line_of_last;
    }
    const int fd = fileno(xp.stream->file);
    char buf[4096];
    for (long at = 0; at < end;) {
        size_t want = static_cast<size_t>(std::min<long>(end - at, sizeof buf));
        ssize_t n = pread(fd, buf, want, at);
        if (n <= 0) return 0;
        count(buf, static_cast<size_t>(n));
        at += n;
    }
    return line_of_last;
}

// A shell pattern such as "*.dat", written as the regular expression that
// matches the same names ("\.dat$"); "" for a text that is not one.
std::string glob_as_pattern(const std::string& text) {
    if (text.find_first_of("*?") == std::string::npos) return "";
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._-*?", c)) return "";
        if (c == '*' && (i == 0 || i + 1 == text.size())) continue;
        out += c == '*' ? ".*" : c == '?' ? "." : c == '.' ? "\\." : std::string(1, c);
    }
    if (text[0] != '*') out.insert(0, "^");
    if (text.back() != '*') out += "$";
    return out;
}

// Compiles a pattern; a pattern that does not compile ends the wrapper
// before any task has run, with a line that says which and where. A
// checker's observer hears of it instead.
void add_zip_pattern(JOB& job, const char* text, const XML_PARSER& xp, JOB_FILE_OBSERVER* observer,
                     long offset) {
    REGEXP* r = nullptr;
    int c = re_comp_w(&r, text);
    if (c) {
        if (observer) {
            observer->bad_pattern(text, c, offset);
            return;
        }
        fprintf(stderr, "re_comp_w() failed: %d\n", c);
        char why[128];
        regexp_error_text(c, nullptr, why, sizeof why);
        std::string where = "<filename> of <zip_output>";
        if (int line = job_file_line(xp)) where += ", job.xml line " + std::to_string(line);
        std::string glob = c == RE_QUANTIFIER ? glob_as_pattern(text) : "";
        std::string hint;
        if (!glob.empty()) {
            hint = " (a pattern is a regular expression, not a shell pattern: the names " +
                   std::string(text) + " stands for are matched by " + glob + ")";
        }
        slot_log_line("wrapper: output pattern %s (%s) does not compile: %s%s; no task is run\n",
                      text, where.c_str(), why, hint.c_str());
        exit(1);
    }
    job.zip_patterns.emplace_back(r);
    job.zip_pattern_texts.emplace_back(text);
}

// The confinement elements directly in job_desc: true when the item was
// one, with r set when its value cannot be taken (after a message).
bool read_job_confinement(XML_PARSER& xp, JOB& job, JOB_FILE_OBSERVER* observer, long at, int& r) {
    const int overflows = xp.overflow_count;
    std::string value;
    if (xp.read_string("confine", value)) {
        job.confine = value;
        if (!valid_confine_value(value, observer, at)) r = RC_INVALID_PARAM;
        return true;
    }
    if (xp.read_string("confine_read", value)) {
        job.confine_reads.push_back(value);
        return true;
    }
    if (xp.read_bool("confine_optional", job.confine_optional)) return true;
    r = value_too_long(xp, overflows, observer, xp.last_item, XML_PARSER::STRING_LIMIT, at);
    return r != 0;
}

void choose_all_confinements(JOB& job) {
    for (std::vector<TASK>* list : {&job.tasks, &job.daemons}) {
        for (TASK& t : *list) t.confinement = choose_confinement(job, t);
    }
}

}  // namespace

CONFINE_CHOICE choose_confinement(const JOB& job, const TASK& task) {
    CONFINE_CHOICE c;
    const std::string& level = task.confine.empty() ? job.confine : task.confine;
    if (!parse_confine_level(level, c.level)) c.level = CONFINE_NONE;
    c.optional = task.confine_optional || (task.confine.empty() && job.confine_optional);
    c.reads = job.confine_reads;
    c.reads.insert(c.reads.end(), task.confine_reads.begin(), task.confine_reads.end());
    return c;
}

int check_confinement(const JOB& job, int abi) {
    std::string why = confinement_unavailable(abi);
    if (why.empty()) return 0;
    const TASK* asking = nullptr;
    for (const std::vector<TASK>* list : {&job.daemons, &job.tasks}) {
        for (const TASK& t : *list) {
            if (t.confinement.level == CONFINE_ALL && !t.confinement.optional) {
                slot_log_line(
                    "wrapper: can't confine task %s as <confine>all</confine> asks (%s); "
                    "ending the job\n",
                    t.application.c_str(), why.c_str());
                return 1;
            }
            if (t.confinement.level != CONFINE_NONE && !asking) asking = &t;
        }
    }
    if (asking) {
        slot_log_line("wrapper: can't confine the tasks (%s); running them unconfined\n",
                      why.c_str());
    }
    return 0;
}

std::vector<JOB_ELEMENT> job_file_elements() {
    std::vector<JOB_ELEMENT> all;
    for (const JOB_ELEMENT& e : STRUCTURE_ELEMENTS) {
        all.push_back(e);
        // The task's children go in directly behind the task entry, ahead of unzip_input, which
        // keeps each parent before its children. Their names come from task_elements(), so an
        // element added to that table shows up here without an edit.
        if (!strcmp(e.name, "task")) {
            for (const TASK_ELEMENT& t : task_elements()) all.push_back({"task", t.name});
        }
    }
    return all;
}

int parse_unzip_input(XML_PARSER& xp, JOB& job, JOB_FILE_OBSERVER* observer) {
    std::string name;
    const int overflows = xp.overflow_count;
    const UNHELD_MARK unheld = unheld_mark(xp);
    while (!xp.next_tag()) {
        long at = observer ? job_file_offset(xp) : -1;
        if (xp.last_is_tag && !strcmp(xp.last_item, "/unzip_input")) return 0;
        if (xp.read_string("zipfilename", name)) {
            tag_seen(observer, "unzip_input", xp, true, at);
            job.unzip_filenames.push_back(name);
            continue;
        }
        if (xp.last_is_tag) tag_seen(observer, "unzip_input", xp, false, at);
        int r =
            value_too_long(xp, overflows, observer, "zipfilename", XML_PARSER::STRING_LIMIT, at);
        if (!r) r = value_unheld(xp, unheld, observer, xp.last_item, at);
        if (r) return r;
        log_unexpected(observer, "unzip_input", "tag", xp.last_item, at);
    }
    if (int r =
            value_unheld(xp, unheld, observer, "unzip_input", observer ? job_file_offset(xp) : -1))
        return r;
    return stop_reason(xp, overflows, observer, "unzip_input");
}

int parse_zip_output(XML_PARSER& xp, JOB& job, JOB_FILE_OBSERVER* observer) {
    std::string name;
    // One byte more than the pattern buffer, so that a pattern that does not
    // fit is seen and rejected instead of being compiled cut.
    char pattern[ZIP_PATTERN_SIZE + 1];
    const int overflows = xp.overflow_count;
    const UNHELD_MARK unheld = unheld_mark(xp);
    while (!xp.next_tag()) {
        long at = observer ? job_file_offset(xp) : -1;
        if (xp.last_is_tag && !strcmp(xp.last_item, "/zip_output")) return 0;
        if (xp.read_string("zipfilename", name)) {
            tag_seen(observer, "zip_output", xp, true, at);
            job.zip_filename = name;
            continue;
        }
        if (int r = value_too_long(xp, overflows, observer, "zipfilename", XML_PARSER::STRING_LIMIT,
                                   at)) {
            tag_seen(observer, "zip_output", xp, false, at);
            return r;
        }
        if (int r = value_unheld(xp, unheld, observer, "zipfilename", at)) {
            tag_seen(observer, "zip_output", xp, false, at);
            return r;
        }
        bool taken = xp.read_text("filename", pattern, sizeof pattern);
        if (int r = value_unheld(xp, unheld, observer, "filename", at)) {
            tag_seen(observer, "zip_output", xp, false, at);
            return r;
        }
        if (taken && strlen(pattern) < ZIP_PATTERN_SIZE) {
            tag_seen(observer, "zip_output", xp, true, at);
            add_zip_pattern(job, pattern, xp, observer, at);
            continue;
        }
        if (taken || !strcmp(xp.last_item, "filename")) {
            tag_seen(observer, "zip_output", xp, taken, at);
            report_job_file(observer, "filename", at,
                            "job.xml: <filename> is not a text of at most %d characters\n",
                            ZIP_PATTERN_SIZE - 1);
            return RC_BUFFER_OVERFLOW;
        }
        if (xp.last_is_tag) tag_seen(observer, "zip_output", xp, false, at);
        log_unexpected(observer, "zip_output", "tag", xp.last_item, at);
    }
    if (int r =
            value_unheld(xp, unheld, observer, "zip_output", observer ? job_file_offset(xp) : -1))
        return r;
    return stop_reason(xp, overflows, observer, "zip_output");
}

int parse_job_file(JOB& job, const char* job_file, JOB_FILE_OBSERVER* observer) {
    char path[JOB_FILE_PATH_SIZE];
    int r = dravo_resolve_filename(job_file, path, sizeof path);
    if (r) {
        // Either the path it names is too long or its link line is cut.
        report_job_file(observer, "job_desc", -1,
                        "can't resolve %s: its path is longer than %d characters\n", job_file,
                        JOB_FILE_PATH_SIZE - 1);
        return r;
    }
    std::string why;
    FILE* f = fopen_regular_file(path, nullptr, &why);
    if (!f) {
        if (!why.empty()) report_job_file(observer, "job_desc", -1, "%s\n", why.c_str());
        report_job_file(observer, "job_desc", -1, "can't open job file %s\n", path);
        return RC_FOPEN;
    }
    TEXT_STREAM ts;
    // Read from memory when it can be held there: the parser scans a text
    // in memory span by span. A file with a NUL byte, which would end that
    // text early, and one beyond the bound are read as a stream, whose
    // reading tells a NUL apart.
    std::string text;
    if (read_open_file(f, JOB_FILE_MEMORY_LIMIT, text) &&
        memchr(text.data(), '\0', text.size()) == nullptr) {
        ts.attach_read_buffer(text.c_str());
        // Room for every task at once: a long job's list then never moves,
        // and its pages are taken in one call rather than a fault each.
        size_t tasks = 0;
        const char* end = text.data() + text.size();
        for (const char* p = text.data();
             (p = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "<task", 5)));
             p += 5) {
            tasks++;
        }
        const size_t held = job.tasks.size();
        job.tasks.reserve(held + tasks);
        populate_memory(job.tasks.data() + held, (job.tasks.capacity() - held) * sizeof(TASK));
    } else {
        rewind(f);
        ts.attach_file(f);
    }
    XML_PARSER xp(&ts);
    if (!xp.start_document("job_desc")) {
        // The code alone would leave the author guessing what is wrong.
        report_job_file(observer, "job_desc", observer ? job_file_offset(xp) : -1,
                        "%s does not begin with a <job_desc> element\n", path);
        fclose(f);
        return RC_XML_PARSE;
    }
    r = RC_XML_PARSE;
    const UNHELD_MARK unheld = unheld_mark(xp);
    bool told = false;
    while (!xp.next_tag()) {
        long at = observer ? job_file_offset(xp) : -1;
        if (!xp.last_is_tag) {
            log_unexpected(observer, "job_desc", "text", xp.last_item, at);
            continue;
        }
        if (!strcmp(xp.last_item, "/job_desc")) {
            r = 0;
            break;
        }
        if (!strcmp(xp.last_item, "task")) {
            tag_seen(observer, "job_desc", xp, true, at);
            // Read in its place in the list: a long job's tasks are not
            // moved once more each.
            job.tasks.emplace_back();
            TASK& task = job.tasks.back();
            int tr = task.parse(xp, job, observer);
            if (observer) observer->task_read(task, tr);
            bool ordinary = tr == 0 && !task.daemon;
            if (tr == 0 && task.daemon) job.daemons.push_back(std::move(task));
            if (!ordinary) job.tasks.pop_back();
            if (tr != 0 && (tr != RC_XML_PARSE || unheld_since(xp, unheld))) {
                // A value beyond the data model, or one that cannot be held:
                // the job is not run at all.
                r = tr;
                told = true;
                break;
            }
        } else if (!strcmp(xp.last_item, "unzip_input") || !strcmp(xp.last_item, "zip_output")) {
            tag_seen(observer, "job_desc", xp, true, at);
            int sr = !strcmp(xp.last_item, "unzip_input") ? parse_unzip_input(xp, job, observer)
                                                          : parse_zip_output(xp, job, observer);
            if (sr == RC_BUFFER_OVERFLOW || unheld_since(xp, unheld)) {
                r = sr;
                told = true;
                break;
            }
        } else {
            int cr = 0;
            bool taken = read_job_confinement(xp, job, observer, at, cr);
            tag_seen(observer, "job_desc", xp, taken, at);
            if (taken && (cr || unheld_since(xp, unheld))) {
                r = cr ? cr : value_unheld(xp, unheld, observer, xp.last_item, at);
                told = true;
                break;
            }
            if (!taken) log_unexpected(observer, "job_desc", "tag", xp.last_item, at);
        }
    }
    // An item too long for the parser stops it mid-text, where an end of
    // input would: it must not pass for a short document, nor let the
    // reading go on from the middle of the value.
    if (r == RC_XML_PARSE && !told && xp.overflow_count) {
        r = stop_reason(xp, 0, observer, "job_desc");
    }
    if (r == RC_XML_PARSE && !told &&
        !value_unheld(xp, unheld, observer, "job_desc", observer ? job_file_offset(xp) : -1)) {
        report_job_file(observer, "job_desc", observer ? job_file_offset(xp) : -1,
                        "%s ends before </job_desc>, or holds an item too long to read\n", path);
    }
    fclose(f);
    if (r == 0) choose_all_confinements(job);
    return r;
}

void preload_init_data(JOB& job, const char* init_data_file) {
    FILE* f = fopen_regular_file(init_data_file);
    if (!f) return;
    APP_INIT_DATA aid;
    if (parse_init_data_file(f, aid) == 0) {
        memcpy(job.init_data.project_dir, aid.project_dir, sizeof aid.project_dir);
        job.init_data.rsc_disk_bound = aid.rsc_disk_bound;
        job.init_data.shm_key = aid.shm_key;
    }
    fclose(f);
}

int replace_in_place(char* text, int size, const char* pattern, const char* replacement) {
    size_t plen = strlen(pattern);
    // strstr finds an empty pattern at every position and p would never advance, so the loop below
    // would not end.
    if (plen == 0) return 0;
    // Built aside so that a result that does not fit leaves text as it was.
    std::string out;
    const char* p = text;
    const char* hit;
    // The search runs over the original text, never over out, so inserted text is not matched
    // again. Replacing "ab" by "aab" in "abab" gives "aabaab" and stops.
    while ((hit = strstr(p, pattern))) {
        out.append(p, hit - p);
        out.append(replacement);
        p = hit + plen;
    }
    if (p == text) return 0;
    out.append(p);
    // Equality is refused too, because the terminator needs a byte: with size 8, a result of 7
    // characters fits and one of 8 does not.
    if (out.size() >= static_cast<size_t>(size)) return RC_BUFFER_OVERFLOW;
    memcpy(text, out.c_str(), out.size() + 1);
    return 0;
}

int substitute_macros(char* text, int size, const JOB& job) {
    if (size <= 0) return RC_BUFFER_OVERFLOW;
    // Both macros begin with '$', and most values name none: those are left
    // as they are, without the scratch copy (a long job reads thousands of
    // them before its first task).
    const size_t length = strnlen(text, static_cast<size_t>(size));
    if (length == static_cast<size_t>(size)) return RC_BUFFER_OVERFLOW;
    if (!memchr(text, '$', length)) return 0;
    const char* dir = job.init_data.project_dir[0] ? job.init_data.project_dir : ".";
    char n[16];
    snprintf(n, sizeof n, "%d", job.nthreads);
    // Work on a copy so that a failure of the second step leaves text whole.
    std::vector<char> buf(static_cast<size_t>(size));
    if (bounded_copy(buf.data(), text, buf.size()) >= buf.size()) return RC_BUFFER_OVERFLOW;
    int r = replace_in_place(buf.data(), size, "$PROJECT_DIR", dir);
    if (!r) r = replace_in_place(buf.data(), size, "$NTHREADS", n);
    if (r) return r;
    memcpy(text, buf.data(), strlen(buf.data()) + 1);
    return 0;
}

int check_command_line_limits(const TASK& t, int argc, char** argv, JOB_FILE_OBSERVER* observer) {
    std::string line = t.child_command_line(argc, argv);
    // The size constant includes the terminator, hence >= here, while TASK_MAX_ARGS is itself an
    // allowed count and is compared with > below.
    if (line.size() >= TASK_CHILD_COMMAND_SIZE) {
        report_job_file(observer, "command_line", -1,
                        "job.xml: <command_line> of task %s, as handed to it, is %zu characters, "
                        "longer than %d\n",
                        t.application.c_str(), line.size(), TASK_CHILD_COMMAND_SIZE - 1);
        return RC_BUFFER_OVERFLOW;
    }
    int n = count_command_line_args(line.c_str());
    if (n > TASK_MAX_ARGS) {
        report_job_file(observer, "command_line", -1,
                        "job.xml: <command_line> of task %s has %d arguments, more than %d\n",
                        t.application.c_str(), n, TASK_MAX_ARGS);
        return RC_BUFFER_OVERFLOW;
    }
    return 0;
}

int check_task_limits(const JOB& job, int argc, char** argv) {
    // Daemons are checked first, and the first task over a limit ends the check, so one message is
    // logged even if several tasks are too long.
    for (const TASK& t : job.daemons) {
        int r = check_command_line_limits(t, argc, argv);
        if (r) return r;
    }
    for (const TASK& t : job.tasks) {
        int r = check_command_line_limits(t, argc, argv);
        if (r) return r;
    }
    return 0;
}

// The lists of a long job grow by moving their tasks, not copying them.
static_assert(std::is_nothrow_move_constructible<TASK>::value, "TASK moves without throwing");
