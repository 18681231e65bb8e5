// The stand-in client's pieces: status messages, the session script, the
// run report and the slot set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "archive/zip_facade.h"
#include "fs/file_ops.h"
#include "records/init_data.h"
#include "runtime/filenames/filenames.h"
#include "tools/slot_client/client_session.h"
#include "tools/slot_client/run_report.h"
#include "tools/slot_client/command_words.h"
#include "tools/slot_client/slot_setup.h"
#include "tools/slot_client/wrapper_process.h"
#include "tools/testing/testutil.h"

namespace {

// Link files here name their targets by absolute path.
std::string absolute(const TEMP_DIR& dir) {
    // realpath needs room for PATH_MAX bytes. It resolves symbolic links too, so a temporary
    // directory reached through a link still compares equal to paths that other code has resolved.
    // If it fails, the directory's own path is used as it is.
    char buf[PATH_MAX];
    return realpath(dir.path().c_str(), buf) ? buf : dir.path();
}

// gtest's ASSERT macros need a function that returns void, and a failure leaves only this helper:
// the calling test is marked as failed but runs on.
void write_file(const std::string& path, const std::string& text) {
    ASSERT_TRUE(write_text_file(path, text)) << path;
}

TEST(StatusMessage, ParsesWhatTheRuntimeSends) {
    JOB_STATUS s;
    ASSERT_TRUE(
        parse_status_message("<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                             "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                             "<fraction_done>2.500000e-01</fraction_done>\n",
                             s));
    // The numbers come in exponent form: 1.250000e+01 reads as 12.5 and 2.500000e-01 as 0.25. The
    // later messages of this test update the same JOB_STATUS rather than start a new one.
    EXPECT_DOUBLE_EQ(s.current_cpu_time, 12.5);
    EXPECT_DOUBLE_EQ(s.checkpoint_cpu_time, 10);
    EXPECT_DOUBLE_EQ(s.fraction_done, 0.25);
    // A message without a fraction keeps the last one; garbage changes nothing.
    ASSERT_TRUE(parse_status_message("<current_cpu_time>2e1</current_cpu_time>\n", s));
    EXPECT_DOUBLE_EQ(s.current_cpu_time, 20);
    EXPECT_DOUBLE_EQ(s.fraction_done, 0.25);
    // This text has no current_cpu_time and no closing newline. It must be refused as a whole: had
    // its 0.9 been stored before the refusal, the next check would no longer find 0.25.
    EXPECT_FALSE(parse_status_message("<fraction_done>0.9</fraction_done>", s));
    EXPECT_DOUBLE_EQ(s.fraction_done, 0.25);
}

TEST(StatusMessage, WellFormedIsExactlyWhatTheRuntimeWrites) {
    // Refused are a text without the current time, one without a newline after the last element,
    // want_network after fraction_done instead of before it, a value that is no number, a text cut
    // off inside a closing tag, and an empty one. The accepted texts show that the elements after
    // the two times may be absent.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"<current_cpu_time>1.250000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n",
         true},
        {"<current_cpu_time>1.250000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
         "<want_network>1</want_network>\n<fraction_done>2.500000e-01</fraction_done>\n"
         "<other_pid>77</other_pid>\n<bytes_sent>1.000000</bytes_sent>\n"
         "<bytes_received>2.000000</bytes_received>\n",
         true},
        {"<checkpoint_cpu_time>1.0e+01</checkpoint_cpu_time>\n", false},
        {"<current_cpu_time>1</current_cpu_time>\n<checkpoint_cpu_time>1</checkpoint_cpu_time>",
         false},
        {"<current_cpu_time>1</current_cpu_time>\n<checkpoint_cpu_time>1</checkpoint_cpu_time>\n"
         "<fraction_done>0.5</fraction_done>\n<want_network>1</want_network>\n",
         false},
        {"<current_cpu_time>x</current_cpu_time>\n<checkpoint_cpu_time>1</checkpoint_cpu_time>\n",
         false},
        {"<current_cpu_time>1</current_cpu_time>\n<checkpoint_cpu_time>1</checkpoint_cpu_time>\n"
         "<fraction_done>0.5</fraction_d",
         false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(status_message_well_formed(c.text), c.ok) << c.text;
}

// Time is a plain argument, so the session is played without any waiting. apply_script turns what
// is due into pending work in state, exchange_messages puts that into the segment, and the test
// plays the wrapper by receiving from the channels.
TEST(Session, ScriptedControlWaitsForAnEmptyChannel) {
    SHARED_SEGMENT seg;
    clear_shared_segment(seg);
    SESSION_SCRIPT script;
    script.suspend_at = 1;
    script.resume_at = 1.5;
    script.stop_heartbeat_at = 3;
    SESSION_STATE state;
    char out[MESSAGE_CHANNEL_SIZE];

    apply_script(script, 0, state);
    // Nothing in the script is due at 0, so no control message is returned. The null says nothing
    // about the heartbeat, which goes out on its own channel and is read next.
    EXPECT_EQ(exchange_messages(seg, 0, state), nullptr);
    ASSERT_TRUE(channel_receive(seg.heartbeat_in, out));
    EXPECT_STREQ(out, "<heartbeat/>\n");

    apply_script(script, 2, state);  // both due at once: sent one per free channel
    EXPECT_STREQ(exchange_messages(seg, 2, state), "<suspend/>");
    EXPECT_TRUE(state.suspended);
    EXPECT_EQ(exchange_messages(seg, 2.1, state), nullptr);  // the wrapper has not read it
    ASSERT_TRUE(channel_receive(seg.control_in, out));
    // The pending resume was held in state while suspend still filled control_in, and it goes out
    // at the first exchange after the wrapper's read.
    EXPECT_STREQ(exchange_messages(seg, 2.2, state), "<resume/>");
    // The flag follows the messages sent, not the script's times: at 2 the resume was already due,
    // yet suspended stayed true until the resume went out.
    EXPECT_FALSE(state.suspended);
    ASSERT_TRUE(channel_receive(seg.control_in, out));

    apply_script(script, 2.3, state);  // already fired: nothing again
    EXPECT_EQ(exchange_messages(seg, 2.3, state), nullptr);

    // Takes out the heartbeat sent since the first one was read. Left there, it would be found by
    // the last check, which could then not show that heartbeats have stopped.
    ASSERT_TRUE(channel_receive(seg.heartbeat_in, out));
    apply_script(script, 3, state);
    EXPECT_FALSE(state.heartbeats);
    exchange_messages(seg, 10, state);
    EXPECT_FALSE(channel_receive(seg.heartbeat_in, out));
}

TEST(Session, ProgressLineShowsStateFirstAndFitsItsWidth) {
    JOB_STATUS s;
    SESSION_STATE state;
    // A status that has received no message has no known fraction, so the line shows --% and not
    // 0%. The last argument is the width; 0 sets no limit.
    EXPECT_NE(progress_line(s, 3, state, 0).find("--%"), std::string::npos);
    ASSERT_TRUE(parse_status_message(
        "<current_cpu_time>12.5</current_cpu_time>\n<checkpoint_cpu_time>10</checkpoint_cpu_time>\n"
        "<fraction_done>0.5</fraction_done>\n",
        s));
    state.suspended = true;
    std::string line = progress_line(s, 3, state, 0);
    EXPECT_EQ(line.compare(0, 10, "suspended "), 0) << line;
    // The bar has 20 cells, so a fraction of 0.5 fills 10 of them.
    EXPECT_NE(line.find("[##########..........]"), std::string::npos) << line;
    EXPECT_NE(line.find(" 50.0%"), std::string::npos) << line;
    EXPECT_NE(line.find("cpu 12.5s (sampled every tenth poll)"), std::string::npos) << line;
    // 80 columns keep every figure, and the bar where there is room for
    // it; fewer cut the end.
    line = progress_line(s, 3, state, 79);
    EXPECT_LE(line.size(), 79u);
    EXPECT_NE(line.find("elapsed 3s"), std::string::npos) << line;
    // A narrower line is the same text cut short, so the state, which comes first, is the last
    // thing to be lost.
    EXPECT_EQ(progress_line(s, 3, state, 30), line.substr(0, 30));

    // Once the CPU time has moved the note has done its work.
    ASSERT_TRUE(parse_status_message("<current_cpu_time>13</current_cpu_time>\n", s));
    line = progress_line(s, 3, state, 79);
    // From 12.5 to 13 the CPU time has moved, so the sampling note is gone, and the bar now fits
    // into 79 columns beside all the figures.
    EXPECT_NE(line.find("cpu 13.0s  ckpt 10.0s  elapsed 3s  [###"), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u);
    // Going back to the first value must not bring the note back: that the time once moved is
    // remembered, not worked out from the latest value.
    ASSERT_TRUE(parse_status_message("<current_cpu_time>12.5</current_cpu_time>\n", s));
    EXPECT_EQ(progress_line(s, 3, state, 0).find("sampled"), std::string::npos);
}

TEST(Report, ExitStatusMeanings) {
    // The statuses are raw, as waitpid hands them over: an exit code sits in the second byte, so
    // 195 << 8 means exit code 195, while a bare SIGKILL in the low bits means death by signal 9.
    struct {
        int wait_status;
        // With exit code 0 these flags decide: marker means finished, neither means not finished,
        // and temp brings in temp_text, whose first line is the seconds and whose second is the
        // reason.
        bool marker, temp;
        const char* temp_text;
        const char* expect;
    } cases[] = {
        {0, true, false, "", "the job finished"},
        {0, false, false, "", "has not finished"},
        {0, false, true, "600\nWaiting to acquire lock\n",
         "in 600 s, reason: Waiting to acquire lock"},
        {195 << 8, false, false, "", "a task failed"},
        {193 << 8, false, false, "", "crashed"},
        {1 << 8, false, false, "", "could not be set up"},
        {SIGKILL, false, false, "", "killed by signal 9"},
        {127 << 8, false, false, "", "could not be started"},
    };
    for (auto& c : cases) {
        std::string text = describe_exit(c.wait_status, c.marker, c.temp, c.temp_text);
        EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    }
}

TEST(Report, OutputArchiveNameIsTheLastZipfilename) {
    // Only zip_output blocks count, and the last name seen wins. In the third row b.zip stands
    // although a later block has no zipfilename; in the fourth the second block's c.zip replaces
    // a.zip. The name inside unzip_input is ignored, which leaves an empty result.
    struct {
        const char* job;
        const char* name;
    } cases[] = {
        {"<job_desc><task/></job_desc>", ""},
        {"<zip_output>\n<zipfilename>a.zip</zipfilename>\n</zip_output>", "a.zip"},
        {"<zip_output><zipfilename>a.zip</zipfilename><zipfilename>b.zip</zipfilename>"
         "</zip_output><zip_output><filename>x</filename></zip_output>",
         "b.zip"},
        {"<zip_output><zipfilename>a.zip</zipfilename></zip_output>"
         "<zip_output><zipfilename>c.zip</zipfilename></zip_output>",
         "c.zip"},
        {"<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>", ""},
    };
    for (auto& c : cases) EXPECT_EQ(output_archive_name(c.job), c.name) << c.job;
}

TEST(Report, ListsTheEntriesOfTheOutputArchiveBehindItsLinkFile) {
    TEMP_DIR slot_dir, project_dir;
    std::string slot = absolute(slot_dir), project = absolute(project_dir);
    write_file(project + "/job.xml",
               "<job_desc><zip_output><zipfilename>out.zip</zipfilename>"
               "<filename>.*</filename></zip_output></job_desc>\n");
    // The slot holds only a link file, so the report has to follow it to learn the archive's name.
    write_file(slot + "/job.xml", link_file_text(project + "/job.xml"));
    EXPECT_EQ(archive_report(slot), "Output archive out.zip: not made\n");

    write_file(slot + "/out.zip", link_file_text(project + "/out.zip"));
    write_file(project + "/result.txt", "12345\n");
    // The entry is listed by its bare name, without the project's path. The five digits and the
    // newline of result.txt make the 6 bytes reported below.
    ASSERT_EQ(dravo_zip(ZIP_CREATE, project + "/out.zip", project + "/result.txt"), 0);
    EXPECT_EQ(archive_report(slot), "Output archive out.zip (" + project +
                                        "/out.zip), 1 entries:\n  result.txt (6 bytes)\n");
    std::string report = slot_report(slot, 0);
    EXPECT_NE(report.find("  result.txt (6 bytes)\n"), std::string::npos) << report;
}

TEST(SlotSetup, LinkFilesResolveIntoTheProjectAndInitDataParses) {
    TEMP_DIR job_dir, root_dir;
    std::string job = absolute(job_dir), root = absolute(root_dir);
    write_file(job + "/job.xml", "<job_desc></job_desc>\n");
    // The ampersand tests the escaping: it has to be written as an entity in the link file and
    // turned back when the name is resolved, or the file is not found.
    write_file(job + "/input & data.txt", "payload\n");
    write_file(job + "/copied.txt", "real\n");

    SLOT_SETUP_OPTIONS options;
    options.job_dir = job;
    options.root = root;
    options.copy_files = {"copied.txt"};
    options.client_pid = 4321;
    options.checkpoint_period = 30;
    SLOT slot;
    std::string error;
    ASSERT_EQ(setup_slot(options, slot, error), 0) << error;
    ASSERT_NE(slot.segment, nullptr);
    // A key of -1 is what a slot with a mapped file gets, so this also shows that shared memory is
    // used unless use_mmap is set.
    EXPECT_NE(slot.shm_key, -1);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The link files made by setup_slot hold paths relative to the slot, such as
    // ../../projects/example_project/copied.txt, so a resolved name opens only with the slot as
    // working directory. The old directory is restored further down.
    ASSERT_EQ(chdir(slot.slot_dir.c_str()), 0);
    std::string physical;
    EXPECT_EQ(dravo_resolve_filename("input & data.txt", physical), 0);
    std::ifstream in(physical);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "payload") << physical;
    EXPECT_EQ(dravo_resolve_filename("copied.txt", physical), 0);
    // A real copy is not a link file, so its name comes back unchanged.
    EXPECT_EQ(physical, "copied.txt");

    FILE* f = fopen("init_data.xml", "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    EXPECT_EQ(parse_init_data_file(f, aid), 0);
    fclose(f);
    EXPECT_EQ(aid.client_pid, 4321);
    EXPECT_EQ(aid.shm_key, slot.shm_key);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 30);
    EXPECT_EQ(std::string(aid.project_dir), slot.project_dir);
    ASSERT_EQ(chdir(cwd), 0);

    // The segment the client made is the one the application attaches.
    void* p = nullptr;
    ASSERT_EQ(attach_shmem(slot.shm_key, &p), 0);
    // p is a second mapping of the same memory, so what is sent through it must arrive through
    // slot.segment.
    ASSERT_TRUE(channel_send(static_cast<SHARED_SEGMENT*>(p)->status_out, "hello"));
    char out[MESSAGE_CHANNEL_SIZE];
    EXPECT_TRUE(channel_receive(slot.segment->status_out, out));
    // The test's own attachment has to go first: a System V segment marked for removal lives on
    // until its last detach.
    detach_shmem_segment(p);
    key_t key = slot.shm_key;
    slot.release();
    EXPECT_FALSE(shmem_segment_exists(key));
}

TEST(SlotSetup, EachWayOfGivingFilesReachesTheProjectsCopyAndDirectoriesAreNamed) {
    TEMP_DIR job_dir;
    std::string job = absolute(job_dir);
    write_file(job + "/job.xml", "<job_desc></job_desc>\n");
    write_file(job + "/data.txt", "payload\n");
    ASSERT_EQ(mkdir((job + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (job + "/dangling").c_str()), 0);
    // What the slot's entry itself should look like: text that names the target, a symbolic link,
    // or, with both flags false, a plain file with the content.
    struct CASE {
        SLOT_FILES files;
        bool link_file, symlink;
    } cases[] = {
        {FILES_LINK_FILE, true, false}, {FILES_SYMLINK, false, true}, {FILES_COPY, false, false}};
    for (const CASE& c : cases) {
        TEMP_DIR root_dir;
        SLOT_SETUP_OPTIONS options;
        options.job_dir = job;
        // None of these three levels exists, so the set-up has to create the whole chain.
        options.root = absolute(root_dir) + "/not/yet/there";
        options.files = c.files;
        SLOT slot;
        std::string error;
        ASSERT_EQ(setup_slot(options, slot, error), 0) << error;
        std::string in_slot = slot.slot_dir + "/data.txt";
        struct stat st;
        // lstat looks at the entry itself; stat would follow the symbolic link and report a
        // regular file.
        ASSERT_EQ(lstat(in_slot.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink) << c.files;
        // A plain read follows a symbolic link and reads a copy directly, but from a link file it
        // gets only the link's own text. The next check goes through resolve_in_slot, which must
        // reach the payload in all three cases.
        EXPECT_EQ(read_text_file(in_slot) == "payload\n", !c.link_file) << c.files;
        EXPECT_EQ(read_text_file(resolve_in_slot(slot.slot_dir, "data.txt")), "payload\n")
            << c.files;
        ASSERT_EQ(slot.not_given.size(), 2u) << c.files;
        // The list is sorted, so bin comes before dangling whatever order the directory is scanned
        // in. A result of 0 from rfind with start 0 means that the text begins with these words.
        EXPECT_EQ(slot.not_given[0].rfind("bin (a directory", 0), 0u) << slot.not_given[0];
        EXPECT_EQ(slot.not_given[1], "dangling (a link that leads nowhere)");
        EXPECT_EQ(access((slot.slot_dir + "/bin").c_str(), F_OK), -1);
    }
}

TEST(SlotSetup, ReopeningASlotGivesItANewRegionAndKeepsItsFiles) {
    TEMP_DIR job_dir, root_dir;
    std::string job = absolute(job_dir);
    write_file(job + "/job.xml", "<job_desc></job_desc>\n");
    SLOT_SETUP_OPTIONS options;
    options.job_dir = job;
    options.root = absolute(root_dir);
    SLOT first;
    std::string error;
    ASSERT_EQ(setup_slot(options, first, error), 0) << error;
    // Plays a file that an earlier run left behind; reopening must not touch it.
    write_file(first.slot_dir + "/wrapper_checkpoint.txt", "1 2.5\n");
    key_t old_key = first.shm_key;
    first.release();

    // The first run used a shared-memory key. Switching to a mapped file shows that the region is
    // chosen anew and that init_data.xml is rewritten to match, with key -1.
    options.use_mmap = true;
    options.client_pid = 99;
    SLOT again;
    ASSERT_EQ(reopen_slot(first.slot_dir, options, again, error), 0) << error;
    EXPECT_EQ(again.slot_dir, first.slot_dir);
    // options does not carry this path: reopen_slot reads it back from the slot's init_data.xml.
    EXPECT_EQ(again.project_dir, first.project_dir);
    EXPECT_EQ(again.shm_key, -1);
    EXPECT_NE(old_key, -1);
    FILE* f = fopen((again.slot_dir + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    EXPECT_EQ(parse_init_data_file(f, aid), 0);
    fclose(f);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.client_pid, 99);
    EXPECT_EQ(std::string(aid.project_dir), first.project_dir);
    EXPECT_EQ(read_text_file(again.slot_dir + "/wrapper_checkpoint.txt"), "1 2.5\n");

    SLOT none;
    // The job directory exists but has no init_data.xml, which is how a slot is recognised.
    EXPECT_NE(reopen_slot(job, options, none, error), 0);
    EXPECT_NE(error.find("not a slot"), std::string::npos) << error;
}

TEST(WrapperCommand, FindsTheProgramAndMakesNamedFilesAbsolute) {
    TEMP_DIR dir;
    std::string abs = absolute(dir);
    // Written without execute permission on purpose: it may be named as an argument, but is
    // refused as the program further down.
    write_file(abs + "/emu_target", "x");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string relative = dir.path() + "/emu_target";
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(wrapper_command("sh -x '" + relative + "' plain", words, error)) << error;
    ASSERT_EQ(words.size(), 4u);
    // sh is given without a path, so it has to be looked up on PATH and come back absolute.
    EXPECT_EQ(words[0].front(), '/') << words[0];
    EXPECT_TRUE(is_executable_file(words[0].c_str())) << words[0];
    EXPECT_EQ(words[1], "-x");
    char real[PATH_MAX];
    // Both sides are compared with symbolic links resolved, since the word may spell the same file
    // by another path.
    ASSERT_NE(realpath(words[2].c_str(), real), nullptr) << words[2];
    EXPECT_EQ(std::string(real), abs + "/emu_target");
    EXPECT_EQ(words[3], "plain");

    // A program's path is one word, blanks and all.
    write_file(abs + "/a wrapper", "#!/bin/sh\n");
    ASSERT_EQ(chmod((abs + "/a wrapper").c_str(), 0755), 0);
    ASSERT_TRUE(wrapper_command(abs + "/a wrapper", words, error)) << error;
    // The command is the path of an existing program as a whole, so it is not split at its blank.
    EXPECT_EQ(words, std::vector<std::string>{abs + "/a wrapper"});

    EXPECT_FALSE(wrapper_command("no_such_emulator_here x", words, error));
    EXPECT_EQ(error, "no program no_such_emulator_here on PATH");
    EXPECT_FALSE(wrapper_command(relative, words, error)) << "not executable";
    // Only blanks give no word that could be a program.
    EXPECT_FALSE(wrapper_command("  ", words, error));
}

TEST(SlotSetup, MissingJobFileIsReported) {
    TEMP_DIR dir;
    std::string job = absolute(dir);
    SLOT_SETUP_OPTIONS options;
    options.job_dir = job;
    // The root lies inside the job directory, but the check for job.xml comes before any directory
    // is made, so it is not created.
    options.root = job + "/root";
    SLOT slot;
    std::string error;
    EXPECT_NE(setup_slot(options, slot, error), 0);
    EXPECT_NE(error.find("no job.xml"), std::string::npos) << error;
}

}  // namespace
