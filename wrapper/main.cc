// The wrapper: runs the job described in job.xml in the slot directory it
// is started in. main reads as the job's lifecycle: signals, arguments, job
// file, the slot lock, what an earlier wrapper left, input archives,
// runtime, checkpoint, daemons, tasks, output archive, end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/runtime.h"
#include "wrapper/checkpoint.h"
#include "wrapper/driver.h"
#include "wrapper/job.h"
#include "wrapper/job_archives.h"
#include "wrapper/startup_log.h"
#include "wrapper/task.h"
#include "xml/base/exit_status.h"

namespace {

// Held for the life of the process; large (the init data), so not on the
// stack.
JOB job;

const char* const VERSION_LINE = "wrapper version " DRAVO_VERSION " (" DRAVO_PLATFORM ")\n";

const char* const HELP_TEXT =
    "usage: wrapper [--nthreads N] [arguments for the tasks]\n"
    "       wrapper --help | --version\n"
    "\n"
    "The job wrapper of a volunteer-computing platform. The client starts it in a\n"
    "slot directory that holds job.xml; it runs the tasks job.xml describes, one\n"
    "after another, with daemons beside them, reports their CPU time and progress\n"
    "to the client, keeps a checkpoint so that a restart skips the tasks already\n"
    "done, and packs their outputs. To try a job by hand, run it under slot_client\n"
    "(README.md).\n"
    "\n"
    "  --nthreads N   the value of $NTHREADS in job.xml (1 without it); every\n"
    "                 argument is handed on to tasks with <append_cmdline_args/>\n"
    "\n"
    "job.xml and what the wrapper does with each element: docs/job-xml.md\n"
    "\n"
    "Environment:\n"
    "  DRAVO_NO_NAMESPACES=1: run tasks without namespaces\n"
    "  DRAVO_NO_LANDLOCK=1: take the kernel as one without Landlock (<confine>)\n";

}  // namespace

int main(int argc, char** argv) {
    // Asked by a person: a client never passes either alone. Answered
    // before anything touches the directory.
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "--version"))) {
        fputs(strcmp(argv[1], "--help") ? VERSION_LINE : HELP_TEXT, stdout);
        return 0;
    }
    // SIGTERM, SIGINT and SIGHUP end whatever of the job runs, then the
    // wrapper.
    install_stop_signals();
    job.nthreads = scan_nthreads(argc, argv);
    // Until the runtime takes standard error over, a failure's messages
    // reach only the terminal unless they are kept for stderr.txt too.
    begin_startup_log();

    preload_init_data(job);
    int r = parse_job_file(job);
    if (!r) r = check_task_limits(job, argc, argv);
    if (r) {
        log_line("can't parse job file: %d\n", r);
        dravo_finish(r);
    }
    // A job that must not run unconfined ends before it touches the slot.
    if (check_confinement(job, landlock_abi())) dravo_finish(1);

    // One wrapper per slot: a second one touches nothing until it holds the
    // lock. What an earlier one left is no longer anyone's, and must not
    // run beside a new copy of itself, nor write while the inputs are
    // extracted.
    dravo_lock_slot();
    job.processes.end_earlier();

    unzip_inputs(job);

    // What the slot holds before the job, taken before the runtime adds its
    // own files; whether the job is new is decided once the lock is held.
    std::vector<std::string> initial_names;
    bool have_initial_names = false;
    if (!job.zip_filename.empty() && !dravo_file_exists(CHECKPOINT_FILE)) {
        initial_file_names(initial_names);
        have_initial_names = true;
    }

    end_startup_log();

    // The wrapper keeps direct control off: it decides itself what a
    // suspend, quit or abort does to its tasks and daemons, and ends only
    // after they have been dealt with. No status messages from the runtime
    // either, since the wrapper reports the job's own CPU time and progress.
    RUNTIME_OPTIONS options = {};
    options.primary_program = 1;
    options.watch_heartbeat = 1;
    options.accept_control = 1;
    (void)dravo_init_runtime(options);
    log_line("wrapper: starting\n");
    log_line("wrapper version " DRAVO_VERSION " (" DRAVO_PLATFORM ")\n");
    dravo_copy_init_data(job.init_data);
    job.processes.set_project_dir(job.init_data.project_dir);

    // Only under the slot lock: a wrapper that held it before us may have
    // run the job further, or to its end.
    int ntasks_completed;
    double checkpoint_cpu_time;
    r = read_checkpoint(ntasks_completed, checkpoint_cpu_time);
    // What a first start writes, "0 0.000000", is no restart; a count the
    // job cannot hold is reported below instead.
    if ((ntasks_completed > 0 || checkpoint_cpu_time > 0) &&
        ntasks_completed <= static_cast<long long>(job.tasks.size())) {
        log_line("%s%d of %d tasks done, %.2f s of CPU carried over\n", LOG_RESTART,
                 ntasks_completed > 0 ? ntasks_completed : 0, static_cast<int>(job.tasks.size()),
                 checkpoint_cpu_time);
    }
    if (r && !job.zip_filename.empty()) {
        if (!have_initial_names) initial_file_names(initial_names);
        // The list first: the checkpoint marks the job as started, and a
        // restart that finds it keeps the list it finds.
        write_initial_file_list(initial_names);
        if (int w = write_checkpoint(0, 0.0)) {
            log_line("can't write %s: %d\n", CHECKPOINT_FILE, w);
        }
    }

    if (static_cast<long long>(job.tasks.size()) < ntasks_completed) {
        log_line("Checkpoint file: ntasks_completed too large: %d > %d\n", ntasks_completed,
                 static_cast<int>(job.tasks.size()));
        dravo_finish(1);
    }

    r = start_daemons(job, argc, argv);
    if (r) {
        log_line("start_daemons(): %d\n", r);
        kill_daemons(job);
        dravo_finish(r);
    }

    SYSTEM_DRIVER_OPS ops(job);
    LOOP_OUTCOME outcome =
        run_task_loop(job, ops, argc, argv, ntasks_completed, checkpoint_cpu_time);
    switch (outcome.kind) {
        case LOOP_OUTCOME::RUN_FAILED:
            // The daemons must not outlive a job that cannot go on.
            kill_daemons(job);
            dravo_finish(outcome.code);
        case LOOP_OUTCOME::TASK_FAILED:
            // Its status and summary are in the log already.
            kill_daemons(job);
            dravo_finish(EXIT_STATUS_TASK_FAILED);
        case LOOP_OUTCOME::ALL_DONE:
            break;
    }
    ops.deliver_last_report(2.0);

    kill_daemons(job);
    zip_outputs(job);
    dravo_finish(0);
}
