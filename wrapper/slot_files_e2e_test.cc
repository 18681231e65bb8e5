// The wrapper's own files against what a task, an archive or a job file can
// put in the slot: FIFOs and links at the names it reads and writes, archives
// of many empty entries, warnings that must reach stderr.txt, a client's quit
// during its own long steps, and a slot on a full file system.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/zip/zip_testutil.h"
#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

size_t count_of(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
}

bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string absolute(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : "";
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char INPUT[] = "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n";

std::string zip_output(const std::string& patterns) {
    return "<zip_output><zipfilename>result.zip</zipfilename><filename>" + patterns +
           "</filename></zip_output>\n";
}

// A task that runs make.sh in the slot.
std::string script_task(SLOT& s, const std::string& script, const std::string& more = "") {
    s.link("sh", "/bin/sh");
    s.put("make.sh", script);
    return "<task><application>sh</application><command_line>make.sh</command_line>" + more +
           "</task>\n";
}

// A FIFO at each name the wrapper reads, put there before it starts (as an
// earlier run's task or an archive could) or by a task while it runs: the
// wrapper never waits on one, and stderr.txt says what is there.
TEST(SlotFiles, FifoAtANameTheWrapperReadsIsRefusedAndSaid) {
    struct CASE {
        const char* name;
        int status;
        std::vector<std::string> lines;  // in stderr.txt, once each
    } cases[] = {
        {"in.zip",
         1,
         {"dravo_zip: in.zip is a FIFO, not a regular file\n",
          "can't extract input archive in.zip\n", "dravo_unzip() error: -108\n"}},
        {"job.xml",
         148,
         {" job.xml is a FIFO, not a regular file\n", " can't open job file job.xml\n",
          " can't parse job file: -108\n"}},
        {"init_data.xml",
         0,
         {" init_data.xml is a FIFO, not a regular file\n",
          " Can't open init data file - running in standalone mode\n"}},
        {"wrapper_checkpoint.txt",
         0,
         {" wrapper_checkpoint.txt is a FIFO, not a regular file; not read\n"}},
        {"wrapper_processes.txt", 0, {}},
        // The task replaces the list just before the job's end.
        {"initial_file_list", 0, {" initial_file_list is a FIFO, not a regular file; not read\n"}},
    };
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> pids;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        const std::string name = c.name;
        std::string script = "echo ran > out.txt\n";
        if (name == "initial_file_list")
            script += "rm -f initial_file_list\nmkfifo initial_file_list\n";
        std::string inputs = name == "in.zip" ? INPUT : "";
        s.job(inputs + zip_output("^out") + script_task(s, script));
        if (name != "initial_file_list") {
            if (name == "job.xml") unlink(s.file(name).c_str());
            ASSERT_EQ(mkfifo(s.file(name).c_str(), 0644), 0) << name;
        }
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        // Every wrapper is waited for (and ended when it waits too long).
        EXPECT_EQ(s.finish(pids[i], 20), c.status) << c.name << "\n" << s.log();
        std::string log = s.read("stderr.txt");
        for (const std::string& line : c.lines) {
            EXPECT_EQ(count_of(log, line), 1u) << c.name << ": " << line << "\n" << log;
        }
        EXPECT_EQ(s.read("out.txt"), c.status == 0 ? "ran\n" : "") << c.name;
    }
}

// What a task planted at the names the wrapper writes, or that an earlier
// run's task left there: nothing outside the slot is written through them.
TEST(SlotFiles, LinksAtTheWrappersOwnNamesAreNeverWrittenThrough) {
    SLOT s;
    TEMP_DIR outside_dir;
    const std::string outside = absolute(outside_dir.path());
    const std::string kept = "outside the slot\n";
    const std::vector<std::string> planted_by_task = {
        "wrapper_checkpoint_temp.txt", "dravo_finish_called", "temp.zip", "initial_file_list_temp"};
    std::string script = "echo 1 > out.txt\n";
    for (const std::string& n : planted_by_task) {
        ASSERT_TRUE(write_text_file(outside + "/" + n, kept));
        script += "ln -sf " + outside + "/" + n + " " + n + "\n";
    }
    ASSERT_TRUE(write_text_file(outside + "/stderr.txt", kept));
    ASSERT_EQ(symlink((outside + "/stderr.txt").c_str(), s.file("stderr.txt").c_str()), 0);
    s.job(zip_output("^out") + script_task(s, script) + task("log second.txt ran"));
    ASSERT_EQ(s.run(), 0) << s.log();

    for (const std::string& n : planted_by_task) {
        EXPECT_EQ(read_text_file(outside + "/" + n), kept) << n;
    }
    EXPECT_EQ(read_text_file(outside + "/stderr.txt"), kept);
    for (const char* n : {"dravo_finish_called", "wrapper_checkpoint.txt", "stderr.txt"}) {
        EXPECT_TRUE(is_regular(s.file(n))) << n;
    }
    EXPECT_EQ(s.read("wrapper_checkpoint.txt").substr(0, 2), "2 ");
    std::string log = s.read("stderr.txt");
    EXPECT_EQ(count_of(log,
                       " stderr.txt was a symbolic link; not written through it, the log "
                       "goes on in a new file\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, " wrapper: starting\n"), 1u) << log;
    EXPECT_EQ(s.names_beginning("."), std::vector<std::string>{});
}

// Entries without data cost a block each, and the bound holds for the job,
// not for one run of it.
TEST(SlotFiles, DiskBoundCountsEveryEntryAndHoldsAcrossRestarts) {
    SLOT nested, later;
    std::string deep;
    for (int i = 0; i < 400; i++) deep += "a/";
    nested.put("init_data.xml",
               "<app_init_data>\n<rsc_disk_bound>1048576</rsc_disk_bound>\n"
               "</app_init_data>\n");
    make_raw_archive(nested.file("in.zip"), {{deep, "", S_IFDIR | 0755}});
    nested.job(std::string(INPUT) + task("log out.txt ran"));

    // Each archive costs 8197 bytes (6000 bytes of data and a.txt or b.txt).
    later.put("init_data.xml",
              "<app_init_data>\n<rsc_disk_bound>12000</rsc_disk_bound>\n</app_init_data>\n");
    make_raw_archive(later.file("in1.zip"), {{"a.txt", std::string(6000, 'a')}});
    make_raw_archive(later.file("in2.zip"), {{"b.txt", std::string(6000, 'b')}});
    later.job(
        "<unzip_input><zipfilename>in1.zip</zipfilename><zipfilename>in2.zip</zipfilename>"
        "</unzip_input>\n" +
        task("log out.txt ran"));

    EXPECT_EQ(nested.run(), 1) << nested.log();
    EXPECT_TRUE(log_has(nested,
                        " input archive in.zip would take more than the job's disk bound "
                        "of 1048576 bytes (rsc_disk_bound); what it extracted is removed\n"))
        << nested.log();
    EXPECT_FALSE(nested.exists("a"));
    EXPECT_FALSE(nested.exists("out.txt"));

    const std::string left =
        " input archive in2.zip would take more than the 3803 bytes left of the job's disk bound "
        "of 12000 bytes (rsc_disk_bound); what it extracted is removed\n";
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(later.run(), 1) << run << later.log();
        EXPECT_EQ(count_of(later.read("stderr.txt"), left), run + 1u) << run << later.log();
        EXPECT_TRUE(later.exists("a.txt"));
        EXPECT_FALSE(later.exists("b.txt")) << run;
        EXPECT_FALSE(later.exists("in1.zip"));
        EXPECT_TRUE(later.exists("in2.zip"));
        EXPECT_FALSE(later.exists("out.txt")) << run;
    }
    EXPECT_EQ(later.read("wrapper_extracted.txt"), "8197\n");
}

// Warnings of the job file and of an input archive, when the job goes on.
TEST(SlotFiles, EveryWarningReachesStderrTxtOnce) {
    SLOT s;
    make_raw_archive(s.file("in.zip"), {{"../up.txt", "up"}, {"dir\\in.txt", "in"}});
    s.job(std::string(INPUT) + "stray words\n<oddity/>\n" + task("log out.txt ran"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(s.read("up.txt"), "up");
    EXPECT_EQ(s.read("dir/in.txt"), "in");
    std::string log = s.read("stderr.txt");
    for (const std::string& line :
         {std::string("dravo_zip: in.zip: warning: removed leading \"/\" or \"../\" from "
                      "../up.txt\n"),
          std::string("dravo_zip: in.zip: warning: \"\\\" taken as \"/\" in names such as "
                      "dir\\in.txt\n"),
          std::string(" unexpected text in job.xml: stray words\n"),
          std::string(" unexpected tag in job.xml: oddity/\n"),
          std::string(" wrapper: starting\n")}) {
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    }
}

// The client's quit or abort while the wrapper extracts its inputs, before
// the runtime runs: nothing is left extracted, the archive stays for the
// restart, no task runs.
TEST(SlotFiles, QuitOrAbortStopsTheExtraction) {
    for (const char* request : {"<quit/>", "<abort/>"}) {
        SLOT s;
        SLOT_CLIENT client(s, getpid());
        make_raw_archive(s.file("in.zip"), {{"data/a.txt", random_bytes(300000, 1)},
                                            {"data/b.txt", random_bytes(300000, 2)}});
        s.job(std::string(INPUT) + task("log out.txt ran"));
        ASSERT_TRUE(client.control(request));
        EXPECT_EQ(s.run(), 0) << request << s.log();
        EXPECT_TRUE(log_has(s,
                            " extraction of input archive in.zip stopped: the client asked "
                            "the job to end\n"))
            << request << s.log();
        EXPECT_TRUE(s.exists("in.zip")) << request;
        EXPECT_FALSE(s.exists("data")) << request;
        EXPECT_FALSE(s.exists("out.txt")) << request;
    }
}

// A quit that comes once the last task has ended, as the daemons are
// stopped: the packing stops, and no finish tells the client the job is
// done.
TEST(SlotFiles, QuitStopsThePacking) {
    SLOT s;
    SLOT_CLIENT client(s, getpid());
    // The daemon, stopped before the packing, writes the client's quit.
    put_script(s, "daemon.sh",
               "trap 'printf \"\\001<quit/>\\000\" | dd of=dravo_mmap_file conv=notrunc "
               "2>/dev/null; exit 0' TERM\nwhile :; do sleep 0.1; done\n");
    s.link("daemon", s.file("daemon.sh"));
    s.job(zip_output("^out") + "<task><application>daemon</application><daemon/></task>\n" +
          task("log out.txt ran"));
    EXPECT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(s.read("out.txt"), "ran\n");
    EXPECT_TRUE(log_has(s,
                        " packing of output archive result.zip stopped: the client asked the "
                        "job to end\n"))
        << s.log();
    EXPECT_FALSE(s.exists("result.zip"));
    EXPECT_FALSE(s.exists("temp.zip"));
    EXPECT_FALSE(s.exists("dravo_finish_called"));
}

// The finishing pause of two seconds ends within a tick of a quit.
TEST(SlotFiles, QuitEndsTheFinishingPause) {
    SLOT s;
    SLOT_CLIENT client(s, getpid());
    s.job(task("log out.txt ran"));
    int pid = s.start();
    ASSERT_TRUE(wait_until(30, [&] { return log_has(s, " called dravo_finish\n"); })) << s.log();
    double asked = monotonic_seconds();
    ASSERT_TRUE(client.control("<quit/>"));
    EXPECT_EQ(s.finish(pid, 10), 0) << s.log();
    // Well before the pause's end; the margin is for the exit under the
    // sanitizers.
    EXPECT_LT(monotonic_seconds() - asked, 1.5);
    EXPECT_TRUE(s.exists("dravo_finish_called"));
}

// What the job file names as a task's fraction-done file is deleted at the
// task's start only when it is a file or a link.
TEST(SlotFiles, FractionDoneFileIsDeletedOnlyWhenAFileOrALink) {
    SLOT s;
    TEMP_DIR outside_dir;
    const std::string outside = absolute(outside_dir.path());
    const std::string by_path = outside + "/frac_by_path";
    const std::string target = outside + "/target";
    ASSERT_TRUE(write_text_file(by_path, "0.5\n"));
    ASSERT_TRUE(write_text_file(target, "0.5\n"));
    ASSERT_TRUE(write_text_file(s.file("frac_file"), "0.5\n"));
    ASSERT_EQ(symlink(target.c_str(), s.file("frac_link").c_str()), 0);
    ASSERT_EQ(mkfifo(s.file("frac_fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(s.file("frac_dir").c_str(), 0755), 0);
    // A device only root can make: the same as /dev/null, but the slot's own.
    const bool device =
        geteuid() == 0 && mknod(s.file("frac_dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::string tasks;
    for (const std::string& f : {s.file("frac_file"), s.file("frac_link"), s.file("frac_fifo"),
                                 s.file("frac_dir"), s.file("frac_dev"), by_path}) {
        tasks +=
            task("log out.txt ran", "<fraction_done_filename>" + f + "</fraction_done_filename>");
    }
    s.job(tasks);
    double started = monotonic_seconds();
    ASSERT_EQ(s.run(), 0) << s.log();
    // No delete was retried for seconds.
    EXPECT_LT(monotonic_seconds() - started, 15);
    EXPECT_FALSE(s.exists("frac_file"));
    EXPECT_FALSE(entry_exists(s.file("frac_link")));
    EXPECT_EQ(read_text_file(target), "0.5\n");
    EXPECT_FALSE(is_regular(by_path));
    struct stat st;
    EXPECT_TRUE(lstat(s.file("frac_fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat(s.file("frac_dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (device) {
        EXPECT_TRUE(lstat(s.file("frac_dev").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    }
    std::string log = s.read("stderr.txt");
    for (std::string what :
         {"frac_fifo is a FIFO", "frac_dir is a directory", "frac_dev is a character device"}) {
        if (!device && what.find("frac_dev") != std::string::npos) continue;
        EXPECT_EQ(count_of(log, " fraction-done file " + s.file("") + what +
                                    "; it is left alone and will not be read\n"),
                  1u)
            << what << "\n"
            << log;
    }
}

bool write_proc_file(const char* path, const std::string& text) {
    FILE* f = fopen(path, "w");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

// In a user and mount namespace of its own, where it is not root on the
// host: mounts a small file system at args[0], makes a slot there with the
// job file args[1] and the task program behind a link file, runs the wrapper
// in it (its standard error appended to args[2], outside), prints its exit
// status, and keeps the file system until its input ends, so that the test
// can look at the slot through /proc/<pid>/root.
int full_slot_helper(const std::vector<std::string>& args) {
    const std::string dir = args.at(0);
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        printf("no namespace\n");
        return 0;
    }
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("slot", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
        printf("no namespace\n");
        return 0;
    }
    if (!write_text_file(dir + "/job.xml", args.at(1)) ||
        !write_text_file(dir + "/helper", "<soft_link>" TASK_HELPER_EXE "</soft_link>\n") ||
        !write_text_file(dir + "/sh", "<soft_link>/bin/sh</soft_link>\n")) {
        return 1;
    }
    PROGRAM_OPTIONS o;
    o.dir = dir;
    o.output_file = args.at(2);
    o.merge_stderr = true;
    int status = wait_child(start_program({WRAPPER_EXE}, o).pid, 60);
    printf("status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fflush(stdout);
    char c;
    while (fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}
HELPER_REGISTRATION full_slot("full-slot", full_slot_helper);

// A task that fills the slot's file system (a daemon keeps the process
// record, so that no page comes free when the task ends): the checkpoint
// that follows cannot be written and the old one stays whole, the output
// archive cannot be packed, and no temporary file is left of either. What
// the wrapper says about it cannot reach stderr.txt on that file system.
TEST(SlotFiles, FullFileSystemLeavesTheOldCheckpointAndNoTemporaries) {
    TEMP_DIR dir;
    const std::string base = absolute(dir.path());
    const std::string slot = base + "/slot";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    const std::string job =
        "<job_desc>\n" + zip_output("^out") + task("sleep 60", "<daemon/>") +
        "<task><application>sh</application><command_line>-c 'head -c 8192 /dev/urandom > "
        "out.bin; dd if=/dev/zero of=fill bs=4096 2>/dev/null; exit 0'</command_line></task>\n"
        "</job_desc>\n";
    HELPER_CHILD child = start_helper("full-slot", {slot, job, base + "/console.txt"});
    std::string said = read_line(child.from_child, 120);
    if (said == "no namespace") {
        finish_helper(child, 10);
        GTEST_SKIP() << "no user and mount namespace can be made here";
    }
    const std::string inside = "/proc/" + std::to_string(child.pid) + "/root" + slot;
    const std::string log =
        read_text_file(base + "/console.txt") + read_text_file(inside + "/stderr.txt");
    EXPECT_EQ(said, "status 1") << log;
    EXPECT_EQ(read_text_file(inside + "/out.bin").size(), 8192u) << log;
    EXPECT_EQ(read_text_file(inside + "/wrapper_checkpoint.txt"), "0 0.000000\n") << log;
    EXPECT_FALSE(entry_exists(inside + "/temp.zip"));
    EXPECT_FALSE(entry_exists(inside + "/dravo_finish_called"));
    std::vector<std::string> hidden;
    if (DIR* d = opendir(inside.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                hidden.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    EXPECT_EQ(hidden, std::vector<std::string>{});
    EXPECT_EQ(finish_helper(child, 10), 0);
}

}  // namespace
