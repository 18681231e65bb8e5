// The job driver's task loop and its progress arithmetic, apart from the
// processes, files, clock and runtime they act on: DRIVER_OPS carries those,
// so that a test can run the loop against a scripted job without sleeping.
#pragma once

#include <cstdint>

#include "wrapper/job.h"
#include "wrapper/task.h"

// The value of "--nthreads" (converted as atoi would), 1 without the option.
// A missing value or one outside the range of an int leaves 1.
int32_t scan_nthreads(int argc, char** argv);

// Share of the job done before a task: completed / total; 0 when the task
// weights sum to 0.
double start_fraction(double completed_weight, double total_weight);

// Fraction done while a task of the given weight runs and reports f; 0 when
// the weights sum to 0. Always in [0, 1].
double running_fraction(double start, double weight, double f, double total_weight);

// Fraction done when the task has ended: start plus its whole weight. When
// the weights sum to 0 it is 1 for the last task and 0 before it.
double ended_fraction(double start, double weight, double total_weight, bool last_task);

// What the loop does to the world.
class DRIVER_OPS {
  public:
    virtual ~DRIVER_OPS() = default;
    [[nodiscard]] virtual int run(TASK& t, int argc, char** argv) = 0;
    virtual bool poll(TASK& t, int& status) = 0;
    // Once for each task that poll found ended, with the status poll gave.
    virtual void task_ended(TASK& t, int status) = 0;
    virtual void handle_control(TASK& t) = 0;  // may end the process
    // Between tasks: ends the process when the client asked the job to end.
    virtual void check_exit_request() = 0;
    virtual double read_fraction_done(TASK& t) = 0;
    virtual double cpu_time(TASK& t) = 0;
    virtual bool checkpoint_file_changed(TASK& t) = 0;
    virtual void report_progress(double cpu, double checkpoint_cpu, double fraction) = 0;
    virtual void write_checkpoint(int ntasks_completed, double cpu) = 0;
    // The poll's second: true when t's process ended before it was over.
    virtual bool pause(TASK& t, double seconds) = 0;
};

// How the task loop ended.
struct LOOP_OUTCOME {
    enum KIND { ALL_DONE, RUN_FAILED, TASK_FAILED };
    KIND kind = ALL_DONE;
    int code = 0;   // RUN_FAILED: the result of TASK::run; TASK_FAILED: the wait status
    int task = -1;  // index of the task concerned
};

// Runs the ordinary tasks from the first not yet completed, one after
// another, polling each once per (ops') second; completed tasks are skipped
// and their weights counted as done. Before each start the client's requests
// are looked at once more, so that a quit that came as a task ended does not
// let the next one start. Returns at the first failure.
LOOP_OUTCOME run_task_loop(JOB& job, DRIVER_OPS& ops, int argc, char** argv, int ntasks_completed,
                           double checkpoint_cpu_time);

// The real operations: task processes, the runtime and the clock.
class SYSTEM_DRIVER_OPS : public DRIVER_OPS {
  public:
    explicit SYSTEM_DRIVER_OPS(JOB& j) : job(j) {}
    int run(TASK& t, int argc, char** argv) override;
    bool poll(TASK& t, int& status) override;
    // A failed task's status, then the task's summary line.
    void task_ended(TASK& t, int status) override;
    void handle_control(TASK& t) override;
    void check_exit_request() override;
    double read_fraction_done(TASK& t) override;
    double cpu_time(TASK& t) override;
    bool checkpoint_file_changed(TASK& t) override;
    void report_progress(double cpu, double checkpoint_cpu, double fraction) override;
    void write_checkpoint(int ntasks_completed, double cpu) override;
    bool pause(TASK& t, double seconds) override;

    // The last report, when the client had not yet read the one before it:
    // sent as soon as the channel is free, for up to seconds. The job's
    // last figures must reach the client; a task's end is seen at once, often
    // within a second of the report before.
    void deliver_last_report(double seconds);

  private:
    JOB& job;
    bool report_pending = false;
    double pending[3] = {};
};
