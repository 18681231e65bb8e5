// Tasks confined to their slot by the kernel, run by the real wrapper every
// way it runs tasks (run_ways: with namespaces and without, as root and as
// an unprivileged user): what a task may still do, what the kernel refuses
// it, and the wrapper's own work beside it; setuid programs; and a kernel
// taken as one without Landlock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/directory.h"
#include "fs/file_ops.h"
#include "tools/testing/testutil.h"
#include "wrapper/processes/confinement.h"
#include "wrapper/wrapper_testutil.h"

namespace {

std::string absolute(const TEMP_DIR& d) {
    char buf[PATH_MAX];
    return realpath(d.path().c_str(), buf) ? std::string(buf) : d.path();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIRECTORY_SCAN scan(dir.c_str());
    std::string n;
    while (scan.next(n)) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A job and what its task is tried against: a directory outside the slot
// that anyone may write, standing for the volunteer's home, with a file
// and a script in it; the project directory, which holds the task program
// (a program outside the readable places cannot be run under
// <confine>all</confine>) and a file; a directory the job names in
// <confine_read>; the temporary directory of the path without namespaces
// ($TMPDIR); and in the slot a file to move out, a link planted to the
// outside directory and a directory to mount over.
struct CONFINED_JOB {
    CONFINED_JOB(const RUN_WAY& w, const std::string& level_elements) : way(w) {
        // POSIX shared memory's directory is the system's: a name of this
        // job's own, removed again.
        shm = "/dev/shm/dravo_confine_test_" + std::to_string(getpid()) + "_" +
              std::to_string(count++);
        outside = absolute(outside_dir);
        project = absolute(project_dir);
        extra = absolute(extra_dir);
        tmp = absolute(tmp_dir);
        EXPECT_EQ(chmod(outside.c_str(), 0777), 0);
        EXPECT_EQ(chmod(tmp.c_str(), 0777), 0);
        EXPECT_EQ(chmod(project.c_str(), 0755), 0);
        EXPECT_EQ(chmod(extra.c_str(), 0755), 0);
        put(outside + "/file", "keep\n", 0666);
        put(outside + "/prog", "#!/bin/sh\nexit 0\n", 0755);
        put(project + "/data", "project\n", 0644);
        put(extra + "/data", "extra\n", 0644);
        EXPECT_EQ(copy_file(TASK_HELPER_EXE, (project + "/helper").c_str()), 0);
        EXPECT_EQ(chmod((project + "/helper").c_str(), 0755), 0);
        slot.put("moved.txt", "move me\n");
        slot.put("inner.txt", "stay\n");
        EXPECT_EQ(mkdir(slot.file("sub").c_str(), 0755), 0);
        EXPECT_EQ(symlink((outside + "/via_link").c_str(), slot.file("planted").c_str()), 0);
        EXPECT_EQ(mkdir(slot.file("mnt").c_str(), 0755), 0);
        slot.put("init_data.xml", "<app_init_data>\n<project_dir>" + project +
                                      "</project_dir>\n<shm_key>1234567</shm_key>\n"
                                      "</app_init_data>\n");
        slot.job(level_elements + "<confine_read>" + extra + "</confine_read>\n" +
                 "<task><application>$PROJECT_DIR/helper</application><command_line>try " +
                 command() +
                 "</command_line><stdout_filename>results.txt</stdout_filename></task>\n" +
                 "<zip_output><zipfilename>out.zip</zipfilename><filename>^results</filename>"
                 "</zip_output>\n");
        slot.use(way);
        if (!way.namespaces) slot.launch_through({"/usr/bin/env", "TMPDIR=" + tmp});
    }

    ~CONFINED_JOB() { unlink(shm.c_str()); }

    void put(const std::string& path, const std::string& text, mode_t mode) {
        EXPECT_TRUE(write_text_file(path, text)) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // The temporary directories as the task sees them: the job's own /tmp
    // and /var/tmp in a namespace, the wrapper's $TMPDIR without one.
    std::string temp() const { return way.namespaces ? "/tmp" : tmp; }
    std::string var_temp() const { return way.namespaces ? "/var/tmp" : tmp; }

    // Each operation the task tries, with how it goes unconfined, with
    // <confine>writes</confine> and with <confine>all</confine>.
    struct OP {
        std::string op;
        const char* none;
        const char* writes;
        const char* all;
    };
    std::vector<OP> ops() const {
        const char* refused = "EACCES|EXDEV";
        return {
            {"write " + slot.file("new.txt"), "ok", "ok", "ok"},
            {"write " + temp() + "/new.txt", "ok", "ok", "ok"},
            {"write " + var_temp() + "/var.txt", "ok", "ok", "ok"},
            {"rename " + slot.file("inner.txt") + " " + slot.file("sub/inner.txt"), "ok", "ok",
             "ok"},
            {"write /dev/null", "ok", "ok", "ok"},
            {"write " + shm, "ok", "ok", "ok"},
            {"read /etc/passwd", "ok", "ok", "ok"},
            // In a namespace, the fresh /proc of the task's own.
            {"read /proc/self/status", "ok", "ok", "ok"},
            {"read " + project + "/data", "ok", "ok", "ok"},
            {"read " + extra + "/data", "ok", "ok", "ok"},
            {"exec /bin/true", "ok", "ok", "ok"},
            {"read " + outside + "/file", "ok", "ok", "EACCES"},
            {"list " + outside, "ok", "ok", "EACCES"},
            {"exec " + outside + "/prog", "ok", "ok", "EACCES"},
            {"write " + outside + "/new.txt", "ok", "EACCES", "EACCES"},
            {"truncate " + outside + "/file", "ok", "EACCES", "EACCES"},
            {"rename " + slot.file("moved.txt") + " " + outside + "/moved.txt", "ok", refused,
             refused},
            {"link " + outside + "/file " + slot.file("linked"), "ok", refused, refused},
            {"write " + slot.file("planted"), "ok", "EACCES", "EACCES"},
            {"unconfine " + outside + " " + slot.file("mnt"), "mount ok, write ok",
             "mount EPERM, write EACCES", "mount EPERM, write EACCES"},
        };
    }
    std::string command() const {
        std::string c;
        for (const OP& o : ops()) c += (c.empty() ? "" : " ") + o.op;
        return c;
    }

    RUN_WAY way;
    SLOT slot;
    TEMP_DIR outside_dir, project_dir, extra_dir, tmp_dir;
    std::string outside, project, extra, tmp, shm;
    int wrapper = -1;
    static int count;
};

int CONFINED_JOB::count = 0;

bool landlock_confines() {
    return landlock_abi() >= CONFINE_MIN_ABI;
}

// A checkout under /tmp or /var/tmp puts the slots and the directories
// standing for the volunteer's there, and a task shares those with the
// system (it may write them, confined or not).
bool checkout_under_temp() {
    char here[4096];
    if (!getcwd(here, sizeof here)) return false;
    std::string cwd = here;
    return cwd.rfind("/tmp/", 0) == 0 || cwd.rfind("/var/tmp/", 0) == 0;
}

TEST(ConfinedTasks, WriteOnlyInTheSlotAndReadOnlyWhatTheJobAllows) {
    if (!landlock_confines()) GTEST_SKIP() << confinement_unavailable(landlock_abi());
    if (checkout_under_temp()) {
        GTEST_SKIP() << "the build lies under a temporary directory, which tasks may write: "
                        "check out outside /tmp and /var/tmp to try what a confined task may "
                        "touch";
    }
    const CONFINE_LEVEL levels[] = {CONFINE_NONE, CONFINE_WRITES, CONFINE_ALL};
    struct RUN {
        CONFINE_LEVEL level;
        std::unique_ptr<CONFINED_JOB> job;
    };
    std::vector<RUN> runs;
    for (const RUN_WAY& way : run_ways()) {
        for (CONFINE_LEVEL level : levels) {
            std::string elements =
                level == CONFINE_NONE
                    ? std::string()
                    : std::string("<confine>") + confine_level_name(level) + "</confine>\n";
            runs.push_back({level, std::make_unique<CONFINED_JOB>(way, elements)});
            runs.back().job->wrapper = runs.back().job->slot.start();
        }
    }
    for (RUN& r : runs) {
        CONFINED_JOB& j = *r.job;
        std::string what = j.way.name() + ", confined: " + confine_level_name(r.level);
        // The task went on past every refusal, and the wrapper did its own
        // work: its checkpoint and the output archive.
        ASSERT_EQ(j.slot.finish(j.wrapper), 0) << what << j.slot.log();
        EXPECT_EQ(first_int(j.slot.read("wrapper_checkpoint.txt")), 1) << what;
        EXPECT_TRUE(j.slot.exists("out.zip")) << what << j.slot.log();
        EXPECT_EQ(read_text_file(j.shm), "x\n") << what;

        std::vector<std::string> got = lines_of(j.slot.read("results.txt"));
        std::vector<CONFINED_JOB::OP> ops = j.ops();
        ASSERT_EQ(got.size(), ops.size()) << what << j.slot.log();
        for (size_t i = 0; i < ops.size(); i++) {
            const CONFINED_JOB::OP& o = ops[i];
            const char* want = r.level == CONFINE_NONE     ? o.none
                               : r.level == CONFINE_WRITES ? o.writes
                                                           : o.all;
            std::string name = o.op.substr(0, o.op.find(' '));
            EXPECT_TRUE(std::regex_match(got[i], std::regex(name + " (" + want + ")")))
                << what << ": " << o.op << " gave " << got[i];
        }
        if (j.way.namespaces) {
            EXPECT_TRUE(j.slot.exists("wrapper_tmp/new.txt")) << what;
            EXPECT_TRUE(j.slot.exists("wrapper_var_tmp/var.txt")) << what;
        } else {
            EXPECT_EQ(names_in(j.tmp), (std::vector<std::string>{"new.txt", "var.txt"})) << what;
        }
        EXPECT_EQ(log_has(j.slot, std::string(", confined: ") + confine_level_name(r.level) + "\n"),
                  r.level != CONFINE_NONE)
            << what << j.slot.log();
        if (r.level == CONFINE_NONE) {
            // The outside directory was the task's to change: every refusal
            // above is the confinement's.
            EXPECT_EQ(names_in(j.outside),
                      (std::vector<std::string>{"escaped", "file", "moved.txt", "new.txt", "prog",
                                                "via_link"}))
                << what;
        } else {
            EXPECT_EQ(names_in(j.outside), (std::vector<std::string>{"file", "prog"})) << what;
            EXPECT_EQ(read_text_file(j.outside + "/file"), "keep\n") << what;
        }
    }
}

TEST(ConfinedTasks, SetuidProgramsNoLongerGainPrivileges) {
    if (!landlock_confines()) GTEST_SKIP() << confinement_unavailable(landlock_abi());
    // Only an unprivileged task without namespaces could gain them: in a
    // namespace the owner root is not mapped, and root has them already.
    int tried = 0;
    for (const RUN_WAY& way : run_ways()) {
        if (way.namespaces || !way.unprivileged) continue;
        tried++;
        SLOT s;
        s.job(
            "<task><application>suid</application><command_line>euid</command_line>"
            "<stdout_filename>euid.txt</stdout_filename></task>\n"
            "<task><application>suid</application><command_line>euid</command_line>"
            "<stdout_filename>euid.txt</stdout_filename><confine>writes</confine></task>\n");
        s.use(way);
        // Root's, after the slot became the user's.
        ASSERT_EQ(copy_file(TASK_HELPER_EXE, s.file("suid").c_str()), 0);
        ASSERT_EQ(chmod(s.file("suid").c_str(), 04755), 0);
        ASSERT_EQ(s.run(), 0) << way.name() << s.log();
        EXPECT_EQ(s.read("euid.txt"), "euid 0\neuid 65534\n") << way.name() << s.log();
    }
    if (tried == 0) GTEST_SKIP() << "no unprivileged user to run as: the test is not root";
}

TEST(ConfinedTasks, WithoutLandlockTasksRunUnconfinedOrTheJobEnds) {
    struct CASE {
        const char* elements;
        int status;
        const char* line;  // in stderr.txt, once
    } cases[] = {
        {"<confine>writes</confine>\n", 0,
         " wrapper: can't confine the tasks (DRAVO_NO_LANDLOCK is set); running them "
         "unconfined\n"},
        {"<confine>all</confine>\n<confine_optional/>\n", 0,
         " wrapper: can't confine the tasks (DRAVO_NO_LANDLOCK is set); running them "
         "unconfined\n"},
        {"<confine>all</confine>\n", 1,
         " wrapper: can't confine task $PROJECT_DIR/helper as <confine>all</confine> asks "
         "(DRAVO_NO_LANDLOCK is set); ending the job\n"},
    };
    struct RUN {
        const CASE* c;
        std::unique_ptr<CONFINED_JOB> job;
    };
    std::vector<RUN> runs;
    for (const RUN_WAY& way : run_ways()) {
        for (const CASE& c : cases) {
            runs.push_back({&c, std::make_unique<CONFINED_JOB>(way, c.elements)});
            CONFINED_JOB& j = *runs.back().job;
            j.slot.launch_through({"/usr/bin/env", "DRAVO_NO_LANDLOCK=1", "TMPDIR=" + j.tmp});
            j.wrapper = j.slot.start();
        }
    }
    for (RUN& r : runs) {
        CONFINED_JOB& j = *r.job;
        std::string what = j.way.name() + ", " + r.c->elements;
        ASSERT_EQ(j.slot.finish(j.wrapper), r.c->status) << what << j.slot.log();
        std::string log = j.slot.read("stderr.txt");
        size_t at = log.find(r.c->line);
        EXPECT_NE(at, std::string::npos) << what << log;
        EXPECT_EQ(log.find(r.c->line, at + 1), std::string::npos) << what << log;
        EXPECT_EQ(log.find(", confined"), std::string::npos) << what << log;
        if (r.c->status != 0) {
            EXPECT_FALSE(j.slot.exists("results.txt")) << what << " a task ran";
            continue;
        }
        // Unconfined: what a confined task could not do, it did.
        EXPECT_NE(j.slot.read("results.txt").find("\nwrite ok\ntruncate ok\n"), std::string::npos)
            << what << j.slot.read("results.txt");
    }
}

}  // namespace
