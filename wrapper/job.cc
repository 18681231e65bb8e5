#include "wrapper/job.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/regexp/regexp.h"
#include "fs/file_ops.h"
#include "runtime/filenames/filenames.h"
#include "runtime/log_prefix.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

void REGEXP_DELETER::operator()(REGEXP* r) const {
    regexp_free(r);
}

namespace {

void log_unexpected(const char* what, const char* item) {
    log_line("unexpected %s in job.xml: %s\n", what, item);
}

// Compiles a pattern; a pattern that does not compile ends the wrapper
// before any task has run.
void add_zip_pattern(JOB& job, const char* text) {
    REGEXP* r = nullptr;
    int c = re_comp_w(&r, text);
    if (c) {
        fprintf(stderr, "re_comp_w() failed: %d\n", c);
        exit(1);
    }
    job.zip_patterns.emplace_back(r);
    job.zip_pattern_texts.emplace_back(text);
}

}  // namespace

int parse_unzip_input(XML_PARSER& xp, JOB& job) {
    std::string name;
    while (!xp.next_tag()) {
        if (xp.last_is_tag && !strcmp(xp.last_item, "/unzip_input")) return 0;
        if (xp.read_string("zipfilename", name)) {
            job.unzip_filenames.push_back(name);
            continue;
        }
        log_unexpected("tag", xp.last_item);
    }
    return RC_XML_PARSE;
}

int parse_zip_output(XML_PARSER& xp, JOB& job) {
    std::string name;
    // One byte more than the pattern buffer, so that a pattern that does not
    // fit is seen and rejected instead of being compiled cut.
    char pattern[ZIP_PATTERN_SIZE + 1];
    while (!xp.next_tag()) {
        if (xp.last_is_tag && !strcmp(xp.last_item, "/zip_output")) return 0;
        if (xp.read_string("zipfilename", name)) {
            job.zip_filename = name;
            continue;
        }
        bool taken = xp.read_text("filename", pattern, sizeof pattern);
        if (taken && strlen(pattern) < ZIP_PATTERN_SIZE) {
            add_zip_pattern(job, pattern);
            continue;
        }
        if (taken || !strcmp(xp.last_item, "filename")) {
            log_line("job.xml: <filename> is not a text of at most %d characters\n",
                     ZIP_PATTERN_SIZE - 1);
            return RC_BUFFER_OVERFLOW;
        }
        log_unexpected("tag", xp.last_item);
    }
    return RC_XML_PARSE;
}

int parse_job_file(JOB& job, const char* job_file) {
    char path[JOB_FILE_PATH_SIZE];
    int r = dravo_resolve_filename(job_file, path, sizeof path);
    if (r) {
        // Either the path it names is too long or its link line is cut.
        log_line("can't resolve %s: its path is longer than %d characters\n", job_file,
                 JOB_FILE_PATH_SIZE - 1);
        return r;
    }
    FILE* f = dravo_fopen(path, "r");
    if (!f) {
        log_line("can't open job file %s\n", path);
        return RC_FOPEN;
    }
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    if (!xp.start_document("job_desc")) {
        // The code alone would leave the author guessing what is wrong.
        log_line("%s does not begin with a <job_desc> element\n", path);
        fclose(f);
        return RC_XML_PARSE;
    }
    r = RC_XML_PARSE;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) {
            log_unexpected("text", xp.last_item);
            continue;
        }
        if (!strcmp(xp.last_item, "/job_desc")) {
            r = 0;
            break;
        }
        if (!strcmp(xp.last_item, "task")) {
            TASK task;
            int tr = task.parse(xp, job);
            if (tr == 0) {
                (task.daemon ? job.daemons : job.tasks).push_back(task);
            } else if (tr != RC_XML_PARSE) {
                // A value beyond the data model: the job is not run at all.
                r = tr;
                break;
            }
        } else if (!strcmp(xp.last_item, "unzip_input")) {
            (void)parse_unzip_input(xp, job);
        } else if (!strcmp(xp.last_item, "zip_output")) {
            if (parse_zip_output(xp, job) == RC_BUFFER_OVERFLOW) {
                r = RC_BUFFER_OVERFLOW;
                break;
            }
        } else {
            log_unexpected("tag", xp.last_item);
        }
    }
    if (r == RC_XML_PARSE) {
        log_line("%s ends before </job_desc>, or holds an item too long to read\n", path);
    }
    fclose(f);
    return r;
}

void preload_project_dir(JOB& job, const char* init_data_file) {
    FILE* f = dravo_fopen(init_data_file, "r");
    if (!f) return;
    APP_INIT_DATA aid;
    if (parse_init_data_file(f, aid) == 0) {
        memcpy(job.init_data.project_dir, aid.project_dir, sizeof aid.project_dir);
    }
    fclose(f);
}

int replace_in_place(char* text, int size, const char* pattern, const char* replacement) {
    size_t plen = strlen(pattern);
    if (plen == 0) return 0;
    // Built aside so that a result that does not fit leaves text as it was.
    std::string out;
    const char* p = text;
    const char* hit;
    while ((hit = strstr(p, pattern))) {
        out.append(p, hit - p);
        out.append(replacement);
        p = hit + plen;
    }
    if (p == text) return 0;
    out.append(p);
    if (out.size() >= static_cast<size_t>(size)) return RC_BUFFER_OVERFLOW;
    memcpy(text, out.c_str(), out.size() + 1);
    return 0;
}

int substitute_macros(char* text, int size, const JOB& job) {
    const char* dir = job.init_data.project_dir[0] ? job.init_data.project_dir : ".";
    char n[16];
    snprintf(n, sizeof n, "%d", job.nthreads);
    if (size <= 0) return RC_BUFFER_OVERFLOW;
    // Work on a copy so that a failure of the second step leaves text whole.
    std::vector<char> buf(static_cast<size_t>(size));
    if (bounded_copy(buf.data(), text, buf.size()) >= buf.size()) return RC_BUFFER_OVERFLOW;
    int r = replace_in_place(buf.data(), size, "$PROJECT_DIR", dir);
    if (!r) r = replace_in_place(buf.data(), size, "$NTHREADS", n);
    if (r) return r;
    memcpy(text, buf.data(), strlen(buf.data()) + 1);
    return 0;
}

namespace {

int check_one(const TASK& t, int argc, char** argv) {
    std::string line = t.child_command_line(argc, argv);
    if (line.size() >= TASK_CHILD_COMMAND_SIZE) {
        log_line(
            "job.xml: <command_line> of task %s, as handed to it, is %zu characters, "
            "longer than %d\n",
            t.application.c_str(), line.size(), TASK_CHILD_COMMAND_SIZE - 1);
        return RC_BUFFER_OVERFLOW;
    }
    int n = count_command_line_args(line.c_str());
    if (n > TASK_MAX_ARGS) {
        log_line("job.xml: <command_line> of task %s has %d arguments, more than %d\n",
                 t.application.c_str(), n, TASK_MAX_ARGS);
        return RC_BUFFER_OVERFLOW;
    }
    return 0;
}

}  // namespace

int check_task_limits(const JOB& job, int argc, char** argv) {
    for (const TASK& t : job.daemons) {
        int r = check_one(t, argc, argv);
        if (r) return r;
    }
    for (const TASK& t : job.tasks) {
        int r = check_one(t, argc, argv);
        if (r) return r;
    }
    return 0;
}
