// Recording a run for its timeline while the client plays: the status
// messages it reads and the control messages it sends, the wrapper's log in
// stderr.txt from where it stood when the run began (a task starts with its
// "running" line and ends with the wrapper's line for its end, or with the
// wrapper; a daemon runs until the wrapper ends the daemons or begins to
// finish), and the wrapper's checkpoint file, each rewrite of which is a
// checkpoint.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/slot_client/client_session.h"
#include "tools/slot_client/timeline.h"

// What the timeline needs of the job: the names of its ordinary tasks and
// of the daemons the wrapper starts before them, in order.
struct TIMELINE_JOB {
    std::vector<std::string> task_names;
    std::vector<std::string> daemon_names;
};

// Reads job_file with the wrapper's reader, quietly. False when it cannot
// be read; the spans are then named by the programs the log names.
bool read_timeline_job(const std::string& job_file, TIMELINE_JOB& job);

class TIMELINE_RECORDER {
  public:
    TIMELINE_RECORDER(const std::string& slot_dir, const TIMELINE_JOB& job,
                      const std::string& title);

    // A status message read at time t (seconds since the wrapper started).
    void status(double t, const JOB_STATUS& status);
    // A control message (its text) sent at time t.
    void sent(double t, const char* text);
    // One line of the wrapper's log, without its newline, seen at time t.
    void log_line(double t, const std::string& line);
    // Reads what is new in stderr.txt and looks at the checkpoint file.
    void poll(double t);
    // The wrapper has ended at time t: a last poll, open spans end.
    void finish(double t);

    const TIMELINE& timeline() const { return record; }

  private:
    void end_span(double t);
    void end_daemons(double t);
    void watch_checkpoint(double t);

    std::string slot_dir;
    TIMELINE_JOB job;
    TIMELINE record;
    size_t running_lines = 0;
    // Tasks a restarted wrapper skips, as its restart line says.
    size_t tasks_skipped = 0;
    bool span_open = false;
    bool daemons_open = false;
    long log_offset = 0;
    std::string partial_line;
    struct stat checkpoint_stat = {};
    bool checkpoint_seen = false;
    int tasks_done = 0;
};
