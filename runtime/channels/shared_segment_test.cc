// The message channels and both kinds of region, between processes too.
#include "runtime/channels/shared_segment.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// The segment is a plain member, so these tests run the channel functions in ordinary memory with
// no second process. SHARED_SEGMENT has no initialisers, so SetUp must clear it: an indeterminate
// flag could make a channel look full before anything was sent.
class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_shared_segment(seg); }
    SHARED_SEGMENT seg;
    // Exactly the 1024 bytes channel_receive requires of its destination.
    char out[MESSAGE_CHANNEL_SIZE];
};

TEST_F(ChannelTest, LongTextArrivesCutTo1022Characters) {
    std::string text(1030, 'x');
    // Index 1021 holds the 1022nd character, the last one that fits. Marking it shows that the cut
    // falls right after it: characters 1022 to 1029 are dropped, and a cut one earlier would lose
    // the 'y'.
    text[1021] = 'y';
    ASSERT_TRUE(channel_send(seg.status_out, text.c_str()));
    ASSERT_TRUE(channel_receive(seg.status_out, out));
    EXPECT_EQ(strlen(out), MAX_MESSAGE_LENGTH);
    EXPECT_EQ(out[1021], 'y');
}

TEST_F(ChannelTest, FullChannelKeepsWaitingMessage) {
    ASSERT_TRUE(channel_send(seg.control_in, "<suspend/>"));
    EXPECT_FALSE(channel_send(seg.control_in, "<resume/>"));
    ASSERT_TRUE(channel_receive(seg.control_in, out));
    EXPECT_STREQ(out, "<suspend/>");
    // The receive above emptied the channel, so this first force behaves like a plain send; the
    // second one is the overwrite under test.
    channel_force(seg.control_in, "<quit/>");
    channel_force(seg.control_in, "<abort/>");
    ASSERT_TRUE(channel_receive(seg.control_in, out));
    EXPECT_STREQ(out, "<abort/>");
}

TEST_F(ChannelTest, EmptyChannelLeavesBufferUntouched) {
    strcpy(out, "before");
    EXPECT_FALSE(channel_receive(seg.heartbeat_in, out));
    EXPECT_STREQ(out, "before");
    EXPECT_FALSE(channel_has_message(seg.heartbeat_in));
}

TEST_F(ChannelTest, UnterminatedTextNeverReadPastChannel) {
    // A misbehaving peer fills the whole text field with no terminator; the
    // next channel's bytes must not leak into the message.
    memset(seg.status_out.text, 'a', sizeof seg.status_out.text);
    // Setting the flag by hand bypasses channel_send, which would have limited the text to 1022
    // characters. All 1023 bytes of the field are now 'a', so the receiver has to stop by count
    // and leave the last one out.
    seg.status_out.full = 1;
    // trickle_up_out directly follows status_out in the segment, so a read running past the field
    // would pick up a 'B'.
    memset(&seg.trickle_up_out, 'B', sizeof seg.trickle_up_out);
    ASSERT_TRUE(channel_receive(seg.status_out, out));
    EXPECT_EQ(strlen(out), MAX_MESSAGE_LENGTH);
    EXPECT_EQ(std::string(out).find('B'), std::string::npos);
}

// Each offset is the channel's position times 1024, for example 3 * 1024 = 3072 for graphics_out.
// Swapping two channels would keep the total size and pass the header's static_asserts, but both
// sides find channels by offset, so the order is checked here.
TEST(SharedSegment, LayoutOffsets) {
    EXPECT_EQ(offsetof(SHARED_SEGMENT, control_in), 0u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, graphics_out), 3072u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, heartbeat_in), 4096u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, status_out), 5120u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, trickle_down_in), 7168u);
}

TEST(SharedSegment, SystemVSegmentCarriesMessagesBetweenProcesses) {
    // The low 24 bits of the process id go under a fixed top byte, so test processes running side
    // by side normally get different keys: id 0x1234 gives 0x5d001234.
    key_t key = static_cast<key_t>(0x5d000000 | (getpid() & 0xffffff));
    void* p = nullptr;
    ASSERT_EQ(create_shmem_segment(key, SHARED_SEGMENT_SIZE, 0, &p), 0);
    auto* seg = static_cast<SHARED_SEGMENT*>(p);
    clear_shared_segment(*seg);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* q = nullptr;
        // The child inherits the parent's mapping across fork, but attaches by key to exercise the
        // lookup an unrelated process would need. It leaves through _exit so that the test
        // runner's exit handlers do not run a second time.
        if (attach_shmem(key, &q) != 0) _exit(2);
        auto* s = static_cast<SHARED_SEGMENT*>(q);
        char buf[MESSAGE_CHANNEL_SIZE];
        // Echo one control message back on the status channel.
        for (int i = 0; i < 5000 && !channel_receive(s->control_in, buf); i++) usleep(1000);
        _exit(channel_send(s->status_out, buf) ? 0 : 3);
    }
    ASSERT_TRUE(channel_send(seg->control_in, "<quit/>\n"));
    int status = 0;
    // The child sends its echo before it exits, so once it has been reaped the reply is already
    // waiting and the receive below needs no polling.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    char out[MESSAGE_CHANNEL_SIZE];
    ASSERT_TRUE(channel_receive(seg->status_out, out));
    EXPECT_STREQ(out, "<quit/>\n");

    EXPECT_EQ(describe_shmem_segment(key), 0);
    EXPECT_EQ(detach_shmem_segment(p), 0);
    EXPECT_EQ(remove_shmem_segment(key), 0);
    EXPECT_EQ(remove_shmem_segment(key), 0);  // already gone is not an error
    void* q = nullptr;
    testing::internal::CaptureStderr();
    // With the segment removed, the key lookup itself fails, hence RC_SHMGET and not RC_SHMAT.
    // Standard error is captured because the failure report goes there.
    EXPECT_EQ(attach_shmem(key, &q), RC_SHMGET);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("shmget in attach_shmem"),
              std::string::npos);
    EXPECT_EQ(describe_shmem_segment(key), RC_SHMGET);
}

class MappedFileTest : public ::testing::Test {
  protected:
    // Must stay declared before path, whose initialiser calls dir.file; members are initialised in
    // declaration order.
    TEMP_DIR dir;
    std::string path = dir.file("dravo_mmap_file");
};

TEST_F(MappedFileTest, EmptyOrMissingFileCannotBeMapped) {
    // Starts non-null so that the check below proves the failed call reset the pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(map_shared_file(path.c_str(), &p), RC_SHMGET);
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(write_text_file(path, ""));
    EXPECT_EQ(map_shared_file(path.c_str(), &p), RC_SHMGET);
    EXPECT_EQ(create_shared_file_mapping(path.c_str(), 0, &p), RC_SHMGET);
}

TEST_F(MappedFileTest, CreatorExtendsFileAndBothSidesShareIt) {
    ASSERT_TRUE(write_text_file(path, "short"));
    void* creator = nullptr;
    ASSERT_EQ(create_shared_file_mapping(path.c_str(), SHARED_SEGMENT_SIZE, &creator), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), SHARED_SEGMENT_SIZE);
    clear_shared_segment(*static_cast<SHARED_SEGMENT*>(creator));

    void* app = nullptr;
    // A second, separate mapping of the same file. A message sent through one and received through
    // the other shows that both reach the same pages.
    ASSERT_EQ(map_shared_file(path.c_str(), &app), 0);
    ASSERT_TRUE(channel_send(static_cast<SHARED_SEGMENT*>(app)->status_out, "<fraction_done>"));
    char out[MESSAGE_CHANNEL_SIZE];
    ASSERT_TRUE(channel_receive(static_cast<SHARED_SEGMENT*>(creator)->status_out, out));
    EXPECT_STREQ(out, "<fraction_done>");
    EXPECT_EQ(unmap_shared_file(app, SHARED_SEGMENT_SIZE), 0);
    EXPECT_EQ(unmap_shared_file(creator, SHARED_SEGMENT_SIZE), 0);
}

// Maps a fresh file of the segment's size at path: the region, or null.
SHARED_SEGMENT* map_segment_file(const std::string& path) {
    void* p = nullptr;
    if (create_shared_file_mapping(path.c_str(), SHARED_SEGMENT_SIZE, &p) != 0) return nullptr;
    return static_cast<SHARED_SEGMENT*>(p);
}

// The application's side of a mapped segment whose file is truncated under
// it: every access afterwards must still work. Exit 0 when it did.
int truncated_region_helper(const std::vector<std::string>& args) {
    // Runs in a process of its own, since the guard covers one region per process and an unhandled
    // bus error would end the test runner. Each nonzero result names the step that failed.
    SHARED_SEGMENT* seg = map_segment_file(args.at(0));
    if (!seg || guard_mapped_region(seg, SHARED_SEGMENT_SIZE) != 0) return 2;
    // The region must not count as lost yet; otherwise the final check could not tie the loss to
    // the truncation.
    if (!channel_send(seg->control_in, "<quit/>") || mapped_region_lost()) return 3;
    if (truncate(args.at(0).c_str(), 0) != 0) return 4;
    char out[MESSAGE_CHANNEL_SIZE];
    // The peer's pages are gone: what it wrote is gone with them.
    if (channel_receive(seg->control_in, out)) return 5;
    // This write lands in the private replacement memory, whose zero flag reads as an empty
    // channel, so the send succeeds although no peer will see it.
    if (!channel_send(seg->status_out, "<current_cpu_time>1</current_cpu_time>")) return 6;
    return mapped_region_lost() ? 0 : 7;
}
HELPER_REGISTRATION truncated_region("truncated_region", truncated_region_helper);

void exit_42(int) {
    // 42 differs from every value the helper below returns, so that exit code shows this handler
    // ran. _exit may be called from a signal handler.
    _exit(42);
}

// A bus error the guard does not own, from a fault in another truncated
// mapping or sent by kill, must reach the handler that was there before.
int foreign_bus_error_helper(const std::vector<std::string>& args) {
    // Has to be installed before guard_mapped_region, which passes foreign bus errors to the
    // handler it found in place.
    signal(SIGBUS, exit_42);
    SHARED_SEGMENT* guarded = map_segment_file(args.at(1) + "/guarded");
    if (!guarded || guard_mapped_region(guarded, SHARED_SEGMENT_SIZE) != 0) return 2;
    if (args.at(0) == "kill") {
        kill(getpid(), SIGBUS);
    } else {
        std::string other = args.at(1) + "/other";
        // This mapping lies outside the guarded one. Once its file is truncated to nothing,
        // reading the channel's flag raises the bus error.
        SHARED_SEGMENT* seg = map_segment_file(other);
        if (!seg || truncate(other.c_str(), 0) != 0) return 3;
        char out[MESSAGE_CHANNEL_SIZE];
        (void)channel_receive(seg->control_in, out);
    }
    // Reached only if the earlier handler did not end the process. 4 means the guard took the
    // error for its own region's, 5 that the error was lost without a mark; the test fails on
    // both.
    return mapped_region_lost() ? 4 : 5;
}
HELPER_REGISTRATION foreign_bus_error("foreign_bus_error", foreign_bus_error_helper);

TEST_F(MappedFileTest, TruncatedFileNeverCrashesItsReader) {
    HELPER_CHILD child = start_helper("truncated_region", {path});
    int status = finish_helper(child, 30);
    // Checked first because a death by SIGBUS is an end by signal, for which the exit code below
    // would mean nothing.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MappedFileTest, OtherBusErrorsGoToTheEarlierHandler) {
    for (const char* how : {"fault", "kill"}) {
        HELPER_CHILD child = start_helper("foreign_bus_error", {how, dir.path()});
        int status = finish_helper(child, 30);
        ASSERT_TRUE(WIFEXITED(status)) << how << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 42) << how;
    }
}

}  // namespace
