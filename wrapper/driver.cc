// The job driver's task loop and progress arithmetic, and its operations
// on the real job.
#include "wrapper/driver.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log_prefix.h"
#include "runtime/log_texts.h"
#include "runtime/status_messages.h"
#include "runtime/sys/sys_utils.h"
#include "wrapper/checkpoint.h"
#include "wrapper/task_failure.h"
#include "wrapper/task_summary.h"

// Runs a job's ordinary tasks one at a time and turns their weights, CPU times and fractions into
// progress reports and checkpoints. run_task_loop fixes the order of steps and reaches the outside
// world through DRIVER_OPS; SYSTEM_DRIVER_OPS forwards those calls to the task, the job's
// processes and the runtime. The CPU total passes from task to task as checkpoint_cpu_time, which
// becomes the next task's base. report_progress keeps its latest figures so that
// deliver_last_report can send them again if the channel was full.
int32_t scan_nthreads(int argc, char** argv) {
    int32_t n = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--nthreads")) continue;
        if (i + 1 >= argc) break;
        // atoi's reading, without its undefined result for big numbers.
        errno = 0;
        // The value is consumed here, so it is not itself tested as an option, and a later
        // --nthreads replaces an earlier one. Text without digits gives 0.
        long v = strtol(argv[++i], nullptr, 10);
        // ERANGE catches what a long can't hold; the comparisons catch values such as 99999999999
        // that fit a 64-bit long but not an int. Either way n keeps its earlier value.
        if (errno != ERANGE && v >= INT_MIN && v <= INT_MAX) n = static_cast<int32_t>(v);
    }
    return n;
}

namespace {

double clamp01(double x) {
    // Written as a negation so that NaN, for which x > 0 is false, also becomes 0.
    if (!(x > 0)) return 0;
    return x > 1 ? 1 : x;
}

}  // namespace

double start_fraction(double completed_weight, double total_weight) {
    return total_weight > 0 ? clamp01(completed_weight / total_weight) : 0;
}

double running_fraction(double start, double weight, double f, double total_weight) {
    return total_weight > 0 ? clamp01(start + weight * f / total_weight) : 0;
}

double ended_fraction(double start, double weight, double total_weight, bool last_task) {
    if (total_weight > 0) return clamp01(start + weight / total_weight);
    return last_task ? 1 : 0;
}

LOOP_OUTCOME run_task_loop(JOB& job, DRIVER_OPS& ops, int argc, char** argv, int ntasks_completed,
                           double checkpoint_cpu_time) {
    double total_weight = 0;
    // Tasks completed before a restart count too, which keeps the fractions on the same scale
    // across runs.
    for (const TASK& t : job.tasks) total_weight += t.weight;
    double completed_weight = 0;
    int ntasks = static_cast<int>(job.tasks.size());
    for (int i = 0; i < ntasks; i++) {
        TASK& t = job.tasks[i];
        if (i < ntasks_completed) {
            completed_weight += t.weight;
            continue;
        }
        double start = start_fraction(completed_weight, total_weight);
        double task_cpu = 0;
        // Fixed for the task's whole run: checkpoint_cpu_time moves on at each checkpoint, and
        // adding task_cpu to that would count CPU twice.
        t.base_cpu_time = checkpoint_cpu_time;
        ops.check_exit_request();
        int r = ops.run(t, argc, argv);
        if (r) return {LOOP_OUTCOME::RUN_FAILED, r, i};
        int32_t poll_count = 0;
        int status = 0;
        while (!ops.poll(t, status)) {
            ops.handle_control(t);
            double f = ops.read_fraction_done(t);
            // Sampled at polls 0, 10, 20 and so on; the polls between report the last sample
            // again.
            if (poll_count % 10 == 0) task_cpu = ops.cpu_time(t);
            ops.report_progress(t.base_cpu_time + task_cpu, checkpoint_cpu_time,
                                running_fraction(start, t.weight, f, total_weight));
            if (ops.checkpoint_file_changed(t)) {
                task_cpu = ops.cpu_time(t);
                checkpoint_cpu_time = t.base_cpu_time + task_cpu;
                // Not yet completed: the count stays i.
                ops.write_checkpoint(i, checkpoint_cpu_time);
            }
            (void)ops.pause(t, 1.0);
            // A whole second is added even when pause returned early because the process ended;
            // the next poll finds that end.
            if (!t.suspended) t.elapsed_time += 1.0;
            poll_count++;
        }
        ops.task_ended(t, status);
        if (status != 0) return {LOOP_OUTCOME::TASK_FAILED, status, i};
        // The CPU time at exit replaces the samples, which may be several polls old.
        checkpoint_cpu_time = t.base_cpu_time + t.exit_cpu_time;
        ops.report_progress(t.base_cpu_time + t.exit_cpu_time, checkpoint_cpu_time,
                            ended_fraction(start, t.weight, total_weight, i == ntasks - 1));
        ops.write_checkpoint(i + 1, checkpoint_cpu_time);
        completed_weight += t.weight;
    }
    // The default outcome is ALL_DONE, also reached when the list is empty or every task was
    // already completed.
    return {};
}

int SYSTEM_DRIVER_OPS::run(TASK& t, int argc, char** argv) {
    return t.run(argc, argv, job.init_data.project_dir, job.processes);
}

bool SYSTEM_DRIVER_OPS::poll(TASK& t, int& status) {
    report_daemon_failures(job);
    return t.poll(status, job.processes);
}

void SYSTEM_DRIVER_OPS::task_ended(TASK& t, int status) {
    log_child_failure(t);
    if (status != 0) log_line("%s0x%x\n", LOG_EXIT_STATUS, static_cast<unsigned>(status));
    log_task_summary(t);
}

void SYSTEM_DRIVER_OPS::handle_control(TASK& t) {
    t.handle_control(job.processes);
}

void SYSTEM_DRIVER_OPS::check_exit_request() {
    exit_if_requested(job.processes, nullptr);
}

double SYSTEM_DRIVER_OPS::read_fraction_done(TASK& t) {
    return t.read_fraction_done();
}

double SYSTEM_DRIVER_OPS::cpu_time(TASK& t) {
    return t.cpu_time(job.processes);
}

bool SYSTEM_DRIVER_OPS::checkpoint_file_changed(TASK& t) {
    return t.checkpoint_file_changed();
}

void SYSTEM_DRIVER_OPS::report_progress(double cpu, double checkpoint_cpu, double fraction) {
    // A full channel (the client has not read the last second's figures)
    // only drops this report; the next poll sends fresh ones.
    report_pending = dravo_report_progress(cpu, checkpoint_cpu, fraction) != 0;
    // Kept whether or not the send succeeded; report_pending alone decides if they are sent again.
    pending[0] = cpu;
    pending[1] = checkpoint_cpu;
    pending[2] = fraction;
}

void SYSTEM_DRIVER_OPS::write_checkpoint(int ntasks_completed, double cpu) {
    // The :: selects the free function; inside the class the plain name would find this member.
    int r = ::write_checkpoint(ntasks_completed, cpu);
    if (r) {
        // The previous checkpoint is still whole; a restart repeats more work.
        log_line("can't write %s: %d\n", CHECKPOINT_FILE, r);
    }
}

void SYSTEM_DRIVER_OPS::deliver_last_report(double seconds) {
    // A monotonic deadline is not moved by changes to the wall clock. Without a pending report the
    // loop is skipped, and past the deadline the report is given up.
    double end = monotonic_time() + seconds;
    while (report_pending && monotonic_time() < end) {
        // A quit or an abort meanwhile ends the job here, as at a poll.
        exit_if_requested(job.processes, nullptr);
        ::sleep_seconds(0.05);
        report_pending = dravo_report_progress(pending[0], pending[1], pending[2]) != 0;
    }
}

bool SYSTEM_DRIVER_OPS::pause(TASK& t, double seconds) {
    return job.processes.pause(seconds, t.unit);
}
