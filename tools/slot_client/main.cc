// slot_client: a stand-in for the volunteer-computing client. It prepares a
// fresh slot for a job directory, starts the wrapper there and plays the
// client until the wrapper ends, then tells what the client would read.
// "check" reads a job directory's job.xml as the wrapper would and says
// what would go wrong, before the job is shipped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/sys_utils.h"
#include "tools/slot_client/client_session.h"
#include "tools/slot_client/job_check.h"
#include "tools/slot_client/run_report.h"
#include "tools/slot_client/slot_setup.h"
#include "tools/slot_client/timeline_recorder.h"
#include "tools/slot_client/wrapper_process.h"

namespace {

const char* USAGE =
    "usage: slot_client check JOBDIR [--strict]\n"
    "  reads JOBDIR/job.xml as the wrapper will and reports each problem on one line;\n"
    "  exit status 1 with errors (--strict: with warnings too), else 0\n"
    "usage: slot_client run JOBDIR [options] [-- wrapper arguments]\n"
    "       slot_client run --slot DIR [options] [-- wrapper arguments]\n"
    "  --slot DIR              start the wrapper again in the slot DIR of an earlier run,\n"
    "                          as the client does after a reboot (the slot keeps its files)\n"
    "  --root DIR              where projects/ and slots/ are made (default: a new\n"
    "                          directory under $TMPDIR or /tmp)\n"
    "  --wrapper COMMAND       the wrapper to start, with any arguments before the\n"
    "                          wrapper's own (\"qemu-aarch64-static wrapper_aarch64\");\n"
    "                          default: the built one, else the one next to slot_client\n"
    "  --files link-file|symlink|copy\n"
    "                          how the slot gives the job's files, each a way the client\n"
    "                          may use (default link-file)\n"
    "  --copy NAME             put NAME into the slot as a real file whatever --files says\n"
    "  --mmap                  share the mapped file dravo_mmap_file instead of a\n"
    "                          System V segment\n"
    "  --client-pid            give our pid in init_data.xml and send no heartbeats\n"
    "  --checkpoint-period S   checkpoint period in init_data.xml (default 60)\n"
    "  --suspend-at S, --resume-at S, --quit-at S, --abort-at S, --stop-heartbeat-at S\n"
    "                          scripted client actions, seconds after the start\n"
    "  --timeline FILE.svg     when the wrapper ends, draw fraction done, CPU time,\n"
    "                          control messages, checkpoints and tasks against time\n"
    "Keys on a terminal: s suspend, r resume, q quit, a abort.\n";

// Counts signals rather than flagging one, because the loop in main treats the first as a request
// to quit and any further one as an order to kill. It is volatile sig_atomic_t because a handler
// may change it between two reads.
volatile sig_atomic_t interrupted = 0;

// Does nothing but count, since printing or touching the request queue is not safe inside a
// handler; main acts on the count at its next round.
void on_interrupt(int) {
    interrupted = interrupted + 1;
}

// Seconds a job may take to honour the quit sent on an interrupt.
constexpr double QUIT_GRACE_SECONDS = 20;

struct ARGS {
    SLOT_SETUP_OPTIONS setup;
    SESSION_SCRIPT script;
    std::string slot;  // an earlier run's slot to start again in; empty: a new one
    std::string wrapper;
    std::string timeline;  // empty: none
    std::vector<std::string> wrapper_args;
    bool client_pid = false;
};

// Accepts a non-negative number that fills the whole text: "2.5" gives 2.5, while "5s" stops at
// the s and "-1" is negative, so both are refused. Empty text leaves end at text, and a number out
// of range sets errno. On false, out keeps its old value, so a default survives.
bool parse_seconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || v < 0) return false;
    out = v;
    return true;
}

bool parse_files(const std::string& word, SLOT_FILES& out) {
    const std::pair<const char*, SLOT_FILES> ways[] = {
        {"link-file", FILES_LINK_FILE}, {"symlink", FILES_SYMLINK}, {"copy", FILES_COPY}};
    for (const auto& w : ways) {
        if (word == w.first) {
            out = w.second;
            return true;
        }
    }
    return false;
}

bool parse_args(int argc, char** argv, ARGS& args) {
    if (argc < 3 || strcmp(argv[1], "run") != 0) return false;
    bool have_job_dir = false, slot_layout = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            for (i++; i < argc; i++) args.wrapper_args.push_back(argv[i]);
            break;
        }
        bool has_value = i + 1 < argc;
        double* when = nullptr;
        if (a == "--suspend-at") when = &args.script.suspend_at;
        if (a == "--resume-at") when = &args.script.resume_at;
        if (a == "--quit-at") when = &args.script.quit_at;
        if (a == "--abort-at") when = &args.script.abort_at;
        if (a == "--stop-heartbeat-at") when = &args.script.stop_heartbeat_at;
        if (when || a == "--checkpoint-period") {
            double* out = when ? when : &args.setup.checkpoint_period;
            if (!has_value || !parse_seconds(argv[++i], *out)) {
                fprintf(stderr, "slot_client: %s needs a number of seconds\n", a.c_str());
                return false;
            }
        } else if (a == "--files") {
            if (!has_value || !parse_files(argv[++i], args.setup.files)) {
                fprintf(stderr, "slot_client: --files takes link-file, symlink or copy\n");
                return false;
            }
            slot_layout = true;
        } else if (a == "--slot" && has_value) {
            args.slot = argv[++i];
        } else if (a == "--root" && has_value) {
            args.setup.root = argv[++i];
            slot_layout = true;
        } else if (a == "--wrapper" && has_value) {
            args.wrapper = argv[++i];
        } else if (a == "--timeline" && has_value) {
            args.timeline = argv[++i];
        } else if (a == "--copy" && has_value) {
            args.setup.copy_files.push_back(argv[++i]);
            slot_layout = true;
        } else if (a == "--mmap") {
            args.setup.use_mmap = true;
        } else if (a == "--client-pid") {
            args.client_pid = true;
        } else if (a[0] != '-' && !have_job_dir) {
            args.setup.job_dir = a;
            have_job_dir = true;
        } else {
            fprintf(stderr, "slot_client: unknown or incomplete option %s\n", a.c_str());
            return false;
        }
    }
    if (!args.slot.empty() && slot_layout) {
        // Only the region and init_data.xml are made again.
        fprintf(stderr,
                "slot_client: --root, --files and --copy do not apply to --slot: the slot keeps "
                "the files an earlier run gave it\n");
        return false;
    }
    if (args.slot.empty() == have_job_dir) return true;
    if (have_job_dir) {
        fprintf(stderr, "slot_client: run takes a job directory or --slot, not both\n");
    } else {
        fprintf(stderr, "slot_client: run needs a job directory (or --slot DIR)\n");
    }
    return false;
}

std::string default_wrapper(const char* argv0) {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir;
    if (n > 0) {
        self[n] = 0;
        dir = self;
    } else {
        // Without /proc the name we were called by has to do. If it holds no slash, the directory
        // becomes "." below.
        dir = argv0;
    }
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    // The wrapper of the same build, where it is still there; else the one
    // beside this program.
    if (access(BUILT_WRAPPER_EXE, X_OK) == 0) return BUILT_WRAPPER_EXE;
    // Returned without a test; main checks that it can be executed and reports the path if not.
    return dir + "/wrapper";
}

// $TMPDIR, or /tmp when it is unset or empty.
const char* temp_parent() {
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Makes the directory and returns its name, or "" on failure, which main reports together with
// strerror.
std::string default_root() {
    std::string tmpl = std::string(temp_parent()) + "/slot_client.XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// The terminal in single-key mode while the job runs; restored on every way out.
struct TERMINAL {
    // True only while the terminal mode is changed, which also means that saved holds the settings
    // to put back.
    bool raw = false;
    struct termios saved;
    void enter() {
        // With input from a pipe or a file, raw stays false and main reads no keys at all.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        struct termios t = saved;
        // Without ICANON a key arrives with no Enter, and without ECHO it does not land in the
        // progress line. ISIG is left as it was, so Ctrl-C can still raise the signal that main
        // counts.
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both VMIN and VTIME zero, read returns at once when no key waits. A blocking read
        // would hold up the main loop and with it the messages to the wrapper.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        raw = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    // Clearing raw makes a second call harmless: main calls this before the report and the
    // destructor calls it again.
    void leave() {
        if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        raw = false;
    }
    ~TERMINAL() { leave(); }
};

int terminal_width() {
    struct winsize ws;
    // A terminal may report zero columns when its size is not known; that counts as a failure and
    // gives 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Other keys give REQUEST_NONE, which main drops instead of queueing.
CONTROL_REQUEST key_request(char c) {
    switch (c) {
        case 's':
            return REQUEST_SUSPEND;
        case 'r':
            return REQUEST_RESUME;
        case 'q':
            return REQUEST_QUIT;
        case 'a':
            return REQUEST_ABORT;
        default:
            return REQUEST_NONE;
    }
}

// Takes one directory and --strict in either order. A second directory or another dash option
// gives the usage and status 2, apart from the 1 that stands for findings.
int check_main(int argc, char** argv) {
    const char* dir = nullptr;
    bool strict = false;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "--strict")) {
            strict = true;
        } else if (!dir && argv[i][0] != '-') {
            dir = argv[i];
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!dir) {
        fputs(USAGE, stderr);
        return 2;
    }
    JOB_CHECK check = check_job_dir(dir);
    fputs(check_report(check).c_str(), stdout);
    return check_exit_status(check, strict);
}

// What one run of the client holds from its set-up to its report. The
// terminal is left, and then the segment removed, on every way out.
struct CLIENT_RUN {
    ARGS args;
    SLOT slot;
    std::unique_ptr<TIMELINE_RECORDER> timeline;
    int pid = 0;
    bool tty = false;
    TERMINAL terminal;
    SESSION_STATE state;
    JOB_STATUS status;
    JOB_STATUS shown;
    std::string shown_state;
    double start = 0;
    double last_plain = -1e9;
    double interrupted_at = -1;
    int wait_status = 0;
    bool ended = false;
    long messages = 0, malformed = 0;
};

// The arguments, the wrapper's command and the root: 0, or the exit
// status 2 after a message.
int read_arguments(int argc, char** argv, CLIENT_RUN& run, std::vector<std::string>& wrapper) {
    ARGS& args = run.args;
    if (!parse_args(argc, argv, args)) {
        fputs(USAGE, stderr);
        return 2;
    }
    std::string error;
    if (!wrapper_command(args.wrapper.empty() ? default_wrapper(argv[0]) : args.wrapper, wrapper,
                         error)) {
        fprintf(stderr, "slot_client: %s (give one with --wrapper)\n", error.c_str());
        return 2;
    }
    if (args.slot.empty() && args.setup.root.empty()) {
        args.setup.root = default_root();
        if (args.setup.root.empty()) {
            fprintf(stderr, "slot_client: can't make a directory for the slot in %s: %s\n",
                    temp_parent(), strerror(errno));
            return 2;
        }
    }
    if (args.client_pid) args.setup.client_pid = static_cast<int>(getpid());
    return 0;
}

// A new slot, or the earlier run's made ready again, and a line that says
// which: 0, or 2 after a message.
int open_slot(CLIENT_RUN& run, const std::vector<std::string>& wrapper) {
    const ARGS& args = run.args;
    SLOT& slot = run.slot;
    std::string error;
    int rc = args.slot.empty() ? setup_slot(args.setup, slot, error)
                               : reopen_slot(args.slot, args.setup, slot, error);
    if (rc != 0) {
        fprintf(stderr, "slot_client: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& n : slot.not_given) printf("Not given to the slot: %s\n", n.c_str());
    char region[64] = "mapped file dravo_mmap_file";
    if (slot.shm_key != -1) {
        snprintf(region, sizeof region, "System V segment key 0x%x",
                 static_cast<unsigned>(slot.shm_key));
    }
    std::string command;
    for (const std::string& w : wrapper) command += (command.empty() ? "" : " ") + w;
    printf("Slot %s %s (%s); starting %s\n", slot.slot_dir.c_str(),
           args.slot.empty() ? "prepared" : "made ready again", region, command.c_str());
    fflush(stdout);
    return 0;
}

// The recorder --timeline asks for, titled with the job's directory.
void start_timeline(CLIENT_RUN& run) {
    const ARGS& args = run.args;
    const SLOT& slot = run.slot;
    TIMELINE_JOB job;
    std::string job_file = args.slot.empty() ? args.setup.job_dir + "/job.xml"
                                             : resolve_in_slot(slot.slot_dir, "job.xml");
    (void)read_timeline_job(job_file, job);
    // The directory's full name: "." or "../job" says nothing in a file
    // looked at later and elsewhere.
    std::string shown = args.slot.empty() ? args.setup.job_dir : slot.slot_dir;
    if (char* real = realpath(shown.c_str(), nullptr)) {
        shown = real;
        free(real);
    }
    run.timeline = std::make_unique<TIMELINE_RECORDER>(
        slot.slot_dir, job,
        args.slot.empty() ? "Timeline of " + shown : "Timeline of " + shown + ", started again");
}

// Everything up to the wrapper running in its slot, the terminal in
// single-key mode: 0, or the exit status 2 after a message.
int set_up(int argc, char** argv, CLIENT_RUN& run) {
    std::vector<std::string> wrapper;
    if (int status = read_arguments(argc, argv, run, wrapper)) return status;

    // From here on an interrupt must not end us before the segment is gone.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    if (int status = open_slot(run, wrapper)) return status;
    if (!run.args.timeline.empty()) start_timeline(run);
    if (start_wrapper(run.slot.slot_dir, wrapper, run.args.wrapper_args, run.pid) != 0) {
        fprintf(stderr, "slot_client: can't start the wrapper\n");
        return 2;
    }
    run.tty = isatty(STDOUT_FILENO);
    run.terminal.enter();
    run.state.heartbeats = !run.args.client_pid;
    run.start = wall_clock_time();
    return 0;
}

// An interrupt asks the job to quit.
void handle_interrupt(CLIENT_RUN& run, double now) {
    if (interrupted && run.interrupted_at < 0) {
        run.interrupted_at = now;
        if (!run.state.ending) {
            fprintf(stderr,
                    "\nslot_client: interrupted; asking the job to quit (again to kill it)\n");
            run.state.queued.insert(run.state.queued.begin(), REQUEST_QUIT);
        }
    }
    // A second interrupt, or a wrapper that ignores the quit for long,
    // ends the job the hard way: SIGKILL to the wrapper's group. Its
    // tasks are not in it (namespaces or sessions of their own); the
    // kernel or the watcher ends them once the wrapper is gone.
    if (run.interrupted_at >= 0 &&
        (interrupted > 1 || now - run.interrupted_at > QUIT_GRACE_SECONDS)) {
        kill(-run.pid, SIGKILL);
    }
}

void read_keys(CLIENT_RUN& run) {
    char c;
    while (run.terminal.raw && read(STDIN_FILENO, &c, 1) == 1) {
        CONTROL_REQUEST r = key_request(c);
        if (r != REQUEST_NONE) {
            run.state.queued.push_back(r);
        } else if (run.tty) {
            printf("\r\033[Kkeys: s suspend, r resume, q quit, a abort\n");
        }
    }
}

// What the client sends, and the status message the wrapper wrote.
void exchange(CLIENT_RUN& run, double now) {
    // On a terminal too, above the live line: a key pressed shows what
    // it sent, and when.
    const char* sent = exchange_messages(*run.slot.segment, now, run.state);
    if (sent) printf("%s%6.1fs sent %s\n", run.tty ? "\r\033[K" : "", now, sent);
    if (sent && run.timeline) run.timeline->sent(now, sent);
    char msg[MESSAGE_CHANNEL_SIZE];
    if (channel_receive(run.slot.segment->status_out, msg)) {
        run.messages++;
        if (!status_message_well_formed(msg)) {
            run.malformed++;
            if (!run.tty) printf("%6.1fs malformed status message: %s\n", now, msg);
        }
        if (parse_status_message(msg, run.status) && run.timeline) {
            run.timeline->status(now, run.status);
        }
    }
    if (run.timeline) run.timeline->poll(now);
}

// The live line on a terminal; elsewhere a line when something changed, or
// every ten seconds.
void show_progress(CLIENT_RUN& run, double now) {
    const SESSION_STATE& state = run.state;
    std::string what = state.ending ? "ending" : state.suspended ? "suspended" : "running";
    if (run.tty) {
        printf("\r%s\033[K", progress_line(run.status, now, state, terminal_width() - 1).c_str());
        fflush(stdout);
    } else if (run.status.seen && (now - run.last_plain >= 10 || what != run.shown_state ||
                                   run.status.fraction_done != run.shown.fraction_done)) {
        printf("%s\n", progress_line(run.status, now, state, 0).c_str());
        fflush(stdout);
        run.last_plain = now;
        run.shown = run.status;
        run.shown_state = what;
    }
}

// One step of the client loop, with its pause when the wrapper still runs.
void client_step(CLIENT_RUN& run) {
    double now = wall_clock_time() - run.start;
    handle_interrupt(run, now);
    apply_script(run.args.script, now, run.state);
    read_keys(run);
    exchange(run, now);
    show_progress(run, now);

    pid_t r = waitpid(run.pid, &run.wait_status, WNOHANG);
    if (r == run.pid) {
        run.ended = true;
    } else if (r < 0 && errno != EINTR) {
        fprintf(stderr, "slot_client: lost track of the wrapper: %s\n", strerror(errno));
        run.wait_status = 0x7f00;
        run.ended = true;
    } else {
        sleep_seconds(0.1);
    }
}

// What the client would read once the wrapper has ended, and the timeline;
// the wrapper's own exit status, or 128 and its signal.
int report(CLIENT_RUN& run) {
    double ended_at = wall_clock_time() - run.start;
    run.terminal.leave();
    if (run.tty) printf("\n");
    run.slot.release();
    printf("Status messages read: %ld, malformed: %ld\n", run.messages, run.malformed);
    printf("%s", slot_report(run.slot.slot_dir, run.wait_status).c_str());
    if (run.timeline) {
        run.timeline->finish(ended_at);
        std::string why;
        const std::string& file = run.args.timeline;
        if (write_timeline(file, run.timeline->timeline(), why)) {
            printf("Timeline: %s\n", file.c_str());
        } else {
            printf("Timeline: could not be written to %s: %s\n", file.c_str(), why.c_str());
        }
    }
    if (WIFSIGNALED(run.wait_status)) return 128 + WTERMSIG(run.wait_status);
    return WEXITSTATUS(run.wait_status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "check")) return check_main(argc, argv);
    CLIENT_RUN run;
    if (int status = set_up(argc, argv, run)) return status;
    while (!run.ended) client_step(run);
    return report(run);
}
