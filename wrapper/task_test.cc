// A task's pieces: its fraction-done file, its checkpoint file, the
// control policy and its environment.
#include "wrapper/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <string>

#include "tools/testing/testutil.h"
#include "wrapper/control.h"

namespace {

// The last line that starts with a finite number wins, and only then is it clamped: 1.7 gives 1,
// -0.3 gives 0, while text, nan and inf leave the earlier number standing. The last row is 36
// bytes long, so its tail starts at "0.2", and its final line counts although no newline ends it.
TEST(WrapperFractionDone, LastNumberInTheLastBytesClamped) {
    struct CASE {
        const char* content;
        double expected;
    } cases[] = {
        {"0.5\n", 0.5},  // shorter than 32 bytes: read from the start
        {"0.25\n1.7\n", 1.0},
        {"-0.3\n", 0.0},
        {"0.3\nnot a number\n", 0.3},
        {"0.4\nnan\ninf\n", 0.4},
        {"", 0.0},
        // Only the last 32 bytes are read: the 0.9 before them is never seen.
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0.0},
        {"0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n0.8\n0.85", 0.85},
    };
    TEMP_DIR dir;
    for (const CASE& c : cases) {
        TASK t;
        t.fraction_done_filename = dir.file("fd");
        ASSERT_TRUE(write_text_file(t.fraction_done_filename, c.content));
        EXPECT_DOUBLE_EQ(t.read_fraction_done(), c.expected) << c.content;
    }
    // With no file name the result is 0 before any file is touched; a missing file gives 0 because
    // the tail read fails.
    TASK none;
    EXPECT_EQ(none.read_fraction_done(), 0.0);
    none.fraction_done_filename = dir.file("missing");
    EXPECT_EQ(none.read_fraction_done(), 0.0);
}

// Runs in the child and turns the result into an exit code: 0 when the fraction read is 0,
// otherwise 1.
int fraction_done_helper(const std::vector<std::string>& args) {
    TASK t;
    t.fraction_done_filename = args.at(0);
    return t.read_fraction_done() == 0.0 ? 0 : 1;
}
// The name must match the one the test below passes to start_helper.
HELPER_REGISTRATION fraction_done("fraction_done", fraction_done_helper);

// A task may leave a FIFO or a device where its fraction-done file belongs;
// the read must neither wait for a writer nor read without end. In a child,
// so that a read that hangs fails the test instead of stalling it.
TEST(WrapperFractionDone, FifoOrDeviceReadsAsZeroAtOnce) {
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no writer, so a plain blocking open would wait for one; /dev/zero never reaches
    // an end of file.
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        HELPER_CHILD child = start_helper("fraction_done", {path});
        int status = finish_helper(child, 10);
        ASSERT_NE(status, -1) << path << ": the read did not return";
        // Also fails if a signal ended the child, which a look at the exit code alone could miss.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
    }
}

// Sets access and modification time alike. Fixed times make each change exact, however quickly the
// test's writes follow one another.
void set_mtime(const std::string& path, time_t t, long usec = 0) {
    struct timeval tv[2] = {{t, usec}, {t, usec}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(WrapperTaskCheckpointFile, StateAtTaskStartDecides) {
    TEMP_DIR dir;
    TASK none;
    none.note_checkpoint_file();
    EXPECT_FALSE(none.checkpoint_file_changed());  // no file name

    // No file when the task starts: its first appearance is a checkpoint.
    TASK fresh;
    fresh.checkpoint_filename = dir.file("fresh");
    fresh.note_checkpoint_file();
    // A look that finds no file leaves checkpoint_unseen set, so the file's first appearance still
    // counts below.
    EXPECT_FALSE(fresh.checkpoint_file_changed());
    ASSERT_TRUE(write_text_file(fresh.checkpoint_filename, "1"));
    set_mtime(fresh.checkpoint_filename, 1000);
    EXPECT_TRUE(fresh.checkpoint_file_changed());
    // The call before stored the new time, so the same change is reported only once.
    EXPECT_FALSE(fresh.checkpoint_file_changed());
    set_mtime(fresh.checkpoint_filename, 1001);
    EXPECT_TRUE(fresh.checkpoint_file_changed());

    // Left by an earlier run: only a change counts, also within a second.
    TASK resumed;
    resumed.checkpoint_filename = dir.file("resumed");
    ASSERT_TRUE(write_text_file(resumed.checkpoint_filename, "1"));
    set_mtime(resumed.checkpoint_filename, 1000);
    // Must come after set_mtime: it takes the time 1000 as the baseline for the comparisons that
    // follow.
    resumed.note_checkpoint_file();
    EXPECT_FALSE(resumed.checkpoint_file_changed());
    EXPECT_FALSE(resumed.checkpoint_file_changed());
    // Same whole second, half a second later: only the nanosecond part differs, 500000000 against
    // 0.
    set_mtime(resumed.checkpoint_filename, 1000, 500000);
    EXPECT_TRUE(resumed.checkpoint_file_changed());
    EXPECT_FALSE(resumed.checkpoint_file_changed());
}

// Quit, abort or a lost heartbeat leads to an exit, whatever the suspend state. Otherwise the
// client's suspended flag is compared with the task's own state, and an action follows only where
// they differ: 1 against false stops, 0 against true resumes.
TEST(WrapperControlAction, Table) {
    struct CASE {
        int no_heartbeat, suspended, quit, abort;
        bool task_suspended;
        CONTROL_ACTION expected;
    } cases[] = {
        {0, 0, 0, 0, false, CONTROL_NONE}, {0, 1, 0, 0, false, CONTROL_STOP},
        {0, 1, 0, 0, true, CONTROL_NONE},  {0, 0, 0, 0, true, CONTROL_RESUME},
        {0, 1, 1, 0, false, CONTROL_EXIT}, {0, 0, 0, 1, true, CONTROL_EXIT},
        {1, 0, 0, 0, false, CONTROL_EXIT},
    };
    for (const CASE& c : cases) {
        RUNTIME_STATUS s = {};
        s.no_heartbeat = c.no_heartbeat;
        s.suspended = c.suspended;
        s.quit_request = c.quit;
        s.abort_request = c.abort;
        EXPECT_EQ(control_action(s, c.task_suspended), c.expected)
            << c.no_heartbeat << c.suspended << c.quit << c.abort << c.task_suspended;
    }
}

// When several flags are set, abort goes before quit and quit before a lost heartbeat, so {1, 1,
// 0} gives TASK_ENDED_QUIT.
TEST(WrapperControlAction, ExitReasonNamesTheStrongestRequest) {
    struct CASE {
        int no_heartbeat, quit, abort;
        TASK_END_REASON expected;
    } cases[] = {
        {1, 0, 0, TASK_ENDED_CLIENT_LOST}, {0, 1, 0, TASK_ENDED_QUIT},  {1, 1, 0, TASK_ENDED_QUIT},
        {0, 0, 1, TASK_ENDED_ABORT},       {1, 1, 1, TASK_ENDED_ABORT},
    };
    for (const CASE& c : cases) {
        RUNTIME_STATUS s = {};
        s.no_heartbeat = c.no_heartbeat;
        s.quit_request = c.quit;
        s.abort_request = c.abort;
        EXPECT_EQ(exit_reason(s), c.expected) << c.no_heartbeat << c.quit << c.abort;
    }
}

TEST(WrapperBuildEnvironment, EntriesInOrderThenNull) {
    std::vector<std::string> entries = {"A=1", "B=two"};
    std::vector<char*> envp;
    build_environment(entries, envp);
    // Two entries and the null pointer that ends an environment array for exec.
    ASSERT_EQ(envp.size(), 3u);
    EXPECT_STREQ(envp[0], "A=1");
    EXPECT_STREQ(envp[1], "B=two");
    EXPECT_EQ(envp[2], nullptr);
}

}  // namespace
