// The line the real wrapper writes for each task that has ended: its exit
// status, wall and CPU time and peak memory, with the reason when the
// wrapper ended it. Tasks take known amounts of memory and CPU, directly,
// through a shell script's child and across a tree of processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

struct SUMMARY {
    std::string name, status;
    double wall = 0, suspended = 0, cpu = 0, mb = 0;
    std::string not_run;  // the step that failed, for a task whose program never ran
    std::string ending;
    size_t offset = 0;  // where the line starts in stderr.txt
};

// Every summary line of the slot's stderr.txt, in order; the pattern is the
// whole line, prefix included, so that a line of another shape is missed.
std::vector<SUMMARY> summaries(const SLOT& s) {
    static const std::regex line_re(
        R"(\d\d:\d\d:\d\d \(\d+\): task (.+): exit status (\d+|signal \d+|unknown), )"
        R"(wall (\d+\.\d) s(, suspended (\d+\.\d) s)?, cpu (\d+\.\d\d) s, )"
        R"(peak memory (\d+\.\d) MB(, not run: ([^,]+))?(, ended by the wrapper [^,]+)?)"
        R"((, confined: (writes|all))?)");
    std::vector<SUMMARY> out;
    std::string log = s.read("stderr.txt");
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_match(line, m, line_re)) {
            SUMMARY x;
            x.name = m[1];
            x.status = m[2];
            x.wall = std::stod(m[3]);
            if (m[5].matched) x.suspended = std::stod(m[5]);
            x.cpu = std::stod(m[6]);
            x.mb = std::stod(m[7]);
            x.not_run = m[9];
            x.ending = m[10];
            x.offset = pos;
            out.push_back(x);
        }
        pos = end + 1;
    }
    return out;
}

// The CPU seconds wrapper_checkpoint.txt holds.
double checkpoint_cpu(const SLOT& s) {
    int count = 0;
    double cpu = -1;
    if (sscanf(s.read("wrapper_checkpoint.txt").c_str(), "%d %lf", &count, &cpu) != 2) return -1;
    return cpu;
}

size_t offset_of(const SLOT& s, const std::string& text) {
    return s.read("stderr.txt").find(text);
}

TEST(TaskSummary, PeakMemoryOfATaskOfAScriptsChildAndOfATree) {
    struct CASE {
        const char* name;
        std::string job;
        const char* task_name;
        double at_least_mb;  // what the task's processes hold at once
    };
    std::vector<CASE> cases = {
        {"the task itself", task("alloc 64"), "helper", 64},
        // Reaches the line only through the shell's wait for its child.
        {"a script's child", "<task><application>alloc.sh</application></task>\n", "alloc.sh", 64},
        // Three children of 32 MiB each at once: more than any one process
        // ever holds, so only the sample of the tree can show it.
        {"a tree",
         task("alloc_tree 3 32 tree.ckpt 4",
              "<checkpoint_filename>tree.ckpt</checkpoint_filename>"),
         "helper", 3 * 32},
        // Four of 41 MiB at once for two polls and more, and no checkpoint:
        // every poll samples the tree.
        {"parallel children", task("alloc_tree 4 41 - 2.5"), "helper", 4 * 41},
    };
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> wrappers;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        put_script(s, "alloc.sh", "\"$HELPER\" alloc 64\n");
        s.job(c.job);
        wrappers.push_back(s.start());
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        ASSERT_EQ(s.finish(wrappers[i]), 0) << c.name << s.log();
        std::vector<SUMMARY> lines = summaries(s);
        ASSERT_EQ(lines.size(), 1u) << c.name << s.log();
        const SUMMARY& l = lines[0];
        EXPECT_EQ(l.name, c.task_name) << c.name;
        EXPECT_EQ(l.status, "0") << c.name;
        EXPECT_EQ(l.ending, "") << c.name;
        EXPECT_GE(l.mb, c.at_least_mb) << c.name << s.log();
        // Program and libraries (more under a sanitizer) on top, but not a
        // unit off.
        EXPECT_LE(l.mb, 2 * c.at_least_mb + 64) << c.name << s.log();
        EXPECT_LE(l.cpu, l.wall + 0.05) << c.name;
        EXPECT_LT(l.wall, 60) << c.name;
    }
}

TEST(TaskSummary, CpuAndWallOfATaskThatWorksThenOfOneThatFails) {
    SLOT s;
    s.job(task("spin 1.5") + task("exit 3"));
    double t0 = monotonic_seconds();
    ASSERT_EQ(s.run(), 195) << s.log();
    double took = monotonic_seconds() - t0;
    std::vector<SUMMARY> lines = summaries(s);
    ASSERT_EQ(lines.size(), 2u) << s.log();

    const SUMMARY& spun = lines[0];
    EXPECT_EQ(spun.status, "0");
    // The task's own use, user time as the wrapper counts it: no more than
    // the 1.5 s it spun (and the start of the program), not much less.
    EXPECT_GE(spun.cpu, 1.0) << s.log();
    EXPECT_LE(spun.cpu, 1.7) << s.log();
    // The same figure the job's checkpoint got.
    EXPECT_NEAR(spun.cpu, checkpoint_cpu(s), 0.006) << s.log();
    EXPECT_GE(spun.wall, spun.cpu - 0.05);
    EXPECT_LE(spun.wall, took);

    const SUMMARY& failed = lines[1];
    EXPECT_EQ(failed.status, "3");
    EXPECT_EQ(failed.ending, "");
    EXPECT_LE(failed.cpu, 0.5);
    // After the lines the log already had for it.
    size_t status_line = offset_of(s, " app exit status: 0x300\n");
    ASSERT_NE(status_line, std::string::npos) << s.log();
    EXPECT_LT(status_line, failed.offset) << s.log();
}

// What the processes reported of their own CPU use, summed.
double reported_cpu(const SLOT& s, const std::string& file) {
    double sum = 0;
    std::istringstream in(s.read(file));
    double x;
    while (in >> x) sum += x;
    return sum;
}

TEST(TaskSummary, CpuIsTheUserAndSystemTimeOfEverythingTheTaskRan) {
    struct CASE {
        const char* name;
        std::string job;
    } cases[] = {
        {"mostly in the kernel", task("syscalls 1.0 used.txt")},
        {"a pool of workers", task("pool 4 0.4 used.txt")},
        {"a worker out of its session and tree", task("daemonized_work 1.0 used.txt")},
    };
    auto runs = start_every_way(cases, [](SLOT& s, const CASE& c) { s.job(c.job); });
    for (auto& r : runs) {
        SLOT& s = *r.slot;
        std::string what = r.name();
        ASSERT_EQ(s.finish(r.wrapper), 0) << what << s.log();
        std::vector<SUMMARY> lines = summaries(s);
        ASSERT_EQ(lines.size(), 1u) << what << s.log();
        double truth = reported_cpu(s, "used.txt");
        ASSERT_GT(truth, 0.3) << what;
        // All of it (and a little the program spent before it measured).
        EXPECT_GE(lines[0].cpu, truth - 0.02) << what << s.log();
        EXPECT_LE(lines[0].cpu, truth + 0.3) << what << s.log();
        // The same figure the job's checkpoint got.
        EXPECT_NEAR(lines[0].cpu, checkpoint_cpu(s), 0.006) << what << s.log();
    }
}

TEST(TaskSummary, WallRunsFromTheTasksStartToItsEndAndNamesItsSuspension) {
    SLOT s;
    SLOT_CLIENT client(s, getpid());
    s.job(task("sleep 1.3") + task("wait_for go.txt waited.txt waited"));
    int wrapper = s.start();
    ASSERT_TRUE(wait_until(20, [&] { return s.exists("waited.txt"); })) << s.log();
    // Each reaches the task at the wrapper's next poll.
    ASSERT_TRUE(client.control("<suspend/>"));
    sleep_seconds(2.0);
    ASSERT_TRUE(client.control("<resume/>"));
    sleep_seconds(0.5);
    s.put("go.txt", "");
    ASSERT_EQ(s.finish(wrapper), 0) << s.log();
    std::vector<SUMMARY> lines = summaries(s);
    ASSERT_EQ(lines.size(), 2u) << s.log();
    // To its own end, not to the poll that saw it (that would be 2 s); the
    // margin is for a loaded machine starting a sanitized helper.
    EXPECT_GE(lines[0].wall, 1.3) << s.log();
    EXPECT_LE(lines[0].wall, 1.9) << s.log();
    EXPECT_EQ(lines[0].suspended, 0) << s.log();
    // Two seconds stopped, counted in the wall and named apart.
    EXPECT_NEAR(lines[1].suspended, 2.0, 1.0) << s.log();
    EXPECT_GE(lines[1].wall, lines[1].suspended + 0.5) << s.log();
}

TEST(TaskSummary, ShortTasksEachEndAtOnce) {
    SLOT s;
    std::string job;
    for (int i = 0; i < 10; i++) job += task("exit 0");
    s.job(job);
    double t0 = monotonic_seconds();
    ASSERT_EQ(s.run(), 0) << s.log();
    // Ten tasks one after another, then the 2 s of the finish: a second a
    // task if each end waited for the next poll.
    EXPECT_LT(monotonic_seconds() - t0, 6) << s.log();
    std::vector<SUMMARY> lines = summaries(s);
    ASSERT_EQ(lines.size(), 10u) << s.log();
    for (const SUMMARY& l : lines) EXPECT_LT(l.wall, 0.5) << s.log();
}

// A daemon that works and ends while a task runs is collected then; its
// CPU is not the task's, in the line nor in the checkpoint.
TEST(TaskSummary, ADaemonThatEndsDuringATaskIsNotCountedAsTheTasks) {
    SLOT s;
    s.job(task("spin 1.2", "<daemon/>") + task("sleep 4"));
    ASSERT_EQ(s.run(), 0) << s.log();
    std::vector<SUMMARY> lines = summaries(s);
    ASSERT_EQ(lines.size(), 1u) << s.log();
    EXPECT_LE(lines[0].cpu, 0.5) << s.log();
    EXPECT_LE(checkpoint_cpu(s), 0.5) << s.log();
}

TEST(TaskSummary, ATaskTheWrapperEndsSaysWhy) {
    enum WAY { TIME_LIMIT, QUIT, ABORT };
    struct CASE {
        WAY way;
        std::string job;
        const char* status;
        const char* ending;
        double cpu_at_least;
    } cases[] = {
        {TIME_LIMIT, task("spin 120", "<time_limit>2</time_limit>"), "signal 15",
         ", ended by the wrapper at its time limit", 0.01},
        // A task that saves and exits 0 on SIGTERM: its own status shows.
        {QUIT, task("daemon daemon_pid.txt", "<daemon/>") + task("save_on_term saved.txt pids.txt"),
         "0", ", ended by the wrapper on the client's quit request", 0},
        // Spun a second before it checkpointed; that CPU is counted.
        {ABORT, task("once ckpt 1"), "signal 15",
         ", ended by the wrapper on the client's abort request", 0.9},
    };
    struct RUN {
        SLOT slot;
        std::unique_ptr<SLOT_CLIENT> client;
        int wrapper = -1;
        double started = 0;
    };
    std::vector<std::unique_ptr<RUN>> runs;
    for (const CASE& c : cases) {
        runs.push_back(std::make_unique<RUN>());
        RUN& r = *runs.back();
        r.client = std::make_unique<SLOT_CLIENT>(r.slot, getpid());
        r.slot.job(c.job);
        r.started = monotonic_seconds();
        r.wrapper = r.slot.start();
    }
    for (size_t i = 0; i < runs.size(); i++) {
        RUN& r = *runs[i];
        if (cases[i].way == QUIT) {
            ASSERT_TRUE(wait_until(30, [&] { return r.slot.exists("pids.txt"); })) << r.slot.log();
            ASSERT_TRUE(r.client->control("<quit/>"));
        } else if (cases[i].way == ABORT) {
            ASSERT_TRUE(wait_until(30, [&] { return r.slot.exists("ckpt"); })) << r.slot.log();
            ASSERT_TRUE(r.client->control("<abort/>"));
        }
    }
    for (size_t i = 0; i < runs.size(); i++) {
        const CASE& c = cases[i];
        RUN& r = *runs[i];
        ASSERT_EQ(r.slot.finish(r.wrapper, 60), 0) << i << r.slot.log();
        double took = monotonic_seconds() - r.started;
        std::vector<SUMMARY> lines = summaries(r.slot);
        // The daemon gets none.
        ASSERT_EQ(lines.size(), 1u) << i << r.slot.log();
        const SUMMARY& l = lines[0];
        EXPECT_EQ(l.status, c.status) << i << r.slot.log();
        EXPECT_EQ(l.ending, c.ending) << i;
        EXPECT_GE(l.cpu, c.cpu_at_least) << i << r.slot.log();
        EXPECT_LE(l.cpu, l.wall + 0.05) << i;
        EXPECT_LE(l.wall, took) << i;
        // The line follows the task's ending; on the client's request the
        // daemons were ended in the same ending, not after another grace.
        size_t ended = offset_of(r.slot, c.way == QUIT
                                             ? " wrapper: ended task helper and the daemons: "
                                             : " wrapper: ended task helper: ");
        ASSERT_NE(ended, std::string::npos) << i << r.slot.log();
        EXPECT_LT(ended, l.offset) << i;
        if (c.way == QUIT) {
            EXPECT_EQ(r.slot.read("saved.txt"), "saved\n");
        }
        if (c.way == TIME_LIMIT) {
            // Two seconds counted, then the next poll ends it.
            EXPECT_GE(l.wall, 2.0) << r.slot.log();
            EXPECT_NEAR(l.cpu, checkpoint_cpu(r.slot), 0.006) << r.slot.log();
        }
    }
}

// The child stops before the program: the child's own message where the
// task's stderr goes, then in stderr.txt a line naming the path and the
// reason, the exit status and the task's line saying it never ran. A
// daemon that never ran gets its line at the next poll, and the job goes on.
TEST(TaskSummary, ATaskThatNeverRanSaysWhatFailedAndWhy) {
    // An executable for a machine this one does not run.
    const std::string machine = machine_name();
    const bool arm = machine.rfind("aarch64", 0) == 0 || machine.rfind("arm", 0) == 0;
    const std::string foreign = arm ? "x86_64" : "aarch64";
    struct CASE {
        const char* name;
        std::string job;
        const char* childs;       // the child's own message, where it goes
        const char* childs_file;  // stderr.txt, or the task's stderr file
        std::string ours;         // our line, after the log prefix; "SLOT" for the slot
        const char* not_run;
        int status;
    } cases[] = {
        {"stdin", task("report", "<stdin_filename>p.txt</stdin_filename>"),
         "Can't open p.txt for stdin; exiting\n", "stderr.txt",
         "wrapper: task helper not run: can't open p.txt for stdin: No such file or directory",
         "its stdin file could not be opened", 195},
        {"exec_dir, the child's message in its stderr file",
         task("report", "<stderr_filename>err.txt</stderr_filename><exec_dir>work</exec_dir>"),
         " chdir() to work failed\n", "err.txt",
         "wrapper: task helper not run: can't change to exec_dir work (SLOT/work): No such file "
         "or directory",
         "its exec_dir could not be entered", 195},
        {"another machine's program", "<task><application>solver</application></task>",
         "execv() failed: : Exec format error\n", "stderr.txt",
         "wrapper: task solver not run: can't execute solver: Exec format error (built for " +
             foreign + "; this machine runs " + machine + ")",
         "its executable could not be started", 195},
        {"a daemon",
         task("report", "<daemon/><stdin_filename>gone.txt</stdin_filename>") + task("sleep 1.5"),
         "Can't open gone.txt for stdin; exiting\n", "stderr.txt",
         "wrapper: daemon helper not run: can't open gone.txt for stdin: No such file or "
         "directory",
         "", 0},
    };
    auto runs = start_every_way(cases, [&](SLOT& s, const CASE& c) {
        s.put("solver", elf_image(true, arm ? 62 : 183));
        ASSERT_EQ(chmod(s.file("solver").c_str(), 0755), 0);
        s.job(c.job);
    });
    for (auto& r : runs) {
        const CASE& c = *r.c;
        SLOT& s = *r.slot;
        std::string what = r.name();
        ASSERT_EQ(s.finish(r.wrapper), c.status) << what << s.log();
        std::string ours = c.ours;
        size_t at = ours.find("SLOT");
        if (at != std::string::npos) ours.replace(at, 4, s.path);
        std::string log = s.read("stderr.txt");
        size_t line = log.find("): " + ours + "\n");
        ASSERT_NE(line, std::string::npos) << what << "\n" << log;
        EXPECT_EQ(log.find("): " + ours + "\n", line + 1), std::string::npos) << what << log;
        std::string childs_log = s.read(c.childs_file);
        size_t childs = childs_log.find(c.childs);
        ASSERT_NE(childs, std::string::npos) << what << "\n" << childs_log;
        if (!strcmp(c.childs_file, "stderr.txt")) {
            EXPECT_LT(childs, line) << what << log;
        } else {
            EXPECT_EQ(log.find(c.childs), std::string::npos) << what << log;
        }
        std::vector<SUMMARY> lines = summaries(s);
        if (c.status == 0) {
            // The daemon gets no summary; the task that ran says nothing of it.
            ASSERT_EQ(lines.size(), 1u) << what << log;
            EXPECT_EQ(lines[0].not_run, "") << what;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << what << log;
        EXPECT_EQ(lines[0].not_run, c.not_run) << what << log;
        size_t status_line = log.find(" app exit status: 0x");
        EXPECT_LT(line, status_line) << what << log;
        EXPECT_LT(status_line, lines[0].offset) << what << log;
    }
}

}  // namespace
