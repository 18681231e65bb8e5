// The runtime under direct control with a real client region: the probe
// program started in a slot whose init data names a System V segment or
// the mapped file, and the test playing the client on the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "runtime/channels/shared_segment.h"
#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"

namespace {

std::string probe_path() {
    return RUNTIME_PROBE_EXE;
}

// Starts the probe in dir with its standard output in probe.out there.
int start_probe(const TEMP_DIR& dir, const std::vector<std::string>& argv) {
    PROGRAM_OPTIONS o;
    o.dir = dir.path();
    o.output_file = dir.file("probe.out");
    return start_program(argv, o).pid;
}

enum REGION { SYSTEM_V, MAPPED_FILE };

class CLIENT_SLOT {
  public:
    explicit CLIENT_SLOT(REGION region, int client_pid = 0) {
        void* p = nullptr;
        if (region == SYSTEM_V) {
            key = static_cast<key_t>(0x5e000000 | ((getpid() & 0xfffff) << 4));
            while (shmem_segment_exists(key)) key++;
            EXPECT_EQ(create_shmem_segment(key, SHARED_SEGMENT_SIZE, 0, &p), 0);
        } else {
            EXPECT_EQ(create_shared_file_mapping(dir.file("dravo_mmap_file").c_str(),
                                                 SHARED_SEGMENT_SIZE, &p),
                      0);
        }
        segment = static_cast<SHARED_SEGMENT*>(p);
        if (segment) clear_shared_segment(*segment);
        EXPECT_TRUE(write_text_file(dir.file("init_data.xml"),
                                    "<app_init_data>\n<shm_key>" + std::to_string(key) +
                                        "</shm_key>\n<client_pid>" + std::to_string(client_pid) +
                                        "</client_pid>\n</app_init_data>\n"));
    }
    ~CLIENT_SLOT() {
        if (pid > 0 && wait_child(pid, 0.1) == -1) kill(pid, SIGKILL);
        if (!segment) return;
        if (key == -1) {
            unmap_shared_file(segment, SHARED_SEGMENT_SIZE);
        } else {
            detach_shmem_segment(segment);
            (void)remove_shmem_segment(key);
        }
    }

    // Starts the probe with dravo_init_default (direct control on); its
    // standard output goes to probe.out in the slot.
    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{probe_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        started = wall_clock_time();
        pid = start_probe(dir, argv);
        // Running lines show the runtime has started and attached.
        wait_until(5, [&] { return output().find("running") != std::string::npos; });
    }
    void send(const char* text) { ASSERT_TRUE(channel_send(segment->control_in, text)); }
    // The exit code, -1 for no exit in time or an end by a signal.
    int finish(double seconds) {
        int status = wait_child(pid, seconds);
        pid = -1;
        ended = wall_clock_time();
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const { return read_text_file(dir.file("probe.out")); }
    std::string log() const { return read_text_file(dir.file("stderr.txt")); }
    // No new line comes within seconds.
    bool quiet_for(double seconds) const {
        size_t before = lines();
        sleep_seconds(seconds);
        return lines() == before;
    }
    size_t lines() const {
        std::string out = output();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }

    TEMP_DIR dir;
    key_t key = -1;
    SHARED_SEGMENT* segment = nullptr;
    int pid = -1;
    double started = 0, ended = 0;
};

TEST(DirectControl, QuitAndAbortEndTheProcessInBothRegions) {
    struct CASE {
        REGION region;
        const char* message;
        int status;
    } cases[] = {
        {SYSTEM_V, "<quit/>\n", 0},           {MAPPED_FILE, "<quit/>\n", 0},
        {SYSTEM_V, "<abort/>\n", 194},        {MAPPED_FILE, "<abort/>\n", 194},
        {SYSTEM_V, "<abort/>\n<quit/>\n", 0},
    };
    for (const CASE& c : cases) {
        CLIENT_SLOT slot(c.region);
        slot.start({"default", "serve", "20"});
        ASSERT_NE(slot.output().find("standalone=0"), std::string::npos)
            << slot.output() << slot.log();
        slot.send(c.message);
        double sent = wall_clock_time();
        EXPECT_EQ(slot.finish(5), c.status) << c.message << slot.log();
        EXPECT_LT(slot.ended - sent, 1.0) << "one tick to read, one to exit";
        EXPECT_EQ(access(slot.dir.file("dravo_lockfile").c_str(), F_OK), -1)
            << "the exit path released the lock";
        EXPECT_EQ(access(slot.dir.file("dravo_finish_called").c_str(), F_OK), -1);
    }
}

TEST(DirectControl, SuspendHoldsTheApplicationAndAQuitStillEndsIt) {
    CLIENT_SLOT slot(MAPPED_FILE);
    slot.start({"default", "serve", "20"});
    slot.send("<suspend/>");
    // A tick to read it, a tick to hold the worker.
    ASSERT_TRUE(wait_until(3, [&] { return slot.quiet_for(0.3); })) << "held by the suspend";
    size_t held = slot.lines();
    sleep_seconds(1.5);  // a window in which nothing may be printed
    EXPECT_EQ(slot.lines(), held) << "no line printed while suspended";
    slot.send("<resume/>");
    // The hold checks once a second.
    EXPECT_TRUE(wait_until(3, [&] { return slot.lines() > held + 5; }))
        << "running again after the resume";
    slot.send("<suspend/>");
    ASSERT_TRUE(wait_until(3, [&] { return slot.quiet_for(0.3); }));
    slot.send("<quit/>");
    double sent = wall_clock_time();
    EXPECT_EQ(slot.finish(5), 0) << slot.log();
    EXPECT_LT(slot.ended - sent, 2.5) << "a held worker sees the exit within a second";
}

TEST(DirectControl, PeriodicStatusMessagesCarryTheCpuTimes) {
    CLIENT_SLOT slot(SYSTEM_V);
    slot.start({"default", "serve", "20"});
    char text[MESSAGE_CHANNEL_SIZE];
    ASSERT_TRUE(wait_until(2, [&] { return channel_receive(slot.segment->status_out, text); }));
    // Before the application sets a fraction the message has none.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("<current_cpu_time>[0-9]\\.[0-9]{6}e[-+][0-9]{2}</current_cpu_time>\n"
                         "<checkpoint_cpu_time>0\\.000000e\\+00</checkpoint_cpu_time>\n")))
        << text;
    slot.send("<quit/>");
    EXPECT_EQ(slot.finish(5), 0);
}

TEST(DirectControl, AClientProcessThatDiesIsNoticedWithinTenSeconds) {
    pid_t client = start_idle_child();
    CLIENT_SLOT slot(SYSTEM_V, client);
    slot.start({"default", "serve", "30"});
    ASSERT_NE(slot.output().find("standalone=0"), std::string::npos);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    double gone = wall_clock_time();
    EXPECT_EQ(slot.finish(15), 0) << slot.log();
    // The probe's hundred ticks run a little over ten seconds on a loaded
    // machine, and under the sanitizers more.
    EXPECT_LT(slot.ended - gone, 12);
    EXPECT_NE(slot.log().find(" DRAVO client no longer exists - exiting\n"), std::string::npos)
        << slot.log();
}

TEST(DirectControl, ARegionSmallerThanEightChannelsMeansStandalone) {
    TEMP_DIR dir;
    void* p = nullptr;
    ASSERT_EQ(create_shared_file_mapping(dir.file("dravo_mmap_file").c_str(), 4096, &p), 0);
    unmap_shared_file(p, 4096);
    ASSERT_TRUE(write_text_file(dir.file("init_data.xml"),
                                "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n"));
    int status = wait_child(start_probe(dir, {probe_path(), "driver", "finish", "0"}), 10);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_text_file(dir.file("probe.out")).find("standalone=1"), std::string::npos);
    std::string log = read_text_file(dir.file("stderr.txt"));
    EXPECT_NE(log.find("shared memory region of 4096 bytes is too small"), std::string::npos)
        << log;
}

// The exit runs while the application may be anywhere, here nearly always
// inside the heap: it must not wait on a lock the interrupted code holds.
TEST(DirectControl, AQuitEndsAnApplicationBusyInTheHeap) {
    for (int i = 0; i < 5; i++) {
        CLIENT_SLOT slot(SYSTEM_V);
        slot.start({"default", "churn", "20"});  // busy in the heap once it says so
        slot.send("<quit/>");
        EXPECT_EQ(slot.finish(5), 0) << "run " << i << "\n" << slot.log();
    }
}

}  // namespace
