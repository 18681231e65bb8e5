// The real wrapper program in temporary slot directories, running the test
// task program (testprogs/task_helper.cc) as its tasks.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

// The helper's report shows what the task was really given. The stream names resolve against the
// slot while the task itself runs in sub, and in.txt and out.txt are links, so input and output
// have to reach the files they point to.
TEST(WrapperRun, TaskSeesArgumentsEnvironmentDirectoryAndStreams) {
    SLOT s;
    ASSERT_EQ(mkdir(s.file("sub").c_str(), 0755), 0);
    s.put("real_input.txt", "hello input");
    s.link("in.txt", "real_input.txt");
    s.link("out.txt", "real_output.txt");
    // $NTHREADS is replaced both in the command line and in the setenv value, by the number that
    // follows --nthreads in the wrapper's own arguments. The quotes keep two words together as one
    // argument.
    s.job(task("report \"two words\" $NTHREADS",
               "<exec_dir>sub</exec_dir><setenv>ONLY=$NTHREADS</setenv>"
               "<stdin_filename>in.txt</stdin_filename><stdout_filename>out.txt</stdout_filename>"
               "<stderr_filename>err.txt</stderr_filename><append_cmdline_args/>"));
    ASSERT_EQ(s.run({"--nthreads", "2"}), 0) << s.log();
    // The five arguments are report, "two words", 2, and then --nthreads and 2, which
    // append_cmdline_args adds after the task's own. An envc of 1 means that the task inherits
    // nothing of the wrapper's environment and gets just the setenv entry.
    EXPECT_EQ(s.read("real_output.txt"),
              "argc=5\nargv[0]=report\nargv[1]=two words\nargv[2]=2\nargv[3]=--nthreads\n"
              "argv[4]=2\ncwd=" +
                  s.path + "/sub\nenvc=1\nenv=ONLY=2\nnice=19\nstdin=hello input\n");
    EXPECT_EQ(s.read("err.txt"), "to stderr\n");
    EXPECT_TRUE(log_has(s, " wrapper: starting\n"));
    // The log shows the command line after macro replacement and with the appended arguments, but
    // with its quotes still in place.
    EXPECT_TRUE(log_has(s, std::string(" wrapper: running ") + TASK_HELPER_EXE +
                               " (report \"two words\" 2 --nthreads 2)\n"))
        << s.log();
    EXPECT_TRUE(s.exists("dravo_finish_called"));
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);
}

// A relative path found from the slot would no longer lead to the script once the task has changed
// to exec_dir. With exec_dir set, the script is therefore expected to be started by its absolute
// path.
TEST(WrapperRun, RelativeExecutablePathRunsTheFileChecked) {
    struct CASE {
        std::string exec_dir;
        std::string zero_file;  // where the script writes its $0
        std::string zero;       // empty: the slot's path and "/script.sh"
    } cases[] = {
        // Without exec_dir the script sees the path as it was resolved.
        {"", "zero.txt", "script.sh"},
        {"sub", "sub/zero.txt", ""},
    };
    for (const CASE& c : cases) {
        SLOT s;
        ASSERT_EQ(mkdir(s.file("sub").c_str(), 0755), 0);
        // The redirection is relative, so the place where zero.txt turns up shows the directory
        // the script ran in, and its content shows the path it was started by.
        s.put("script.sh", "#!/bin/sh\necho \"$0\" > zero.txt\n");
        ASSERT_EQ(chmod(s.file("script.sh").c_str(), 0755), 0);
        // A relative target, as the client writes it.
        s.link("app", "script.sh");
        std::string more = c.exec_dir.empty() ? "" : "<exec_dir>" + c.exec_dir + "</exec_dir>";
        s.job("<task><application>app</application>" + more + "</task>\n");
        ASSERT_EQ(s.run(), 0) << c.exec_dir << "\n" << s.log();
        // The slot's path is not known until the SLOT exists, so the table leaves the field empty
        // and the absolute path is put together here.
        std::string zero = c.zero.empty() ? s.path + "/script.sh" : c.zero;
        EXPECT_EQ(s.read(c.zero_file), zero + "\n") << c.exec_dir;
        EXPECT_TRUE(log_has(s, " wrapper: running " + zero + " ()\n")) << s.log();
    }
}

// The wrappers are all started first and collected afterwards, so the cases run side by side. Each
// one has a slot of its own and cannot disturb the others.
TEST(WrapperRun, FailuresEndTheJobWithTheirStatus) {
    struct CASE {
        std::string name;
        std::string job;  // body of job_desc; empty: no job.xml unless set below
        // The wrapper's exit status. A negative error code shows up as its low eight bits: -108
        // becomes 256 - 108 = 148, -112 becomes 144 and -118 becomes 138. Where a task itself
        // failed it is 195, and the task's own wait status is in the log with the exit code in the
        // second byte: 0x300 is exit code 3, 0x9400 is 148.
        int status;
        // Each of these must be found in the log; their order is not checked.
        std::vector<std::string> messages;
    } cases[] = {
        {"exit3", task("exit 3") + task("log ran.txt second"), 195, {" app exit status: 0x300\n"}},
        {"stdout",
         task("report", "<stdout_filename>nodir/out.txt</stdout_filename>"),
         195,
         {"Can't open nodir/out.txt for stdout; exiting\n", " app exit status: 0x9400\n"}},
        {"stdin",
         task("report", "<stdin_filename>no_input.txt</stdin_filename>"),
         195,
         {"Can't open no_input.txt for stdin; exiting\n", " app exit status: 0x9400\n"}},
        {"stderr",
         task("report", "<stderr_filename>nodir/err.txt</stderr_filename>"),
         195,
         {"Can't open nodir/err.txt for stderr; exiting\n", " app exit status: 0x9400\n"}},
        {"chdir",
         task("report", "<exec_dir>nodir</exec_dir>"),
         195,
         {" chdir() to nodir failed\n", " app exit status: 0x100\n"}},
        {"exec",
         "<task><application>not_exec</application></task>",
         195,
         {"execv() failed: : Permission denied\n", " app exit status: 0x6c00\n"}},
        {"missing",
         "<task><application>gone</application></task>",
         1,
         {"application missing_target missing\n"}},
        {"nojob", "", 148, {" can't open job file job.xml\n", " can't parse job file: -108\n"}},
        {"badroot", "", 144, {" can't parse job file: -112\n"}},
        {"longcmd",
         task(std::string(9000, 'x')),
         138,
         {"<command_line> longer than 8191 characters\n", " can't parse job file: -118\n"}},
        {"longapp",
         "<task><application>" + std::string(300, 'a') + "</application></task>",
         138,
         {"<application> longer than 255 characters\n"}},
        {"toomanyargs", "", 138, {"255 arguments, more than 254\n"}},
        {"manyargs", "", 0, {}},
        {"pattern",
         "<zip_output><filename>a(b</filename></zip_output>" + task("exit 0"),
         1,
         {"re_comp_w() failed: -4\n",
          " wrapper: output pattern a(b (<filename> of <zip_output>, job.xml line 2) does not "
          "compile: parenteses () not balanced; no task is run\n"}},
        // A shell's pattern, on the file's fourth line.
        {"glob",
         "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>*.dat</filename>\n"
         "</zip_output>\n" +
             task("exit 0"),
         1,
         {"REGEXP ERROR: ?+* follows nothing\nre_comp_w() failed: -7\n",
          " wrapper: output pattern *.dat (<filename> of <zip_output>, job.xml line 4) does not "
          "compile: quantifier operator invalid (a pattern is a regular expression, not a shell "
          "pattern: the names *.dat stands for are matched by \\.dat$); no task is run\n"}},
    };
    // The slots must outlive the loop that starts the wrappers, because the programs are still
    // working in those directories. Holding them by pointer keeps each SLOT in place when the
    // vector grows.
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> pids;
    // The reference is not const because the two argument count cases get their job text filled in
    // here.
    for (CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        // Both application files are put into each slot, though one case apiece uses them.
        // not_exec is there but may not be executed, so execv() is what fails; gone leads to a
        // target that does not exist, which is noticed earlier and ends the job with 1 instead of
        // 195.
        s.put("not_exec", "just text\n");
        s.link("gone", "missing_target");
        if (c.name == "badroot") s.put("job.xml", "<other/>");
        if (c.name == "manyargs" || c.name == "toomanyargs") {
            // "exit 0" and 252 more: the 254 arguments a task may get at most.
            std::string args = "exit 0";
            // "exit 0" is already two arguments, so 252 more make 254, which still runs, and 253
            // more make 255, which is refused while the job file is parsed.
            for (int i = 0; i < (c.name == "manyargs" ? 252 : 253); i++) args += " a";
            c.job = task(args);
        }
        // An empty body leaves nojob without a job.xml and keeps the one with the wrong root
        // element that badroot has just been given.
        if (!c.job.empty()) s.job(c.job);
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        EXPECT_EQ(s.finish(pids[i]), c.status) << c.name << "\n" << s.log();
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(log_has(s, m)) << c.name << ": " << m << "\n" << s.log();
        }
        // The finish mark must be there exactly when the job succeeded, so a failing job that left
        // it behind fails here too.
        EXPECT_EQ(s.exists("dravo_finish_called"), c.status == 0) << c.name;
    }
    // The failed first task: the second never ran, the count never advanced.
    EXPECT_FALSE(slots[0]->exists("ran.txt"));
    // slots[0] is the exit3 case, so that case has to stay first in the table.
    EXPECT_FALSE(slots[0]->exists("wrapper_checkpoint.txt"));
    // The job file failures happen before any task runs.
    for (size_t i = 0; i < slots.size(); i++) {
        // These are the statuses of a job file that could not be read or parsed. The cases that
        // end with 1 are left out of this check.
        if (cases[i].status == 138 || cases[i].status == 144 || cases[i].status == 148) {
            EXPECT_FALSE(log_has(*slots[i], "wrapper: running")) << cases[i].name;
        }
    }
}

// Messages printed before the runtime takes over standard error must reach both the terminal and
// the slot's stderr.txt. The second loop covers the case where the two are the same file, in which
// a plain copy would show each message twice.
TEST(WrapperRun, FailureBeforeTheRuntimeLeavesItsMessagesInStderrTxt) {
    struct CASE {
        const char* name;
        std::string job_xml;  // empty: none
        int status;
        const char* message;
    } cases[] = {
        {"nojob", "", 148, " can't open job file job.xml\n"},
        {"unparsable", "<job_desc><task>", 144, " can't parse job file: -112\n"},
        {"archive",
         "<job_desc><unzip_input><zipfilename>in.zip</zipfilename></unzip_input></job_desc>\n", 1,
         "dravo_unzip() error: "},
    };
    for (const CASE& c : cases) {
        SLOT s;
        // The file begins like a zip archive but holds no valid one, so unpacking fails after the
        // file was found. The cases without unzip_input do not touch it.
        s.put("in.zip", "PK\3\4 this is no archive");
        if (!c.job_xml.empty()) s.put("job.xml", c.job_xml);
        EXPECT_EQ(s.run(), c.status) << c.name << "\n" << s.log();
        std::string console = s.read("console.txt");
        EXPECT_NE(console.find(c.message), std::string::npos) << c.name << "\n" << console;
        // The runtime never started: the slot's log is what the terminal got.
        EXPECT_EQ(s.read("stderr.txt"), console) << c.name;
    }
    // Started with standard error on the slot's stderr.txt itself, as a
    // client may: each message is there once.
    for (const CASE& c : cases) {
        SLOT s;
        s.put("in.zip", "PK\3\4 this is no archive");
        if (!c.job_xml.empty()) s.put("job.xml", c.job_xml);
        // The program is started directly here because standard output and standard error have to
        // go to stderr.txt itself instead of console.txt.
        PROGRAM_OPTIONS o;
        o.dir = s.path;
        o.output_file = s.file("stderr.txt");
        o.merge_stderr = true;
        EXPECT_EQ(s.finish(start_program({WRAPPER_EXE}, o).pid), c.status) << c.name;
        std::string log = s.read("stderr.txt");
        // The second search starts one character past the first hit, so finding nothing there
        // means that the message occurs exactly once.
        size_t first = log.find(c.message);
        ASSERT_NE(first, std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(c.message, first + 1), std::string::npos) << c.name << "\n" << log;
    }
}

// A task stopped by its time limit counts as done and not as failed: the job ends with 0, the next
// task runs, and the checkpoint reaches 2.
TEST(WrapperRun, TimeLimitEndsTaskAndTheJobGoesOn) {
    SLOT s;
    s.job(task("sleep 30", "<time_limit>2</time_limit>") + task("log ran.txt second"));
    double t0 = wall_clock_time();
    ASSERT_EQ(s.run(), 0) << s.log();
    // The first task alone would sleep for 30 seconds, so a total below 20 shows that it was cut
    // short.
    EXPECT_LT(wall_clock_time() - t0, 20);
    EXPECT_TRUE(log_has(s, " task helper reached time limit 2\n")) << s.log();
    EXPECT_EQ(s.read("ran.txt"), "second\n");
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 2);
}

// Stopping a task that is over its limit must hit that task's processes and nothing else. The task
// ignores SIGTERM, so the harder kill is the one tested here against the daemon.
TEST(WrapperRun, TimeLimitOfOneTaskLeavesTheDaemonsRunning) {
    SLOT s;
    s.job(task("daemon daemon_pid.txt", "<daemon/>") +
          task("ignore_term 120 task_pid.txt", "<time_limit>1</time_limit>") +
          task("log ran.txt second 4"));
    int wrapper = s.start();
    // Once ran.txt exists the third task has begun, so the second is over. The wait has to cover
    // the limit of 1 second and the grace period after it.
    ASSERT_TRUE(wait_until(40, [&] { return s.exists("ran.txt"); })) << s.log();
    int daemon = pid_from_text(s.read("daemon_pid.txt"));
    int killed = pid_from_text(s.read("task_pid.txt"));
    ASSERT_GT(daemon, 0);
    ASSERT_GT(killed, 0);
    // The task that ignored SIGTERM is gone; the daemon serves the next task.
    EXPECT_TRUE(process_gone(killed));
    // This has to be checked before finish() below, since the end of the job stops the daemon as
    // well.
    EXPECT_FALSE(process_gone(daemon)) << s.log();
    EXPECT_EQ(s.finish(wrapper), 0) << s.log();
    EXPECT_TRUE(wait_until(5, [&] { return process_gone(daemon); }));
}

// The limit is reached after 1 second and the task would go on for 120. A total above 10 shows
// that SIGTERM was given time to work, and one below 60 that the wrapper did not wait for the task
// to end by itself.
TEST(WrapperRun, TaskIgnoringSigtermIsKilledAfterTheGracePeriod) {
    SLOT s;
    s.job(task("ignore_term 120 pid.txt", "<time_limit>1</time_limit>") +
          task("log ran.txt second"));
    double t0 = wall_clock_time();
    ASSERT_EQ(s.run({}, 90), 0) << s.log();
    double took = wall_clock_time() - t0;
    int pid = pid_from_text(s.read("pid.txt"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until(5, [&] { return process_gone(pid); }));
    EXPECT_GT(took, 10);  // the grace period was given
    EXPECT_LT(took, 60);
    EXPECT_EQ(s.read("ran.txt"), "second\n");
}

// The daemon does not end by itself, so a job that finishes at all shows that the wrapper does not
// wait for it as it does for the ordinary tasks.
TEST(WrapperRun, DaemonsRunBesideTheTasksAndAreStoppedAtTheEnd) {
    SLOT s;
    s.job(task("daemon daemon_pid.txt", "<daemon/>") + task("log ran.txt first 1") +
          task("log ran.txt second"));
    ASSERT_EQ(s.run(), 0) << s.log();
    std::string log = s.log();
    // The running lines carry the command line in parentheses, so their positions in the log give
    // the order in which the daemon and the first task were started.
    size_t daemon_at = log.find("(daemon daemon_pid.txt)");
    size_t first_at = log.find("(log ran.txt first 1)");
    ASSERT_NE(daemon_at, std::string::npos) << log;
    ASSERT_NE(first_at, std::string::npos) << log;
    EXPECT_LT(daemon_at, first_at);
    EXPECT_EQ(s.read("ran.txt"), "first\nsecond\n");
    int pid = pid_from_text(s.read("daemon_pid.txt"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until(5, [&] { return process_gone(pid); }));
}

// SIGTERM alone cannot stop this daemon, so the wrapper has to go further before it ends. The
// ordinary task sleeps for 1.5 seconds, which leaves the daemon time to write its pid.
TEST(WrapperRun, DaemonIgnoringSigtermDoesNotOutliveTheJob) {
    SLOT s;
    s.job(task("ignore_term 120 daemon_pid.txt", "<daemon/>") + task("sleep 1.5"));
    ASSERT_EQ(s.run({}, 60), 0) << s.log();
    int pid = pid_from_text(s.read("daemon_pid.txt"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until(5, [&] { return process_gone(pid); }));
}

// With no ordinary task there is nothing to wait for: the daemon is started, stopped again, and
// the job counts as a success.
TEST(WrapperRun, JobWithoutOrdinaryTasks) {
    SLOT s;
    s.job(task("daemon daemon_pid.txt", "<daemon/>"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_TRUE(s.exists("dravo_finish_called"));
    EXPECT_TRUE(log_has(s, "(daemon daemon_pid.txt)\n")) << s.log();
    // The daemon may be stopped before it got as far as writing its pid.
    int pid = pid_from_text(s.read("daemon_pid.txt"));
    if (pid > 0) {
        EXPECT_TRUE(wait_until(5, [&] { return process_gone(pid); }));
    }
}

// A count of 5 in a job of 3 tasks cannot belong to this job file. The wrapper gives up with
// status 1, runs nothing and leaves the checkpoint as it found it.
TEST(WrapperRun, CheckpointClaimingTooManyTasks) {
    SLOT s;
    s.put("wrapper_checkpoint.txt", "5 0\n");
    s.job(task("log ran.txt a") + task("log ran.txt b") + task("log ran.txt c"));
    EXPECT_EQ(s.run(), 1);
    EXPECT_TRUE(log_has(s, " Checkpoint file: ntasks_completed too large: 5 > 3\n")) << s.log();
    EXPECT_FALSE(s.exists("ran.txt"));
    EXPECT_EQ(s.read("wrapper_checkpoint.txt"), "5 0\n");
}

TEST(WrapperRun, TaskCheckpointsRewriteTheWrapperCheckpoint) {
    SLOT s;
    s.job(task("checkpoints ck.txt 3 1.2", "<checkpoint_filename>ck.txt</checkpoint_filename>"));
    int pid = s.start();
    // Each write is counted and rewrites the wrapper's line with count 0
    // and the CPU used so far.
    std::string seen;
    // The predicate keeps the last text it read in seen, so the checks below look at the very line
    // that ended the wait and not at a later one.
    EXPECT_TRUE(wait_until(30, [&] {
        seen = s.read("wrapper_checkpoint.txt");
        return !seen.empty();
    }));
    EXPECT_EQ(first_int(seen), 0) << seen;
    EXPECT_GT(atof(seen.c_str() + seen.find(' ')), 0.1) << seen;
    // The trailing newline shows that the reader got a whole line, although it may read at any
    // moment while the wrapper is rewriting the file.
    EXPECT_EQ(seen.back(), '\n');
    EXPECT_EQ(s.finish(pid), 0) << s.log();
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);
    EXPECT_EQ(s.names_beginning(".wrapper_checkpoint.txt."), std::vector<std::string>{});
}

// Gives the CPU seconds behind the first blank: "1 12.5" yields 12.5, as atof skips the blank
// itself. A line without a blank yields -1, so it fails the lower bounds below instead of passing
// for a job that used no CPU.
double checkpoint_cpu(const std::string& line) {
    size_t blank = line.find(' ');
    return blank == std::string::npos ? -1 : atof(line.c_str() + blank);
}

TEST(WrapperRun, ASingleTaskCheckpointIsRecordedAndItsCpuKeptOnRestart) {
    SLOT s;
    s.job(task("once ck.txt 1.0", "<checkpoint_filename>ck.txt</checkpoint_filename>"));
    int pid = s.start();
    std::string seen;
    ASSERT_TRUE(wait_until(30, [&] {
        seen = s.read("wrapper_checkpoint.txt");
        return !seen.empty();
    })) << s.log();
    EXPECT_EQ(first_int(seen), 0) << seen;
    double at_checkpoint = checkpoint_cpu(seen);
    EXPECT_GT(at_checkpoint, 0.8) << seen;
    // SIGKILL gives the wrapper no chance to write a newer checkpoint or to stop its task, so the
    // orphan has to be killed separately. Its pid is in the checkpoint file that it wrote.
    kill(pid, SIGKILL);
    EXPECT_NE(s.finish(pid), 0);
    int task_pid = pid_from_text(s.read("ck.txt"));
    ASSERT_GT(task_pid, 0);
    kill(task_pid, SIGKILL);
    ASSERT_TRUE(wait_until(5, [&] { return process_gone(task_pid); }));

    // The task finds its checkpoint and is done; the file it left is no new
    // checkpoint, and the CPU up to the old one stays counted.
    ASSERT_EQ(s.run(), 0) << s.log();
    std::string last = s.read("wrapper_checkpoint.txt");
    EXPECT_EQ(first_int(last), 1) << last;
    EXPECT_GE(checkpoint_cpu(last), at_checkpoint) << last;
    // Doing the work again would add more than the 0.8 seconds already seen at the checkpoint and
    // so break the upper bound. Losing the old figure would break the lower one.
    EXPECT_LT(checkpoint_cpu(last), at_checkpoint + 0.5) << last;
}

TEST(WrapperRun, ProcessTreeCpuTimeIsSummed) {
    SLOT s;
    s.job(task("tree 1.0 ck.txt", "<checkpoint_filename>ck.txt</checkpoint_filename>"));
    int pid = s.start();
    std::string seen;
    EXPECT_TRUE(wait_until(30, [&] {
        seen = s.read("wrapper_checkpoint.txt");
        return !seen.empty();
    }));
    EXPECT_EQ(s.finish(pid), 0) << s.log();
    // Three processes of about 1 CPU second each, alive when sampled.
    double cpu = atof(seen.c_str() + seen.find(' '));
    // Two of the three processes would give about 2 seconds and counting each one twice about 6,
    // so the bounds tell a right sum from either mistake.
    EXPECT_GT(cpu, 2.5) << seen;
    EXPECT_LT(cpu, 4.5) << seen;
}

TEST(WrapperRun, CpuOfStepsThatEndedIsInTheCheckpoint) {
    // A shell script doing its work in children run one after another:
    // when it checkpoints, the steps are gone and were waited for.
    SLOT s;
    s.link("sh", "/bin/sh");
    std::string step = std::string("'") + TASK_HELPER_EXE + "' spin 0.6\n";
    // The first write makes a checkpoint before any work is done, the second comes after two steps
    // of 0.6 seconds each. The final sleep keeps the shell alive so that its tree can still be
    // sampled.
    s.put("steps.sh", "echo 0 > ck.txt\nsleep 1.5\n" + step + step + "echo 1 > ck.txt\nsleep 3\n");
    s.job(
        "<task><application>sh</application><command_line>steps.sh</command_line>"
        "<checkpoint_filename>ck.txt</checkpoint_filename></task>\n");
    int pid = s.start();
    // The line written at the task's checkpoint, before it ends (count 0):
    // the figure sampled from the task's tree.
    std::string seen;
    // Early lines may hold almost no CPU time, so the wait goes on until one shows the steps. The
    // finish mark ends it too, so that a wrapper that never counts them fails the checks below
    // without using up the full 60 seconds.
    EXPECT_TRUE(wait_until(60, [&] {
        seen = s.read("wrapper_checkpoint.txt");
        return (first_int(seen) == 0 && atof(seen.c_str() + seen.find(' ')) > 1.1) ||
               s.exists("dravo_finish_called");
    }));
    EXPECT_EQ(s.finish(pid), 0) << s.log();
    ASSERT_EQ(first_int(seen), 0) << seen;
    double cpu = atof(seen.c_str() + seen.find(' '));
    EXPECT_GT(cpu, 1.1) << seen;
    // The two steps make 1.2 seconds. Missing one would give about 0.6, and counting one twice
    // about 1.8.
    EXPECT_LT(cpu, 1.8) << seen;
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);
}

TEST(WrapperRun, RestartAfterKillSkipsCompletedTasksAndResumesTheRunningOne) {
    SLOT s;
    s.job(task("log runs.txt first") +
          task("steps state.txt 6 steps.txt",
               "<checkpoint_filename>state.txt</checkpoint_filename>"));
    int pid = s.start();
    // By now the first task is complete and the second is at least halfway through its 6 steps, so
    // the restart has both something to skip and something to resume.
    ASSERT_TRUE(wait_until(30, [&] { return first_int(s.read("state.txt")) >= 3; })) << s.log();
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);
    kill(pid, SIGKILL);
    EXPECT_NE(s.finish(pid), 0);
    // The orphaned task dies with its wrapper here, as the client would see
    // to; its checkpoint stays.
    std::string steps = s.read("steps.txt");
    int task_pid = pid_from_text(steps.substr(steps.find("pid ") + 4));
    ASSERT_GT(task_pid, 0);
    kill(task_pid, SIGKILL);
    ASSERT_TRUE(wait_until(5, [&] { return process_gone(task_pid); }));
    // Read after the task is gone, since it could still have moved on before that. This is the
    // step the second run must start from.
    int resumed_from = first_int(s.read("state.txt"));

    ASSERT_EQ(s.run(), 0) << s.log();
    // The helper appends to its log, so running the first task again would have left the line
    // there twice.
    EXPECT_EQ(s.read("runs.txt"), "first\n");  // not run again
    steps = s.read("steps.txt");
    // The blank after the number makes it match as a whole: 3 would not be taken for 30.
    EXPECT_NE(steps.find("start " + std::to_string(resumed_from) + " "), std::string::npos)
        << steps;
    EXPECT_NE(steps.find("done"), std::string::npos);
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 2);
}

TEST(WrapperRun, InitialFileListIsTakenBeforeTheRuntimeAddsItsFiles) {
    SLOT s;
    s.job("<zip_output><zipfilename>out.zip</zipfilename><filename>^out</filename></zip_output>\n" +
          task("log out1.txt a"));
    ASSERT_EQ(s.run(), 0) << s.log();
    // The added newline puts the first name between two newlines like the others, so the searches
    // below match whole names and not parts of longer ones.
    std::string list = "\n" + s.read("initial_file_list");
    EXPECT_NE(list.find("\njob.xml\n"), std::string::npos) << list;
    EXPECT_NE(list.find("\nwrapper_checkpoint.txt\n"), std::string::npos) << list;
    // The runtime's log and lock file were not there before the job.
    EXPECT_EQ(list.find("\nstderr.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("\ndravo_lockfile\n"), std::string::npos) << list;
}

// The project directory has to come from init_data.xml itself, as the shared memory key in it
// belongs to no segment. One task uses the macro in its application and the other in its command
// line, since both are replaced.
TEST(WrapperRun, ProjectDirFromInitDataWithoutASegment) {
    SLOT s;
    TEMP_DIR project;
    char abs[PATH_MAX];
    // The resolved absolute path is needed because it goes into init_data.xml and is compared with
    // the log, and because a relative one would mean something else from inside the slot.
    ASSERT_TRUE(realpath(project.path().c_str(), abs));
    ASSERT_EQ(symlink(TASK_HELPER_EXE, (std::string(abs) + "/bin_helper").c_str()), 0);
    s.put("init_data.xml", std::string("<app_init_data>\n<project_dir>") + abs +
                               "</project_dir>\n<shm_key>1234567</shm_key>\n</app_init_data>\n");
    s.job(
        "<task><application>$PROJECT_DIR/bin_helper</application>"
        "<command_line>log ran.txt ok</command_line></task>\n"
        "<task><application>helper</application>"
        "<command_line>log $PROJECT_DIR/ran.txt project</command_line></task>\n");
    // The job file itself comes as a link file into the project, as a
    // client gives it.
    ASSERT_EQ(rename(s.file("job.xml").c_str(), (std::string(abs) + "/job_1.xml").c_str()), 0);
    s.link("job.xml", std::string(abs) + "/job_1.xml");
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(s.read("ran.txt"), "ok\n");
    // The job file's macros get the project directory too, not ".".
    EXPECT_EQ(read_text_file(std::string(abs) + "/ran.txt"), "project\n");
    EXPECT_TRUE(log_has(s, std::string(abs) + "/bin_helper (log ran.txt ok)")) << s.log();
}


// The names in the slot, sorted.
std::vector<std::string> slot_names(const SLOT& s) {
    std::vector<std::string> names;
    DIR* d = opendir(s.path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir gives the names in no fixed order; sorted, they can be compared with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WrapperRun, HelpAndVersionAloneAnswerWithoutRunningTheJob) {
    struct CASE {
        std::vector<std::string> args;
        const char* expect;
    } cases[] = {
        {{"--help"}, "DRAVO_NO_NAMESPACES=1: run tasks without namespaces\n"},
        {{"--help"}, "docs/job-xml.md"},
        {{"--version"}, "wrapper version "},
    };
    for (const CASE& c : cases) {
        SLOT s;
        s.job(task("log ran.txt yes"));
        EXPECT_EQ(s.run(c.args), 0) << c.args[0];
        EXPECT_NE(s.read("console.txt").find(c.expect), std::string::npos) << s.read("console.txt");
        // The exact list shows that nothing was started: no log, lock file, checkpoint or task
        // output has been added to the slot.
        EXPECT_EQ(slot_names(s), (std::vector<std::string>{"console.txt", "helper", "job.xml"}))
            << c.args[0];
    }
    // Beside other arguments they are the tasks' own, as the client may pass them.
    SLOT s;
    s.job(task("log ran.txt yes", "<append_cmdline_args/>"));
    EXPECT_EQ(s.run({"--nthreads", "2", "--help"}), 0) << s.log();
    EXPECT_EQ(s.read("ran.txt"), "yes\n");
    EXPECT_TRUE(log_has(s, " (log ran.txt yes --nthreads 2 --help)\n")) << s.log();
}

// The restart line appears when either the count or the CPU time is above zero. A checkpoint of "0
// 0.000000" therefore looks like a fresh start, while "0 3.25" is reported although no task is
// done yet.
TEST(WrapperRun, ARestartSaysHowFarTheJobHadCome) {
    struct CASE {
        const char* checkpoint;  // null: none
        const char* line;        // null: no restart line
    } cases[] = {
        {nullptr, nullptr},
        {"0 0.000000\n", nullptr},
        {"1 12.5\n", "restart: 1 of 2 tasks done, 12.50 s of CPU carried over\n"},
        {"0 3.25\n", "restart: 0 of 2 tasks done, 3.25 s of CPU carried over\n"},
    };
    for (const CASE& c : cases) {
        SLOT s;
        if (c.checkpoint) s.put("wrapper_checkpoint.txt", c.checkpoint);
        s.job(task("log ran.txt a") + task("log ran.txt b"));
        ASSERT_EQ(s.run(), 0) << s.log();
        std::string log = s.read("stderr.txt");
        size_t restart = log.find(" restart: ");
        if (!c.line) {
            EXPECT_EQ(restart, std::string::npos) << log;
            continue;
        }
        EXPECT_NE(log.find(std::string(" ") + c.line), std::string::npos) << log;
        // The line belongs between the start message and the first task, so that a reader of the
        // log meets it before any task's output.
        EXPECT_LT(log.find(" wrapper: starting\n"), restart) << log;
        EXPECT_GT(log.find(" wrapper: running "), restart) << log;
    }
}

}  // namespace
