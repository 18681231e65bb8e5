// The client's channels as the timer tick reads and writes them: a state
// and a segment of the test's own, driven tick by tick, and the
// application's status calls on the process-wide state (no runtime is
// started in this binary, so nothing else touches it).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/channels/shared_segment.h"
#include "runtime/client_channels.h"
#include "runtime/graphics.h"
#include "runtime/runtime_state.h"
#include "runtime/status_messages.h"
#include "runtime/sys/sys_utils.h"
#include "runtime/timer.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Time passes here when the test calls timer_tick, and the test also plays the client at the other
// end of the channels. Ten ticks make a second, so thirty seconds without a heartbeat are 300
// calls, not a real wait.
class ChannelTick : public ::testing::Test {
  protected:
    // Table tests call this again for each case. It clears the segment and replaces the whole
    // state, options included, so a case has to set its own options after the call, not before.
    void SetUp() override {
        clear_shared_segment(seg);
        s = std::make_unique<RUNTIME_STATE>();
        s->segment = &seg;
        // Counted in ticks from tick 0: 300 is thirty seconds. A test that runs fewer ticks needs
        // no heartbeat message.
        s->heartbeat_deadline = 300;
        s->checkpoint_countdown = 300;
        s->options.accept_control = 1;
        s->options.watch_heartbeat = 1;
        // No graphics program in the test's directory: looked up once, absent.
        s->graphics_lookup_pending = false;
    }
    // Sends and then runs the one tick that should read the message. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    TIMER_TICK_RESULT send_control(const char* text) {
        EXPECT_TRUE(channel_send(seg.control_in, text));
        return timer_tick(*s);
    }
    // Ticks up to the next whole second, where the once-per-second work runs.
    void to_next_second() {
        // At least one tick runs even when the count is already a multiple of ten: from 550 this
        // goes on to 560, so a call cannot pass without reaching a new second.
        do {
            // A failed ASSERT leaves this helper but not the test that called it.
            ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
        } while (s->tick_count % 10 != 0);
    }
    // Receiving also frees the channel, so a test that takes a message makes room for the next
    // one. The "(empty)" text lets a missing message be compared like any other.
    std::string take(MESSAGE_CHANNEL& channel) {
        char out[MESSAGE_CHANNEL_SIZE];
        return channel_receive(channel, out) ? out : "(empty)";
    }

    // Declared before the state that points to it, so it is destroyed after that state.
    SHARED_SEGMENT seg;
    std::unique_ptr<RUNTIME_STATE> s;
};

TEST_F(ChannelTick, WithoutDirectControlRequestsOnlySetFlags) {
    EXPECT_EQ(send_control("<suspend/>\n"), TIMER_CONTINUE);
    EXPECT_EQ(s->status.suspended, 1);
    EXPECT_EQ(send_control("<resume/>\n"), TIMER_CONTINUE);
    EXPECT_EQ(s->status.suspended, 0);
    // Set to 0 first, so that the 1 expected below can come from nothing but the message.
    s->have_network = 0;
    // Four requests share one message, and one tick has to act on all of them instead of stopping
    // at the first match.
    EXPECT_EQ(send_control("<quit/>\n<abort/>\n<reread_app_info/>\n<network_available/>\n"),
              TIMER_CONTINUE);
    EXPECT_EQ(s->status.quit_request, 1);
    EXPECT_EQ(s->status.abort_request, 1);
    EXPECT_EQ(s->status.reread_app_info, 1);
    EXPECT_EQ(s->have_network, 1);
    EXPECT_FALSE(s->exit_requested);
    EXPECT_FALSE(channel_has_message(seg.control_in)) << "the message was taken";
}

TEST_F(ChannelTick, ControlIsReadOnlyWhenAccepted) {
    s->options.accept_control = 0;
    EXPECT_EQ(send_control("<suspend/>"), TIMER_CONTINUE);
    EXPECT_EQ(s->status.suspended, 0);
    // With the option off the message is left in the channel, not received and dropped.
    EXPECT_TRUE(channel_has_message(seg.control_in));
}

TEST_F(ChannelTick, UnderDirectControlQuitOutranksAbortAndEndsTheThread) {
    struct CASE {
        const char* text;
        // The exit status the tick records: 0 for a quit, 194 for an abort. The first case names
        // the abort before the quit and still expects 0, so the order in the text does not decide.
        int status;
    } cases[] = {{"<abort/>\n<quit/>\n", 0}, {"<quit/>", 0}, {"<abort/>", 194}};
    for (const CASE& c : cases) {
        // The case before left exit_requested set; without a new state the checks below would pass
        // on its leftovers.
        SetUp();
        s->options.direct_control = 1;
        EXPECT_EQ(send_control(c.text), TIMER_END_THREAD) << c.text;
        EXPECT_TRUE(s->exit_requested);
        EXPECT_EQ(s->requested_exit_status, c.status) << c.text;
    }
}

TEST_F(ChannelTick, UnderDirectControlACriticalSectionDefersSuspendAndQuit) {
    s->options.direct_control = 1;
    // Any depth above 0 counts as inside the section. The suspend is then remembered in
    // suspend_pending while status.suspended stays 0.
    s->critical_depth = 1;
    EXPECT_EQ(send_control("<suspend/>"), TIMER_CONTINUE);
    EXPECT_EQ(s->status.suspended, 0);
    EXPECT_TRUE(s->suspend_pending);
    // A resume before the section ends cancels the pending suspend.
    EXPECT_EQ(send_control("<resume/>"), TIMER_CONTINUE);
    EXPECT_FALSE(s->suspend_pending);
    EXPECT_EQ(send_control("<suspend/>"), TIMER_CONTINUE);
    // Nothing is sent when the section ends, so the next tick has to act on the remembered suspend
    // with an empty channel.
    s->critical_depth = 0;
    EXPECT_EQ(timer_tick(*s), TIMER_CONTINUE) << "no message: the deferred suspend";
    EXPECT_EQ(s->status.suspended, 1);
    EXPECT_FALSE(s->suspend_pending);

    s->critical_depth = 1;
    // A deferred quit has no pending flag of its own: quit_request is set at once, and a later
    // tick outside the section turns it into the exit. The state is also suspended by now, which
    // must not hold the quit back.
    EXPECT_EQ(send_control("<quit/>"), TIMER_CONTINUE);
    EXPECT_EQ(s->status.quit_request, 1);
    EXPECT_FALSE(s->exit_requested);
    s->critical_depth = 0;
    EXPECT_EQ(timer_tick(*s), TIMER_END_THREAD);
    EXPECT_EQ(s->requested_exit_status, 0);
}

TEST_F(ChannelTick, HeartbeatMessages) {
    struct CASE {
        const char* text;
        // Expected values. 1 and 2 are what the loop puts in beforehand, so they mean "left
        // unchanged": nan, the overflowing 1e999 and the text abc are all refused, and the old
        // figure stays.
        double wss, max_wss;
        int suspend_network;
    } cases[] = {
        {"<wss>1.5e6</wss>\n<max_wss>2e6</max_wss>\n", 1.5e6, 2e6, 0},
        {"<wss>nan</wss>\n<max_wss>1e999</max_wss>\n", 1, 2, 0},
        {"<wss>abc</wss>\n<suspend_network>1</suspend_network>\n", 1, 2, 1},
        {"<suspend_network/>", 1, 2, 1},
        {"<heartbeat/>", 1, 2, 0},
    };
    for (const CASE& c : cases) {
        SetUp();
        s->status.wss = 1;
        s->status.max_wss = 2;
        // Starts at 1 because this flag, unlike the two sizes, does not keep its old value: a
        // heartbeat without the element sets it back to 0. Both the bare element and the one
        // holding 1 turn it on.
        s->status.suspend_network = 1;
        ASSERT_TRUE(channel_send(seg.heartbeat_in, c.text));
        ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
        EXPECT_EQ(s->status.wss, c.wss) << c.text;
        EXPECT_EQ(s->status.max_wss, c.max_wss) << c.text;
        EXPECT_EQ(s->status.suspend_network, c.suspend_network) << c.text;
    }
}

TEST_F(ChannelTick, AHeartbeatMovesTheDeadlineThirtySecondsOn) {
    // Stops at 250, short of the first deadline of 300, so the message arrives while the client
    // still counts as alive.
    for (int i = 0; i < 250; i++) ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    ASSERT_TRUE(channel_send(seg.heartbeat_in, "<heartbeat/>\n"));
    ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    // The message is read in tick 251, and the new deadline is that tick plus 300, which is 551.
    EXPECT_EQ(s->heartbeat_deadline, 251 + 300);
    // Reaches tick 550, well past the old deadline of 300, so a flag still at 0 shows that the
    // deadline really moved.
    for (int i = 0; i < 299; i++) ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    EXPECT_EQ(s->status.no_heartbeat, 0) << "tick 550 is not past the deadline";
    // Runs on to tick 560, the first whole second after the deadline of 551.
    to_next_second();
    EXPECT_EQ(s->status.no_heartbeat, 1);
}

TEST_F(ChannelTick, PeriodicStatusMapsTheFractionIntoTheClientRange) {
    s->options.report_status = 1;
    s->runtime_init_data.fraction_done_start = 0.2;
    s->runtime_init_data.fraction_done_end = 0.6;
    // The reported CPU time is the earlier total plus this run's user and system time: 10 + 2 +
    // 0.5 = 12.5, printed as 1.250000e+01.
    s->initial_cpu_time = 10;
    s->saved_user_time = 2;
    s->saved_system_time = 0.5;
    s->last_checkpoint_cpu_time = 11;
    // A negative fraction means that none has been set, and the element is then left out of the
    // message.
    s->fraction_done = -1;
    to_next_second();
    EXPECT_EQ(take(seg.status_out),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.100000e+01</checkpoint_cpu_time>\n")
        << "no fraction before the application sets one";

    // Half of this task maps to 0.2 + 0.5 * (0.6 - 0.2) = 0.4, the figure expected in the message.
    s->fraction_done = 0.5;
    s->want_network = 1;
    s->bytes_received = 2048;
    to_next_second();
    EXPECT_EQ(take(seg.status_out),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.100000e+01</checkpoint_cpu_time>\n"
              "<want_network>1</want_network>\n"
              "<fraction_done>4.000000e-01</fraction_done>\n"
              "<bytes_received>2048.000000</bytes_received>\n");

    // An unread message keeps this second's out; while suspended none is made.
    ASSERT_TRUE(channel_send(seg.status_out, "unread"));
    to_next_second();
    EXPECT_EQ(take(seg.status_out), "unread");
    // The channel was emptied just above, so an empty channel after the next second is due to the
    // suspend and not to a lack of room.
    s->status.suspended = 1;
    to_next_second();
    EXPECT_EQ(take(seg.status_out), "(empty)");
}

TEST_F(ChannelTick, TrickleUpNoticesWaitForRoom) {
    s->options.relay_trickle_up = 1;
    s->have_new_trickle_up = true;
    s->have_new_upload_file = true;
    ASSERT_TRUE(channel_send(seg.trickle_up_out, "unread"));
    to_next_second();
    // The flags act as the queue: they are cleared once the message has gone out, so a full
    // channel delays a notice without losing it.
    EXPECT_TRUE(s->have_new_trickle_up) << "kept for the next second";
    EXPECT_EQ(take(seg.trickle_up_out), "unread");
    to_next_second();
    // Both notices travel in one message, and both flags are cleared with it.
    EXPECT_EQ(take(seg.trickle_up_out), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_FALSE(s->have_new_trickle_up);
    EXPECT_FALSE(s->have_new_upload_file);
    to_next_second();
    EXPECT_EQ(take(seg.trickle_up_out), "(empty)");
}

TEST_F(ChannelTick, UploadStatusFilesAreReadOnTheClientsNotice) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("dravo_ufs_out.dat"), "<status>0</status>\n"));
    // The number's prefix sets its base, so 0x10 is stored as 16.
    ASSERT_TRUE(write_text_file(dir.file("dravo_ufs_hex.dat"), "<status>0x10</status>\n"));
    ASSERT_TRUE(write_text_file(dir.file("dravo_ufs_bad.dat"), "<status>none</status>\n"));
    // Too large for a 32-bit int, whose maximum is 2147483647. It is reported as unparsable and
    // not stored cut down to some other status.
    ASSERT_TRUE(write_text_file(dir.file("dravo_ufs_big.dat"), "<status>99999999999</status>\n"));
    // Without the prefix the file is passed over, although its content would parse.
    ASSERT_TRUE(write_text_file(dir.file("other.dat"), "<status>5</status>\n"));
    testing::internal::CaptureStderr();
    scan_upload_status_files(*s, dir.path().c_str());
    scan_upload_status_files(*s, dir.path().c_str());  // seen again: nothing new
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" handle_upload_file_status: can't parse <status>none</status>\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("can't parse <status>99999999999"), std::string::npos) << log;
    const UPLOAD_STATUS_TABLE& t = s->upload_statuses;
    // Five files and two scans leave two entries: the bad and the oversized status add none, and a
    // name already in the table is not added again.
    ASSERT_EQ(t.count, 2);
    for (int i = 0; i < 2; i++) {
        // Names are stored without the "dravo_ufs_" prefix. Directory order is not fixed, so
        // entries are matched by name and not by index.
        std::string name = t.entries[i].name;
        EXPECT_TRUE(name == "out.dat" || name == "hex.dat") << name;
        EXPECT_EQ(t.entries[i].status, name == "out.dat" ? 0 : 16);
    }
}

// The tick just raises the flag. Looking for the message file is left to
// dravo_receive_trickle_down, which the application calls.
TEST_F(ChannelTick, TrickleDownNotices) {
    s->options.relay_trickle_down = 1;
    s->have_trickle_down = false;
    ASSERT_TRUE(channel_send(seg.trickle_down_in, "<have_trickle_down/>"));
    ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    EXPECT_TRUE(s->have_trickle_down);
}

TEST(GraphicsMessage, TheLargestModeWinsAndDisplayElementsAreRead) {
    struct CASE {
        const char* text;
        // Modes are ranked by number, and position does not matter: full screen (3) beats the
        // window (2) named before it, and quit (6) beats the window named after it. 0 means that
        // no mode was found.
        int mode;
    } cases[] = {
        {"<mode_window/>\n<mode_fullscreen/>\n", 3},
        {"<mode_hide_graphics/>", 1},
        {"<mode_quit/><mode_window/>", 6},
        {"<something_else/>", 0},
    };
    for (const CASE& c : cases) {
        GRAPHICS_MESSAGE m;
        parse_graphics_message(c.text, m);
        EXPECT_EQ(m.mode, c.mode) << c.text;
    }
    GRAPHICS_MESSAGE m;
    parse_graphics_message(
        "<mode_window/>\n<window_station>ws0</window_station>\n<desktop> d1 </desktop>\n"
        "<display>:0.0</display>\n",
        m);
    EXPECT_STREQ(m.window_station, "ws0");
    // The spaces around d1 in the message are trimmed.
    EXPECT_STREQ(m.desktop, "d1");
    EXPECT_STREQ(m.display, ":0.0");
}

// A small graphics program: a script that logs its arguments and stays up.
class GraphicsTick : public ChannelTick {
  protected:
    void SetUp() override {
        // Must come first, since it creates the state the tests then change.
        ChannelTick::SetUp();
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        slot = real;
        ASSERT_NE(getcwd(real, sizeof real), nullptr);
        cwd = real;
        std::string script = slot + "/graphics_program";
        // The exec keeps the shell's process id, so the id held by the runtime is that of the
        // sleeping program and killing it leaves no child behind. Appending lets two instances
        // write to one log.
        ASSERT_TRUE(write_text_file(
            script, "#!/bin/sh\necho \"$0 $*\" >> " + slot + "/graphics.log\nexec sleep 30\n"));
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        // The runtime looks for graphics_app in the current directory, so the whole process moves
        // into the slot until TearDown.
        ASSERT_EQ(chdir(slot.c_str()), 0);
    }
    void TearDown() override {
        // An id of 0 means no such instance is running. The rest are killed and then waited for,
        // so none outlives its test.
        for (int pid : {s->window_pid.load(), s->fullscreen_pid.load()}) {
            if (pid > 0) {
                kill_process(pid);
                wait_for_process(pid);
            }
        }
        ASSERT_EQ(chdir(cwd.c_str()), 0);
    }
    // The answer is expected within the same tick, so one tick lies between the request and
    // reading the reply.
    std::string request(const char* text) {
        EXPECT_TRUE(channel_send(seg.graphics_in, text));
        EXPECT_EQ(timer_tick(*s), TIMER_CONTINUE);
        return take(seg.graphics_out);
    }
    std::string log(int lines) {
        std::string text;
        // The scripts write from their own processes, some time after the tick that started them.
        // On a timeout the text read last is returned, and the caller's check fails with it on
        // show.
        wait_until(5, [&] {
            text = read_text_file(slot + "/graphics.log");
            return std::count(text.begin(), text.end(), '\n') >= lines;
        });
        return text;
    }

    TEMP_DIR dir;
    std::string slot, cwd;
};

TEST_F(GraphicsTick, WithoutAGraphicsAppLinkGraphicsInIsNeverRead) {
    s->graphics_lookup_pending = true;
    ASSERT_TRUE(channel_send(seg.graphics_in, "<mode_window/>"));
    // Twenty ticks are two seconds, so the once-per-second work has run as well and still left the
    // message alone.
    for (int i = 0; i < 20; i++) ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    EXPECT_FALSE(s->graphics_present);
    EXPECT_TRUE(channel_has_message(seg.graphics_in));
    EXPECT_EQ(take(seg.graphics_out), "(empty)");
}

TEST_F(GraphicsTick, WindowFullScreenAndHide) {
    ASSERT_TRUE(write_text_file(slot + "/graphics_app",
                                "<soft_link>" + slot + "/graphics_program</soft_link>\n"));
    // Turns the lookup, disabled by the base fixture, back on for the next tick. The link file has
    // to exist by then, because the lookup is made once.
    s->graphics_lookup_pending = true;
    ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    EXPECT_TRUE(s->graphics_present);
    EXPECT_EQ(take(seg.graphics_out), "<mode_hide_graphics/>") << "graphics became available";

    EXPECT_EQ(request("<mode_window/>\n<display>:0</display>\n"), "<mode_window/>");
    int window = s->window_pid;
    EXPECT_GT(window, 0);
    EXPECT_EQ(request("<mode_window/>"), "<mode_window/>");
    EXPECT_EQ(s->window_pid, window) << "a running window is not started twice";
    // Full screen is a second instance with its own id; the window keeps running beside it.
    EXPECT_EQ(request("<mode_window/><mode_fullscreen/>"), "<mode_fullscreen/>");
    int fullscreen = s->fullscreen_pid;
    EXPECT_GT(fullscreen, 0);
    // The two instances start in either order; the window has no argument.
    std::string started = log(2);
    // With no arguments $* is empty, and echo leaves a space before the newline. That space tells
    // this line from the one with --fullscreen.
    EXPECT_NE(started.find("graphics_program \n"), std::string::npos) << started;
    EXPECT_NE(started.find("graphics_program --fullscreen\n"), std::string::npos) << started;

    // Hide takes the full-screen instance first, then the window.
    EXPECT_EQ(request("<mode_hide_graphics/>"), "<mode_hide_graphics/>");
    // Both hide requests get the same answer, so the two ids are what shows which instance was
    // ended.
    EXPECT_EQ(s->fullscreen_pid, 0);
    EXPECT_EQ(s->window_pid, window);
    EXPECT_EQ(request("<mode_hide_graphics/>"), "<mode_hide_graphics/>");
    EXPECT_EQ(s->window_pid, 0);
    EXPECT_EQ(request("<reread_prefs/>"), "<reread_prefs/>");
}

TEST_F(GraphicsTick, AWindowClosedByTheUserIsNoticedWithinASecond) {
    ASSERT_TRUE(write_text_file(slot + "/graphics_app",
                                "<soft_link>" + slot + "/graphics_program</soft_link>\n"));
    s->graphics_lookup_pending = true;
    ASSERT_EQ(timer_tick(*s), TIMER_CONTINUE);
    // Removes the notice that graphics became available, which would otherwise block the reply to
    // the next request.
    take(seg.graphics_out);
    EXPECT_EQ(request("<mode_window/>"), "<mode_window/>");
    int window = s->window_pid;
    // Waits for the script's log line, so that a program known to be running is killed.
    log(1);
    ASSERT_EQ(kill_process(window), 0);
    ASSERT_TRUE(wait_until(5, [&] { return process_gone(window); }));
    // Nobody asked for this: the once-per-second check finds the process gone, clears the id and
    // tells the client through a hide message.
    to_next_second();
    EXPECT_EQ(s->window_pid, 0);
    EXPECT_EQ(take(seg.graphics_out), "<mode_hide_graphics/>");
}

TEST_F(ChannelTick, WebGraphicsUrlAndRemoteDesktopWaitForAFreeChannel) {
    PENDING_TEXT& url = s->web_graphics_url;
    strcpy(url.text, "http://localhost:8080/");
    // PENDING_READY marks the text as ready to send, so it is set after the text is in place.
    url.state = PENDING_READY;
    PENDING_TEXT& addr = s->remote_desktop_addr;
    strcpy(addr.text, "host:5900");
    addr.state = PENDING_READY;
    ASSERT_TRUE(channel_send(seg.graphics_out, "unread"));
    to_next_second();
    EXPECT_EQ(take(seg.graphics_out), "unread");
    // One message fits per second. The first second is lost to the unread text, the second carries
    // the URL and the third the address.
    to_next_second();
    EXPECT_EQ(take(seg.graphics_out),
              "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    EXPECT_EQ(addr.state, PENDING_READY) << "the channel was taken by the URL";
    to_next_second();
    EXPECT_EQ(take(seg.graphics_out), "<remote_desktop_addr>host:5900</remote_desktop_addr>");
    // Sending puts the state back to idle, so neither text is sent again.
    EXPECT_EQ(url.state, PENDING_IDLE);
    EXPECT_EQ(addr.state, PENDING_IDLE);
}

// The application's calls, on the process-wide state.
class StatusCalls : public ::testing::Test {
  protected:
    // This state outlives each test, and just these fields are reset. A test that depends on
    // another field, such as have_new_trickle_up, has to set it itself.
    void SetUp() override {
        clear_shared_segment(seg);
        runtime_state.segment = &seg;
        runtime_state.standalone = false;
        runtime_state.options = RUNTIME_OPTIONS();
    }
    void TearDown() override {
        // The segment belongs to the fixture, so the global pointer must be cleared before the
        // fixture goes.
        runtime_state.segment = nullptr;
        runtime_state.standalone = false;
    }
    SHARED_SEGMENT seg;
};

TEST_F(StatusCalls, OnDemandReportTextAndAnUnreadMessage) {
    EXPECT_EQ(dravo_report_progress(12.5, 10, 0.25), 0);
    // The refused report is dropped, not queued: the message received below still holds 12.5 and
    // 0.25.
    EXPECT_EQ(dravo_report_progress(13, 10, 0.3), RC_WRITE) << "the client has not read";
    char out[MESSAGE_CHANNEL_SIZE];
    ASSERT_TRUE(channel_receive(seg.status_out, out));
    EXPECT_STREQ(out,
                 "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                 "<fraction_done>2.500000e-01</fraction_done>\n");
    // A zero process id or byte count is left out of the message, while a zero fraction is still
    // sent.
    EXPECT_EQ(dravo_report_progress_ext(1, 0, 0, 4321, 0, 512.5), 0);
    ASSERT_TRUE(channel_receive(seg.status_out, out));
    EXPECT_STREQ(out,
                 "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>0.000000e+00</fraction_done>\n"
                 "<other_pid>4321</other_pid>\n"
                 "<bytes_received>512.500000</bytes_received>\n");
    // The largest figures still make a whole message.
    EXPECT_EQ(dravo_report_progress_ext(1e308, 1e308, 1, 1, 1.7e308, 1.7e308), 0);
    ASSERT_TRUE(channel_receive(seg.status_out, out));
    // Byte counts are written without an exponent, so 1.7e308 takes 309 digits before the point.
    // The closing tag shows that the end was not cut off.
    EXPECT_NE(strstr(out, "</bytes_received>\n"), nullptr) << out;
}

TEST_F(StatusCalls, StandaloneReportsSendNothing) {
    runtime_state.standalone = true;
    // A standalone run gets success and no message, so the application needs no special case.
    EXPECT_EQ(dravo_report_progress(1, 1, 0.5), 0);
    EXPECT_FALSE(channel_has_message(seg.status_out));
}

TEST_F(StatusCalls, TrickleUpNeedsItsOptionAndWritesTheFile) {
    TEMP_DIR dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    runtime_state.have_new_trickle_up = false;
    // Refused before anything is marked: without the option the flag stays false.
    EXPECT_EQ(dravo_send_trickle_up("result", "<x>1</x>\n"), RC_NO_OPTION);
    EXPECT_FALSE(runtime_state.have_new_trickle_up);
    runtime_state.options.relay_trickle_up = 1;
    EXPECT_EQ(dravo_send_trickle_up("result", "<x>1</x>\n"), 0);
    EXPECT_TRUE(runtime_state.have_new_trickle_up);
    EXPECT_EQ(read_text_file("trickle_up.xml"), "<variety>result</variety>\n<x>1</x>\n");
    EXPECT_EQ(dravo_request_upload("out.dat"), 0);
    EXPECT_TRUE(runtime_state.have_new_upload_file);
    EXPECT_EQ(access("dravo_ufr_out.dat", F_OK), 0);
    // The name is appended to the prefix, giving "dravo_ufr_../no/such/dir". No such directory
    // exists, so the marker file cannot be created.
    EXPECT_EQ(dravo_request_upload("../no/such/dir"), RC_FOPEN);

    // Upload results and trickle-down names from the slot directory.
    ASSERT_TRUE(write_text_file("dravo_ufs_out.dat", "<status>0</status>\n"));
    // dravo_upload_status answers from the table, so the files must be scanned before it is asked.
    scan_upload_status_files(runtime_state, ".");
    EXPECT_EQ(dravo_upload_status("out.dat"), 0);
    EXPECT_EQ(dravo_upload_status("other.dat"), RC_NOT_FOUND);
    runtime_state.options.relay_trickle_down = 1;
    runtime_state.have_trickle_down = true;
    char name[64];
    EXPECT_FALSE(dravo_receive_trickle_down(name, sizeof name));
    EXPECT_FALSE(runtime_state.have_trickle_down) << "not scanned again until told";
    ASSERT_TRUE(write_text_file("msg_trickle_down_1", "x"));
    // The earlier search cleared the flag, so the new file is not found until a notice sets it
    // again.
    EXPECT_FALSE(dravo_receive_trickle_down(name, sizeof name));
    runtime_state.have_trickle_down = true;
    EXPECT_TRUE(dravo_receive_trickle_down(name, sizeof name));
    EXPECT_STREQ(name, "msg_trickle_down_1");
    runtime_state.have_trickle_down = true;
    // The name has 18 characters and needs 19 bytes with its terminator; with 10 the call returns
    // false.
    EXPECT_FALSE(dravo_receive_trickle_down(name, 10)) << "a name that does not fit is not cut";
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(StatusCalls, FractionCpuAndNetwork) {
    EXPECT_EQ(dravo_set_fraction_done(0.375), 0);
    EXPECT_EQ(dravo_get_fraction_done(), 0.375);
    runtime_state.last_cpu_time = 42.5;
    double cpu = 0;
    EXPECT_EQ(dravo_job_cpu_time(cpu), 0);
    EXPECT_EQ(cpu, 42.5);
    dravo_want_network();
    // Nonzero while the network is wanted but not yet there. Setting have_network below plays the
    // client's part.
    EXPECT_NE(dravo_network_pending(), 0);
    runtime_state.have_network = 1;
    EXPECT_EQ(dravo_network_pending(), 0);
    dravo_network_done();
    EXPECT_EQ(runtime_state.want_network, 0);
    dravo_set_traffic(1, 2);
    EXPECT_EQ(runtime_state.bytes_sent, 1);
    EXPECT_EQ(runtime_state.bytes_received, 2);
    dravo_set_web_graphics_url("http://x/");
    EXPECT_EQ(runtime_state.web_graphics_url.state, PENDING_READY);
    EXPECT_STREQ(runtime_state.web_graphics_url.text, "http://x/");
    testing::internal::CaptureStderr();
    // One character over the limit. The whole address is refused and the state stays idle, since a
    // shortened address would point elsewhere.
    dravo_set_remote_desktop_addr(std::string(256, 'h').c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "remote desktop address longer than 255 characters ignored"),
              std::string::npos);
    EXPECT_EQ(runtime_state.remote_desktop_addr.state, PENDING_IDLE);
    // 255 characters is the longest address accepted.
    dravo_set_remote_desktop_addr(std::string(255, 'h').c_str());
    EXPECT_EQ(runtime_state.remote_desktop_addr.state, PENDING_READY);
}

}  // namespace
