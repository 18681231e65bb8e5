// The client side of the protocol against the real wrapper, as figures:
//   1. over 50 trials, the time from writing "<suspend/>" into control_in
//      to the task's process being in state T (p50, p99, max);
//   2. the status messages of 60 s read by a client that drains status_out
//      every 0.5 s: how many, how many malformed, the longest gap.
// A benchmark, not a test: it prints what it measured and checks nothing.
//   client_bench [--wrapper PATH] [--trials N] [--seconds S] [--mmap]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "runtime/sys/sys_utils.h"
#include "tools/slot_client/client_session.h"
#include "tools/slot_client/slot_setup.h"
#include "tools/slot_client/wrapper_process.h"

namespace {

char process_state(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* paren = strrchr(buf, ')');
    return paren && paren[1] && paren[2] ? paren[2] : 0;
}

struct BENCH_JOB {
    std::string root;
    SLOT slot;
    SESSION_STATE state;
    int pid = -1;
    double started = 0;
    long messages = 0, malformed = 0;

    ~BENCH_JOB() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) {
            std::string cmd = "rm -rf '" + root + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
        }
    }
    bool start(const std::string& wrapper, bool mmap) {
        char tmpl[] = "/tmp/client_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root = tmpl;
        std::string job = root + "/job";
        if (mkdir(job.c_str(), 0755) != 0 ||
            copy_file(SLOT_TASK_EXE, (job + "/slot_task").c_str()) != 0) {
            return false;
        }
        FILE* f = fopen((job + "/job.xml").c_str(), "w");
        if (!f) return false;
        fputs(
            "<job_desc><task><application>slot_task</application>"
            "<command_line>work pids.txt 3600</command_line></task></job_desc>\n",
            f);
        fclose(f);
        SLOT_SETUP_OPTIONS options;
        options.job_dir = job;
        options.root = root;
        options.use_mmap = mmap;
        std::string error;
        if (setup_slot(options, slot, error) != 0) {
            fprintf(stderr, "client_bench: %s\n", error.c_str());
            return false;
        }
        if (start_wrapper(slot.slot_dir, wrapper, {}, pid) != 0) return false;
        started = wall_clock_time();
        return true;
    }
    // One round of the client: heartbeats and queued control; status_out is
    // drained only when drain is set.
    void play(bool drain) {
        exchange_messages(*slot.segment, wall_clock_time() - started, state);
        char text[MESSAGE_CHANNEL_SIZE];
        if (drain && channel_receive(slot.segment->status_out, text)) {
            messages++;
            if (!status_message_well_formed(text)) malformed++;
        }
    }
    int task_pid() {
        for (int i = 0; i < 500; i++) {
            play(true);
            FILE* f = fopen((slot.slot_dir + "/pids.txt").c_str(), "r");
            int p = 0;
            if (f) {
                if (fscanf(f, "%d", &p) != 1) p = 0;
                fclose(f);
            }
            if (p > 0) return p;
            sleep_seconds(0.02);
        }
        return 0;
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Waits up to seconds for the task's state to be (or not be) T; the time
// it took from since, or -1.
double wait_state(BENCH_JOB& job, int task, bool stopped, double since, double seconds) {
    while (wall_clock_time() - since < seconds) {
        job.play(true);
        if ((process_state(task) == 'T') == stopped) return wall_clock_time() - since;
        usleep(1000);
    }
    return -1;
}

int suspend_latency(const std::string& wrapper, bool mmap, int trials) {
    BENCH_JOB job;
    if (!job.start(wrapper, mmap)) return 1;
    int task = job.task_pid();
    if (task <= 0) {
        fprintf(stderr, "client_bench: the task did not start\n");
        return 1;
    }
    std::vector<double> latencies;
    for (int i = 0; i < trials; i++) {
        // A varying pause, so that the sends fall at all phases of a poll.
        double pause = 0.2 + 0.8 * random_fraction();
        for (double end = wall_clock_time() + pause; wall_clock_time() < end;) {
            job.play(true);
            sleep_seconds(0.01);
        }
        // Written directly, so the clock starts at the write itself.
        while (!channel_send(job.slot.segment->control_in, "<suspend/>")) usleep(1000);
        double sent = wall_clock_time();
        double t = wait_state(job, task, true, sent, 5);
        if (t < 0) {
            fprintf(stderr, "client_bench: trial %d: the task never stopped\n", i);
            return 1;
        }
        latencies.push_back(t);
        while (!channel_send(job.slot.segment->control_in, "<resume/>")) usleep(1000);
        if (wait_state(job, task, false, wall_clock_time(), 5) < 0) {
            fprintf(stderr, "client_bench: trial %d: the task never continued\n", i);
            return 1;
        }
    }
    printf("suspend to state T over %d trials (%s): p50 %.3f s  p99 %.3f s  max %.3f s\n", trials,
           mmap ? "mapped file" : "System V segment", percentile(latencies, 0.5),
           percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()));
    return 0;
}

int status_rate(const std::string& wrapper, bool mmap, double seconds) {
    BENCH_JOB job;
    if (!job.start(wrapper, mmap)) return 1;
    if (job.task_pid() <= 0) return 1;
    job.messages = job.malformed = 0;
    double start = wall_clock_time(), last = start, longest_gap = 0;
    while (wall_clock_time() - start < seconds) {
        long before = job.messages;
        job.play(true);
        double now = wall_clock_time();
        if (job.messages != before) {
            longest_gap = std::max(longest_gap, now - last);
            last = now;
        }
        // Heartbeats at their own pace; status_out read every 0.5 s.
        for (int i = 0; i < 5; i++) {
            sleep_seconds(0.1);
            job.play(false);
        }
    }
    double took = wall_clock_time() - start;
    printf(
        "status messages in %.1f s draining every 0.5 s (%s): %ld (%.3f per second), "
        "malformed %ld, longest gap %.2f s\n",
        took, mmap ? "mapped file" : "System V segment", job.messages,
        static_cast<double>(job.messages) / took, job.malformed, longest_gap);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string wrapper = WRAPPER_EXE;
    int trials = 50;
    double seconds = 60;
    bool mmap = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--wrapper" && i + 1 < argc) {
            wrapper = argv[++i];
        } else if (a == "--trials" && i + 1 < argc) {
            trials = atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--mmap") {
            mmap = true;
        } else {
            fprintf(stderr,
                    "usage: client_bench [--wrapper PATH] [--trials N] [--seconds S] [--mmap]\n");
            return 2;
        }
    }
    if (trials < 1 || !(seconds > 0)) {
        fprintf(stderr,
                "client_bench: --trials needs a whole number above 0 and --seconds a "
                "number of seconds above 0\n");
        return 2;
    }
    printf("wrapper: %s\n", wrapper.c_str());
    fflush(stdout);
    int rc = suspend_latency(wrapper, mmap, trials);
    fflush(stdout);
    if (rc == 0) rc = status_rate(wrapper, mmap, seconds);
    return rc;
}
