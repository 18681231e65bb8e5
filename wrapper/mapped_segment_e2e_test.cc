// The wrapper with a client that shares a mapped file rather than a System V
// segment, and a task that can reach that file in the slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/channels/shared_segment.h"
#include "wrapper/wrapper_testutil.h"

namespace {

TEST(WrapperMappedSegment, TaskTruncatingTheFileEndsTheJobAsALostClient) {
    SLOT s;
    s.put("dravo_mmap_file", std::string(SHARED_SEGMENT_SIZE, '\0'));
    // The test stands in for the client: its pid keeps the client alive
    // without heartbeats.
    s.put("init_data.xml", "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>" +
                               std::to_string(getpid()) + "</client_pid>\n</app_init_data>\n");
    s.job(
        "<task><application>/bin/sh</application><command_line>-c "
        "'echo $$@$(stat -L -c %i /proc/$$/ns/pid) > task_pid; "
        ": > dravo_mmap_file; exec sleep 120'</command_line></task>\n");
    EXPECT_EQ(s.run({}, 60), 0) << s.log();
    EXPECT_TRUE(log_has(
        s, "dravo_mmap_file shrank while mapped: the client can no longer be reached - exiting"))
        << s.log();
    EXPECT_FALSE(log_has(s, "SIGBUS")) << s.log();
    int task_pid = pid_from_text(s.read("task_pid"));
    ASSERT_GT(task_pid, 0);
    EXPECT_TRUE(wait_until(30, [&] { return process_gone(task_pid); }))
        << "the task outlived the job";
}

}  // namespace
