// The process record's text, an earlier wrapper's record, and the watcher
// ending the sessions of its own wrapper's record.
#include "wrapper/processes/process_record.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "runtime/proc/process_table.h"
#include "tools/testing/testutil.h"
#include "wrapper/processes/job_processes.h"
#include "wrapper/processes/watcher.h"

namespace {

TEST(WrapperProcessRecord, TextRoundTripAndWhatIsNotARecord) {
    PROCESS_RECORD r;
    r.owner = {100, 5000};
    r.boot_id = "8c2b7a2e-0d1f-4c33-9a8f-2f3b1c0d9e11";
    r.groups = {{101, 5001}, {250, 123456789012ULL}};
    std::string text = format_process_record(r);
    EXPECT_EQ(text,
              "owner 100 5000 8c2b7a2e-0d1f-4c33-9a8f-2f3b1c0d9e11\n"
              "group 101 5001\n"
              "group 250 123456789012\n");
    PROCESS_RECORD back;
    ASSERT_TRUE(parse_process_record(text, back));
    EXPECT_EQ(back.owner.pid, 100);
    EXPECT_EQ(back.owner.start_time, 5000u);
    EXPECT_EQ(back.boot_id, r.boot_id);
    ASSERT_EQ(back.groups.size(), 2u);
    EXPECT_EQ(back.groups[1].pid, 250);
    EXPECT_EQ(back.groups[1].start_time, 123456789012ULL);

    PROCESS_RECORD unknown_boot;
    ASSERT_TRUE(parse_process_record("owner 7 8 -\n", unknown_boot));
    EXPECT_EQ(unknown_boot.boot_id, "");
    EXPECT_EQ(unknown_boot.task, "");
    EXPECT_TRUE(unknown_boot.groups.empty());

    // The running task, on a line of its own whatever its name holds.
    r.task = "$PROJECT_DIR/bin/solve it\nnow";
    text = format_process_record(r);
    EXPECT_EQ(text,
              "owner 100 5000 8c2b7a2e-0d1f-4c33-9a8f-2f3b1c0d9e11\n"
              "task $PROJECT_DIR/bin/solve it?now\n"
              "group 101 5001\n"
              "group 250 123456789012\n");
    ASSERT_TRUE(parse_process_record(text, back));
    EXPECT_EQ(back.task, "$PROJECT_DIR/bin/solve it?now");
    EXPECT_EQ(back.groups.size(), 2u);
    r.task = std::string(300, 'a');
    ASSERT_TRUE(parse_process_record(format_process_record(r), back));
    EXPECT_EQ(back.task, std::string(RECORD_TASK_SIZE - 1, 'a'));

    // Nothing of a text that is not whole is trusted.
    const std::string bad[] = {
        "",
        "owner 1 2\n",
        "group 5 6\nowner 1 2 b\n",
        "owner 1 2 b\ngroup 5 6",
        "owner 1 2 b\ngroup x 6\n",
        "owner 1 2 b\ngroup -3 6\n",
        "owner 1 2 b\ngroup 0 6\n",
        "owner 1 2 b\ngroup 5 6 7\n",
        "owner 1 2 b\nowner 1 2 b\n",
        "owner 1 2 b\ntask \n",
        "owner 1 2 b\ntask a\ntask b\n",
        "owner 1 2 b\ngroup 5 6\ntask a\n",
        "owner 1 2 b\ntask " + std::string(RECORD_TASK_SIZE, 'a') + "\n",
    };
    for (const std::string& text : bad) {
        PROCESS_RECORD p;
        p.groups = {{1, 1}};
        EXPECT_FALSE(parse_process_record(text, p)) << text;
        EXPECT_TRUE(p.groups.empty()) << text;
    }
}

// Runs body with the working directory in dir, as the wrapper runs in its
// slot.
template <typename BODY>
void in_directory(const std::string& dir, BODY body) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(here), 0);
}

TEST(WrapperProcessRecord, AnEarlierRecordEndsOnlyGroupsOfThisBootWithTheirStartTime) {
    struct CASE {
        const char* name;
        bool this_boot;
        bool with_start_time;
        bool ended;
        uint64_t start_offset = 0;  // a record of another process that had the id
    } cases[] = {
        {"this boot", true, true, true},
        {"another boot", false, true, false},
        {"an unknown boot", false, false, false},
        {"no start time", true, false, false},
        {"a stranger holding the id now", true, true, false, 1},
    };
    for (const CASE& c : cases) {
        pid_t leader = fork();
        if (leader == 0) {
            setsid();
            alarm(60);
            for (;;) pause();
        }
        ASSERT_GT(leader, 0);
        ASSERT_TRUE(wait_until(5, [&] { return process_start_time(leader) != 0; }));
        TEMP_DIR slot;
        PROCESS_RECORD r;
        r.owner = {1, 1};
        r.groups = {{leader, c.with_start_time ? process_start_time(leader) - c.start_offset : 0}};
        r.boot_id = c.this_boot ? current_boot_id() : (c.with_start_time ? "another-boot" : "");
        ASSERT_TRUE(write_text_file(slot.file(PROCESS_RECORD_FILE), format_process_record(r)));
        in_directory(slot.path(), [&] {
            JOB_PROCESSES_SETTINGS settings;
            settings.times.grace = 1;
            JOB_PROCESSES processes(settings);
            processes.end_earlier();
        });
        EXPECT_EQ(process_gone(leader), c.ended) << c.name;
        // Read once, then gone: a restart after this one finds no record.
        EXPECT_NE(access(slot.file(PROCESS_RECORD_FILE).c_str(), F_OK), 0) << c.name;
        kill(leader, SIGKILL);
        waitpid(leader, nullptr, 0);
    }
}

// A session leader with a child in its session, once both run.
pid_t start_session(const int fds[2]) {
    int fd = fds[1];
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        if (fork() == 0) {
            alarm(60);
            for (;;) pause();
        }
        pid_t self = getpid();
        if (write(fd, &self, sizeof self) != sizeof self) _exit(1);
        alarm(60);
        for (;;) pause();
    }
    pid_t got = 0;
    if (read(fds[0], &got, sizeof got) != sizeof got) return -1;
    return leader;
}

TEST(WrapperWatcher, EndsTheSessionsOfItsWrappersRecordAndNoStranger) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t session = start_session(fds);
    pid_t stranger = start_session(fds);
    ASSERT_GT(session, 0);
    ASSERT_GT(stranger, 0);
    std::string boot = current_boot_id();
    PROCESS_RECORD r;
    r.owner = {12345, 678};
    r.boot_id = boot;
    // The stranger's id is there with the start time of the process that
    // had it before.
    r.groups = {{session, process_start_time(session)}, {stranger, process_start_time(stranger) - 1}};
    std::string text = format_process_record(r);
    // A record of another wrapper is left alone.
    ENDING_COUNTS other =
        watcher_end_recorded(text.data(), text.size(), 12345, 679, boot.c_str(), 1);
    EXPECT_EQ(other.terminated, 0);
    EXPECT_FALSE(process_gone(session));
    ENDING_COUNTS e = watcher_end_recorded(text.data(), text.size(), 12345, 678, boot.c_str(), 1);
    // The leader and the child it started.
    EXPECT_EQ(e.terminated, 2);
    EXPECT_EQ(e.terminated_started, 1);
    EXPECT_EQ(e.killed, 0);
    EXPECT_TRUE(wait_until(5, [&] { return waitpid(session, nullptr, WNOHANG) == session; }));
    EXPECT_FALSE(process_gone(stranger));
    kill(-stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
