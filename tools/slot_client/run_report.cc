// The run report: the wrapper's exit status, the files the client reads
// in the slot, and the output archive's contents.
#include "tools/slot_client/run_report.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/zip_contents.h"
#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "tools/slot_client/slot_setup.h"
#include "xml/base/error_codes.h"
#include "xml/base/exit_status.h"
#include "xml/xml_lines.h"

namespace {

// Folds every non-zero return of read_file_string into false, so callers can't tell a missing file
// from an unreadable one; they leave out that part of the report or treat the file as absent.
bool read_whole(const std::string& path, std::string& out) {
    return read_file_string(path.c_str(), out, 0, false) == 0;
}

// Walks back one newline per line wanted and returns what follows the last one found. With
// "a\nb\nc\n" and count 2, pos goes 5, 3, 1 and the result is "b\nc\n". The text's own ending is
// kept, with or without a newline.
std::string tail_lines(const std::string& text, int count) {
    size_t pos = text.size();
    // A final newline ends the last line and starts no new one; without this step it would use up
    // one of the count.
    if (pos > 0 && text[pos - 1] == '\n') pos--;
    // The test for pos > 0 keeps pos - 1 from wrapping round to npos, which would make rfind
    // search from the end again.
    for (int i = 0; i < count && pos != std::string::npos && pos > 0; i++) {
        pos = text.rfind('\n', pos - 1);
    }
    // Fewer lines than asked for: the whole text is the tail.
    if (pos == std::string::npos) return text;
    return text.substr(pos == 0 ? 0 : pos + 1);
}

}  // namespace

std::string output_archive_name(const std::string& job_text) {
    // The last zipfilename of any zip_output element wins, as in the wrapper.
    std::string name;
    size_t at = 0;
    for (;;) {
        size_t open = job_text.find("<zip_output>", at);
        if (open == std::string::npos) break;
        size_t close = job_text.find("</zip_output>", open);
        // An element that is never closed runs to the end of the text; the next search then starts
        // at the end and stops the loop.
        if (close == std::string::npos) close = job_text.size();
        std::string section = job_text.substr(open, close - open);
        std::string value;
        size_t from = 0;
        for (;;) {
            size_t tag = section.find("<zipfilename>", from);
            if (tag == std::string::npos) break;
            if (line_string(section.c_str() + tag, "<zipfilename>", value)) name = value;
            from = tag + 1;
        }
        at = close;
    }
    return name;
}

// Returns an empty string when job.xml can't be read or names no archive, so slot_report can
// append the result untested.
std::string archive_report(const std::string& slot_dir) {
    std::string job_text;
    if (!read_whole(resolve_in_slot(slot_dir, "job.xml"), job_text)) return "";
    std::string name = output_archive_name(job_text);
    if (name.empty()) return "";
    std::string path = resolve_in_slot(slot_dir, name);
    if (!dravo_file_exists(path.c_str())) return "Output archive " + name + ": not made\n";
    std::vector<ZIP_LIST_ENTRY> entries;
    int rc = zip_list_entries(path.c_str(), entries);
    if (rc != 0) return "Output archive " + name + ": unreadable (" + std::to_string(rc) + ")\n";
    std::string out = "Output archive " + name + " (" + path + "), " +
                      std::to_string(entries.size()) + " entries:\n";
    for (const ZIP_LIST_ENTRY& e : entries) {
        out += "  " + e.name + " (" + std::to_string(e.size) + " bytes)\n";
    }
    return out;
}

// Takes the raw status from waitpid, not an exit code. The two flags and the text matter only for
// exit status 0, where the marker files tell apart the ways to stop.
std::string describe_exit(int wait_status, bool finish_marker, bool temporary_exit,
                          const std::string& temporary_exit_text) {
    char buf[512];
    // Must come first: WEXITSTATUS means something only for a process that exited normally.
    if (WIFSIGNALED(wait_status)) {
        snprintf(buf, sizeof buf, "killed by signal %d (%s): the client counts this as a crash",
                 WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
        return buf;
    }
    // For example 0x7f00, which client_step stores when waitpid fails, gives 127 here.
    int status = WEXITSTATUS(wait_status);
    switch (status) {
        case 0:
            // The finish marker wins when both files are present.
            if (finish_marker) return "exit status 0 with dravo_finish_called: the job finished";
            if (temporary_exit) {
                int delay = 0;
                char reason[256] = "";
                // "300\nno GPU\n" gives delay 300 and reason "no GPU". If nothing parses, the
                // delay stays 0 and the reason is left out. The width 255 leaves room for the
                // terminating null in reason.
                sscanf(temporary_exit_text.c_str(), "%d\n%255[^\n]", &delay, reason);
                snprintf(buf, sizeof buf,
                         "exit status 0 with dravo_temporary_exit: a temporary exit; the client "
                         "restarts the job in %d s%s%s",
                         delay, reason[0] ? ", reason: " : "", reason);
                return buf;
            }
            return "exit status 0 without dravo_finish_called: the job stopped on a quit, an abort "
                   "or the loss of the client; it has not finished";
        case 1:
            return "exit status 1: the job could not be set up (job file, archives, patterns or "
                   "executables; see stderr.txt)";
        case 127:
            // What the child of start_wrapper exits with when exec fails.
            return "exit status 127: the wrapper program could not be started in the slot";
        // The texts of these three cases spell out the numbers, so they must change along with the
        // constants.
        case EXIT_STATUS_CRASH:
            return "exit status 193: the wrapper crashed (see the stack trace in stderr.txt)";
        case EXIT_STATUS_ABORT:
            return "exit status 194: the application ended itself on an abort request";
        case EXIT_STATUS_TASK_FAILED:
            return "exit status 195: a task failed (see stderr.txt)";
        default:
            snprintf(buf, sizeof buf, "exit status %d: the job ended with an error", status);
            return buf;
    }
}

// Meant to run after the wrapper has ended, since the marker files, archive and log are read as
// they stand at the call.
std::string slot_report(const std::string& slot_dir, int wait_status) {
    std::string marker = slot_dir + "/dravo_finish_called";
    std::string temp_exit_path = slot_dir + "/dravo_temporary_exit";
    std::string temp_exit_text;
    bool temporary = read_whole(temp_exit_path, temp_exit_text);
    bool finished = dravo_file_exists(marker.c_str());
    std::string out = "Result: " + describe_exit(wait_status, finished, temporary, temp_exit_text);
    out += "\n";
    out += std::string("dravo_finish_called: ") + (finished ? "present" : "absent") + "\n";

    out += archive_report(slot_dir);

    std::string log;
    if (read_whole(slot_dir + "/stderr.txt", log) && !log.empty()) {
        out += "Last lines of stderr.txt:\n" + tail_lines(log, 8);
        // tail_lines keeps a log's unfinished last line as it is, so the newline is added here to
        // put the slot directory on its own line.
        if (out.back() != '\n') out += "\n";
    }
    out += "Slot directory: " + slot_dir + "\n";
    return out;
}
