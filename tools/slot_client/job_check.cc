// The job check: job.xml read by the wrapper's reader with an observer,
// and every finding with its file and line.
#include "tools/slot_client/job_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "archive/regexp/regexp.h"
#include "fs/read_file.h"
#include "tools/slot_client/job_check_rules.h"
#include "tools/slot_client/stderr_capture.h"
#include "wrapper/job.h"
#include "xml/base/str_util.h"

int JOB_CHECK::errors() const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [](const auto& f) { return f.severity == CHECK_ERROR; }));
}

int JOB_CHECK::warnings() const {
    // Holds while there are just two severities; a third would be counted as a warning.
    return static_cast<int>(findings.size()) - errors();
}

namespace {

// Where each line of the text begins, to turn a reader's offset into a line.
class LINE_MAP {
  public:
    explicit LINE_MAP(const std::string& text) : text(text) {
        starts.push_back(0);
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '\n') starts.push_back(i + 1);
        }
    }
    // The line of the last non-blank byte before offset: the end of the tag
    // or text the reader had just taken. 0 for an unknown offset.
    int line_at(long offset) const {
        if (offset <= 0) return 0;
        // Cut to the text's length, so an offset past the end gives the last line with content.
        size_t p = std::min(static_cast<size_t>(offset), text.size());
        while (p > 1 && isspace(static_cast<unsigned char>(text[p - 1]))) p--;
        // p stood one past the last non-blank byte; now it is on it.
        if (p > 0) p--;
        return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin());
    }

  private:
    // A reference, so the text must outlive the map.
    const std::string& text;
    std::vector<size_t> starts;
};

// An empty element arrives with its slash, as "name/"; without it both forms share one key.
std::string strip_tag(const char* name) {
    std::string s = name;
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

const char* ignored_value_reason(TASK_VALUE_FORM form) {
    switch (form) {
        case TASK_DOUBLE:
            return "its value is not a number the wrapper can read, so the wrapper ignores the "
                   "element";
        case TASK_BOOL:
            return "it is neither an empty element nor a number, so the wrapper ignores it";
        case TASK_STRING:
        case TASK_MACRO_TEXT:
            break;
    }
    // Reached by the two text forms, which can fail only by a missing closing tag.
    return "its text is not followed by its closing tag, so the wrapper ignores it";
}

// Hears the reader: turns its messages into findings and keeps where each
// element was, for the checks that follow.
class CHECK_OBSERVER : public JOB_FILE_OBSERVER {
  public:
    CHECK_OBSERVER(const LINE_MAP& lines, SEEN_JOB& seen, std::vector<CHECK_FINDING>& findings,
                   STDERR_CAPTURE& capture)
        : lines(lines), seen(seen), findings(findings), capture(capture) {}

    // The line for messages that come without an offset.
    int context_line = 0;

    void tag(const char* parent, const char* name, bool taken, long offset) override {
        int line = lines.line_at(offset);
        std::string p = parent;
        if (p == "job_desc" && taken && !strcmp(name, "task")) {
            seen.tasks.emplace_back();
            seen.tasks.back().line = line;
            return;
        }
        if (p == "job_desc" && taken) seen.job_element_lines[strip_tag(name)] = line;
        if (p == "unzip_input" && taken) seen.unzip_lines.push_back(line);
        if (p == "zip_output" && taken && !strcmp(name, "zipfilename")) {
            seen.zipfilename_lines.push_back(line);
        }
        if (p == "zip_output" && taken && !strcmp(name, "filename")) {
            seen.pattern_lines.push_back(line);
            seen.pattern_compiled.push_back(true);
        }
        if (p != "task" || name[0] == '/' || seen.tasks.empty()) return;
        std::string element = strip_tag(name);
        if (taken) {
            seen.tasks.back().element_lines[element] = line;
            return;
        }
        for (const TASK_ELEMENT& e : task_elements()) {
            if (element == e.name) {
                add(CHECK_ERROR, line, element, ignored_value_reason(e.form));
                return;
            }
        }
        add(CHECK_ERROR, line, element,
            "unknown element in <task>; the wrapper ignores it without a message");
    }

    void message(const char* element, const char* text, long offset) override {
        // A negative offset means the message came without one.
        int line = offset < 0 ? context_line : lines.line_at(offset);
        add(CHECK_ERROR, line, element, text);
    }

    void bad_pattern(const char* pattern, int code, long offset) override {
        // The pattern concerned is the last one recorded, so tag() must have been called for its
        // <filename> first.
        if (!seen.pattern_compiled.empty()) seen.pattern_compiled.back() = false;
        std::string account = capture.take();
        // The text printed on standard error is preferred as the reason, cut to the rest of its
        // line; the text for the code serves when the mark is not found there.
        const std::string mark = "REGEXP ERROR: ";
        size_t at = account.find(mark);
        std::string why;
        if (at != std::string::npos) {
            why = account.substr(at + mark.size());
            why = why.substr(0, why.find('\n'));
        } else {
            char text[128];
            regexp_error_text(code, nullptr, text, sizeof text);
            why = text;
        }
        add(CHECK_ERROR, lines.line_at(offset), "filename",
            "output pattern " + std::string(pattern) + " does not compile: " + why +
                " (the wrapper stops with \"re_comp_w() failed: " + std::to_string(code) + "\")");
    }

    void task_read(const TASK& task, int result) override {
        if (seen.tasks.empty()) return;
        seen.tasks.back().task = task;
        // A task that was read with an error stays in the record, but check_job_dir leaves it out
        // of the command-line check.
        seen.tasks.back().kept = result == 0;
    }

  private:
    void add(CHECK_SEVERITY s, int line, const std::string& element, const std::string& text) {
        findings.push_back({s, line, element, text});
    }
    const LINE_MAP& lines;
    SEEN_JOB& seen;
    std::vector<CHECK_FINDING>& findings;
    STDERR_CAPTURE& capture;
};

// The working directory for the life of the object; the old one comes back.
class DIRECTORY_CHANGE {
  public:
    explicit DIRECTORY_CHANGE(const std::string& dir) {
        // Holding the old directory open, rather than its path, lets the destructor return even if
        // it has been renamed meanwhile.
        saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        entered = saved >= 0 && chdir(dir.c_str()) == 0;
        // Taken at once, before another call can change errno; it may come from open or from
        // chdir.
        if (!entered) error = errno;
    }
    ~DIRECTORY_CHANGE() {
        // Goes back only if the change took place.
        if (entered && fchdir(saved) != 0) perror("slot_client: can't return to the directory");
        if (saved >= 0) close(saved);
    }
    // A copy would close the same descriptor a second time.
    DIRECTORY_CHANGE(const DIRECTORY_CHANGE&) = delete;
    DIRECTORY_CHANGE& operator=(const DIRECTORY_CHANGE&) = delete;
    bool entered = false;
    int error = 0;

  private:
    int saved = -1;
};

// The first byte that no text file holds (NUL, or a control character other
// than the blanks), or -1.
long first_binary_byte(const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
        // Where char is signed, a byte of a UTF-8 sequence such as 0xC3 would be negative and pass
        // for a control character.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v'))
            return static_cast<long>(i);
    }
    return -1;
}

// Whether the job file can be read as a job description at all; otherwise
// the one finding that says why. text receives its content.
bool read_job_text(const std::string& job_dir, const std::string& path, std::string& text,
                   std::vector<CHECK_FINDING>& findings) {
    // Returns false, so each refusal below is a single return statement.
    auto fail = [&](const std::string& why) {
        findings.push_back({CHECK_ERROR, 0, "", why});
        return false;
    };
    struct stat st;
    // The directory is tested before the file, so that a wrong directory is named itself and not
    // reported as a missing job.xml.
    if (stat(job_dir.c_str(), &st) != 0) {
        return fail("can't check " + job_dir + ": " + strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail("can't check " + job_dir + ": not a directory");
    if (stat(path.c_str(), &st) != 0) {
        return fail("can't read " + path + ": " + strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(path + " is a directory, not a job description");
    // A FIFO or device would block or never end; the wrapper needs a file.
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    // Tested on the size alone, before any content is read. Exactly 1048576 bytes is still
    // accepted.
    if (st.st_size > JOB_FILE_MAX_BYTES) {
        return fail(path + " is " + std::to_string(static_cast<long long>(st.st_size)) +
                    " bytes, more than the " + std::to_string(JOB_FILE_MAX_BYTES) +
                    " a job description can sensibly be: not read");
    }
    int r = read_file_string(path.c_str(), text, 0, false);
    if (r) return fail("can't read " + path + ": result " + std::to_string(r));
    long bad = first_binary_byte(text);
    if (bad >= 0) {
        char what[64];
        snprintf(what, sizeof what, "byte 0x%02x at offset %ld",
                 static_cast<unsigned char>(text[static_cast<size_t>(bad)]), bad);
        return fail(path + " is not a text file (" + what + "; the reader stops at a NUL byte)");
    }
    // Some editors begin a UTF-8 file with one; the wrapper then sees no
    // <job_desc> at the start, and its message alone would puzzle.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        // Not a refusal: the parse goes on, and this finding explains the message that follows
        // from it.
        findings.push_back({CHECK_ERROR, 1, "job_desc",
                            "job.xml begins with a UTF-8 byte-order mark, which the wrapper does "
                            "not skip: save the file without it"});
    }
    return true;
}

}  // namespace

JOB_CHECK check_job_dir(const std::string& job_dir) {
    JOB_CHECK check;
    std::string dir = job_dir.empty() ? "." : job_dir;
    check.file = dir + (dir.back() == '/' ? "" : "/") + "job.xml";
    std::string text;
    if (!read_job_text(dir, check.file, text, check.findings)) return check;

    LINE_MAP lines(text);
    SEEN_JOB seen;
    // Large (the init data): not on the stack.
    auto job = std::make_unique<JOB>();
    {
        DIRECTORY_CHANGE in_dir(dir);
        if (!in_dir.entered) {
            check.findings.push_back(
                {CHECK_ERROR, 0, "", "can't enter " + dir + ": " + strerror(in_dir.error)});
            return check;
        }
        check.read = true;
        STDERR_CAPTURE capture;
        CHECK_OBSERVER observer(lines, seen, check.findings, capture);
        // Read as the wrapper reads it: the logical name in its own directory.
        // "$PROJECT_DIR" is replaced by itself, so that the checks see
        // where a value leads: into the project directory, not the slot.
        bounded_copy(job->init_data.project_dir, "$PROJECT_DIR", sizeof job->init_data.project_dir);
        (void)parse_job_file(*job, "job.xml", &observer);
        char wrapper_name[] = "wrapper";
        char* argv[] = {wrapper_name, nullptr};
        for (const SEEN_TASK& t : seen.tasks) {
            if (!t.kept) continue;
            observer.context_line = t.line_of("command_line");
            (void)check_command_line_limits(t.task, 1, argv, &observer);
        }
        check_job_rules(*job, seen, check.findings);
    }
    std::stable_sort(
        check.findings.begin(), check.findings.end(),
        [](const CHECK_FINDING& a, const CHECK_FINDING& b) { return a.line < b.line; });
    return check;
}

std::string format_finding(const std::string& file, const CHECK_FINDING& f) {
    std::string out = file;
    if (f.line > 0) out += ":" + std::to_string(f.line);
    out += f.severity == CHECK_ERROR ? ": error: " : ": warning: ";
    if (!f.element.empty()) out += "<" + f.element + ">: ";
    return out + f.text;
}

std::string check_report(const JOB_CHECK& check) {
    std::string out;
    for (const CHECK_FINDING& f : check.findings) out += format_finding(check.file, f) + "\n";
    if (!check.read) return out;
    int e = check.errors();
    int w = check.warnings();
    out += check.file + ": " + std::to_string(e) + (e == 1 ? " error, " : " errors, ") +
           std::to_string(w) + (w == 1 ? " warning\n" : " warnings\n");
    return out;
}

int check_exit_status(const JOB_CHECK& check, bool strict) {
    // Errors decide first, whatever strict says; a directory that could not be read has one error
    // finding and so also gives 1.
    if (check.errors() > 0) return 1;
    return strict && check.warnings() > 0 ? 1 : 0;
}
