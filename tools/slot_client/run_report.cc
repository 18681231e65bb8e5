#include "tools/slot_client/run_report.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/directory.h"
#include "fs/file_ops.h"

namespace {

bool read_whole(const std::string& path, std::string& out) {
    FILE* f = dravo_fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

std::string tail_lines(const std::string& text, int count) {
    size_t pos = text.size();
    if (pos > 0 && text[pos - 1] == '\n') pos--;
    for (int i = 0; i < count && pos != std::string::npos && pos > 0; i++) {
        pos = text.rfind('\n', pos - 1);
    }
    if (pos == std::string::npos) return text;
    return text.substr(pos == 0 ? 0 : pos + 1);
}

}  // namespace

std::string describe_exit(int wait_status, bool finish_marker, bool temporary_exit,
                          const std::string& temporary_exit_text) {
    char buf[512];
    if (WIFSIGNALED(wait_status)) {
        snprintf(buf, sizeof buf, "killed by signal %d (%s): the client counts this as a crash",
                 WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
        return buf;
    }
    int status = WEXITSTATUS(wait_status);
    switch (status) {
        case 0:
            if (finish_marker) return "exit status 0 with dravo_finish_called: the job finished";
            if (temporary_exit) {
                int delay = 0;
                char reason[256] = "";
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
        case 193:
            return "exit status 193: the wrapper crashed (see the stack trace in stderr.txt)";
        case 194:
            return "exit status 194: the application ended itself on an abort request";
        case 195:
            return "exit status 195: a task failed (see stderr.txt)";
        default:
            snprintf(buf, sizeof buf, "exit status %d: the job ended with an error", status);
            return buf;
    }
}

std::string slot_report(const std::string& slot_dir, int wait_status) {
    std::string marker = slot_dir + "/dravo_finish_called";
    std::string temp_exit_path = slot_dir + "/dravo_temporary_exit";
    std::string temp_exit_text;
    bool temporary = read_whole(temp_exit_path, temp_exit_text);
    bool finished = dravo_file_exists(marker.c_str());
    std::string out = "Result: " + describe_exit(wait_status, finished, temporary, temp_exit_text);
    out += "\n";
    out += std::string("dravo_finish_called: ") + (finished ? "present" : "absent") + "\n";

    std::vector<std::string> archives;
    DIRECTORY_SCAN scan(slot_dir.c_str());
    std::string name;
    while (scan.next(name)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0)
            archives.push_back(name);
    }
    for (const std::string& a : archives) out += "Archive in the slot: " + a + "\n";

    std::string log;
    if (read_whole(slot_dir + "/stderr.txt", log) && !log.empty()) {
        out += "Last lines of stderr.txt:\n" + tail_lines(log, 8);
        if (out.back() != '\n') out += "\n";
    }
    out += "Slot directory: " + slot_dir + "\n";
    return out;
}
