// Recording a run for its timeline: status messages, requests sent, and
// the wrapper's log lines at the moments the timeline shows.
#include "tools/slot_client/timeline_recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "runtime/log_texts.h"
#include "tools/slot_client/stderr_capture.h"
#include "wrapper/checkpoint.h"
#include "wrapper/job.h"

namespace {

// The daemons are gone by this line, or by the runtime's finish.
const std::string DAEMONS_ENDED = std::string(LOG_ENDED) + LOG_THE_DAEMONS;
const size_t MAX_LINE = 65536;

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string& text, const char* start) {
    return text.compare(0, strlen(start), start) == 0;
}

// The text after the log prefix "HH:MM:SS (pid): ".
std::string after_prefix(const std::string& line) {
    size_t at = line.find("): ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool read_timeline_job(const std::string& job_file, TIMELINE_JOB& out) {
    // The base observer hears everything and says nothing, and the engines'
    // own accounts (a pattern that does not compile) are dropped: the
    // wrapper itself will report what is wrong with the file.
    JOB_FILE_OBSERVER quiet;
    auto job = std::make_unique<JOB>();
    int rc;
    {
        STDERR_CAPTURE capture;
        rc = parse_job_file(*job, job_file.c_str(), &quiet);
        (void)capture.take();
    }
    if (rc != 0) return false;
    out.task_names.clear();
    out.daemon_names.clear();
    for (size_t i = 0; i < job->tasks.size(); i++) {
        out.task_names.push_back("task " + std::to_string(i + 1) + ": " +
                                 base_name(job->tasks[i].application));
    }
    for (size_t i = 0; i < job->daemons.size(); i++) {
        out.daemon_names.push_back("daemon " + std::to_string(i + 1) + ": " +
                                   base_name(job->daemons[i].application));
    }
    return true;
}

TIMELINE_RECORDER::TIMELINE_RECORDER(const std::string& slot_dir, const TIMELINE_JOB& job,
                                     const std::string& title)
    : slot_dir(slot_dir), job(job) {
    record.title = title;
    // A slot started again holds the log of the runs before: not this one's.
    struct stat st;
    if (stat((slot_dir + "/stderr.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        log_offset = static_cast<long>(st.st_size);
    }
}

void TIMELINE_RECORDER::status(double t, const JOB_STATUS& s) {
    TIMELINE_SAMPLE p;
    p.t = t;
    p.cpu = s.current_cpu_time;
    p.checkpoint_cpu = s.checkpoint_cpu_time;
    p.fraction = s.fraction_done;
    record.samples.push_back(p);
}

void TIMELINE_RECORDER::sent(double t, const char* text) {
    const std::pair<CONTROL_REQUEST, TIMELINE_MARK> marks[] = {
        {REQUEST_SUSPEND, MARK_SUSPEND},
        {REQUEST_RESUME, MARK_RESUME},
        {REQUEST_QUIT, MARK_QUIT},
        {REQUEST_ABORT, MARK_ABORT},
    };
    for (const auto& m : marks) {
        if (text && !strcmp(text, control_text(m.first)))
            record.events.push_back({t, m.second, ""});
    }
}

void TIMELINE_RECORDER::end_span(double t) {
    if (!span_open) return;
    record.spans.back().end = t;
    span_open = false;
}

void TIMELINE_RECORDER::end_daemons(double t) {
    if (!daemons_open) return;
    for (TIMELINE_SPAN& d : record.daemons) d.end = t;
    daemons_open = false;
}

void TIMELINE_RECORDER::log_line(double t, const std::string& line) {
    std::string text = after_prefix(line);
    if (starts_with(text, LOG_RUNNING)) {
        std::string path = text.substr(strlen(LOG_RUNNING));
        std::string program = base_name(path.substr(0, path.find(" (")));
        // Daemons are started first, each with a line of its own.
        size_t n = ++running_lines;
        if (n <= job.daemon_names.size()) {
            record.daemons.push_back({t, t, job.daemon_names[n - 1]});
            daemons_open = true;
            return;
        }
        end_span(t);
        size_t k = n - job.daemon_names.size() - 1 + tasks_skipped;
        std::string name = k < job.task_names.size()
                               ? job.task_names[k]
                               : "task " + std::to_string(k + 1) + ": " + program;
        record.spans.push_back({t, t, name});
        span_open = true;
    } else if (starts_with(text, LOG_RESTART)) {
        tasks_skipped = static_cast<size_t>(std::max(0, atoi(text.c_str() + strlen(LOG_RESTART))));
    } else if (starts_with(text, DAEMONS_ENDED.c_str()) || starts_with(text, LOG_FINISHING)) {
        end_daemons(t);
    } else if (starts_with(text, LOG_TASK) && text.find(LOG_TIME_LIMIT) != std::string::npos) {
        // The task is signalled now; its span ends when it has ended.
        record.events.push_back({t, MARK_TIME_LIMIT, text});
    } else if (starts_with(text, LOG_TASK) && text.find(LOG_TASK_ENDED) != std::string::npos) {
        end_span(t);
    } else if (starts_with(text, LOG_EXIT_STATUS)) {
        record.events.push_back({t, MARK_TASK_FAILED, text});
    }
}

void TIMELINE_RECORDER::watch_checkpoint(double t) {
    std::string path = slot_dir + "/" + CHECKPOINT_FILE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (checkpoint_seen && same_file_state(st, checkpoint_stat)) return;
    std::string text;
    if (read_file_string(path.c_str(), text, 256, false) != 0) return;
    checkpoint_stat = st;
    bool first = !checkpoint_seen;
    checkpoint_seen = true;
    int count = 0;
    double cpu = 0;
    if (sscanf(text.c_str(), "%d %lf", &count, &cpu) != 2) return;
    // Written once before any task runs, to mark the job as begun.
    bool start_up = first && record.spans.empty();
    int before = tasks_done;
    tasks_done = count;
    if (start_up) return;
    char detail[96];
    snprintf(detail, sizeof detail, "%d task%s done, checkpoint CPU time %.1f s", count,
             count == 1 ? "" : "s", cpu);
    record.events.push_back({t, count > before ? MARK_TASK_DONE : MARK_CHECKPOINT, detail});
}

void TIMELINE_RECORDER::poll(double t) {
    // The checkpoint first: the one written before any task runs must be
    // seen before the log line of the first task that may follow it.
    watch_checkpoint(t);
    FILE* f = dravo_fopen((slot_dir + "/stderr.txt").c_str(), "r");
    if (f) {
        if (fseek(f, log_offset, SEEK_SET) == 0) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
                log_offset += static_cast<long>(n);
                partial_line.append(buf, n);
            }
        }
        fclose(f);
        size_t nl;
        while ((nl = partial_line.find('\n')) != std::string::npos) {
            log_line(t, partial_line.substr(0, nl));
            partial_line.erase(0, nl + 1);
        }
        // A task writing to the log without line ends must not fill our
        // memory; the wrapper's own lines are short.
        if (partial_line.size() > MAX_LINE) partial_line.clear();
    }
}

void TIMELINE_RECORDER::finish(double t) {
    poll(t);
    if (!partial_line.empty()) log_line(t, partial_line);
    partial_line.clear();
    end_span(t);
    end_daemons(t);
    record.end = t;
}
