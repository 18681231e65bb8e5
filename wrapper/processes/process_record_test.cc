#include "wrapper/job_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "runtime/proc/process_table.h"
#include "tools/testing/testutil.h"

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
    EXPECT_TRUE(unknown_boot.groups.empty());

    // Nothing of a text that is not whole is trusted.
    const char* bad[] = {
        "",
        "owner 1 2\n",
        "group 5 6\nowner 1 2 b\n",
        "owner 1 2 b\ngroup 5 6",
        "owner 1 2 b\ngroup x 6\n",
        "owner 1 2 b\ngroup -3 6\n",
        "owner 1 2 b\ngroup 0 6\n",
        "owner 1 2 b\ngroup 5 6 7\n",
        "owner 1 2 b\nowner 1 2 b\n",
    };
    for (const char* text : bad) {
        PROCESS_RECORD p;
        p.groups = {{1, 1}};
        EXPECT_FALSE(parse_process_record(text, p)) << text;
        EXPECT_TRUE(p.groups.empty()) << text;
    }
}

TEST(WrapperProcessRecord, EndsRecordedGroupsOnlyOfThisBoot) {
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        alarm(60);
        for (;;) pause();
    }
    ASSERT_GT(leader, 0);
    ASSERT_TRUE(wait_until(5, [&] { return process_start_time(leader) != 0; }));
    PROCESS_RECORD r;
    r.owner = {1, 1};
    r.groups = {{leader, process_start_time(leader)}};
    r.boot_id = "another boot";
    EXPECT_EQ(end_recorded_processes(r, 1).terminated, 0);
    EXPECT_FALSE(process_gone(leader));
    r.boot_id = current_boot_id();
    EXPECT_EQ(end_recorded_processes(r, 1).terminated, 1);
    EXPECT_TRUE(process_gone(leader));
}

}  // namespace
