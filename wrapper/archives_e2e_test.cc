// The job's input and output archives through the real wrapper program:
// extraction at start-up, the initial file list, and packing at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/zip_contents.h"
#include "archive/zip_facade.h"
#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

using NAMES = std::vector<std::string>;

// An archive at path holding the given files (name, content).
void make_archive(const std::string& path, const std::map<std::string, std::string>& files) {
    // Lives until the function returns, so the staged files are still there when the archive is
    // packed and are removed afterwards.
    TEMP_DIR stage;
    ARCHIVE_FILE_LIST list;
    for (const auto& f : files) {
        // A failed ASSERT leaves only this function; the calling test goes on and fails later for
        // want of the archive.
        ASSERT_TRUE(write_text_file(stage.file(f.first), f.second));
        list.push_back(stage.file(f.first));
    }
    ASSERT_EQ(dravo_zip(ZIP_CREATE, path, &list), 0) << path;
}

// Entry names of an archive, sorted; {"?"} when it cannot be read.
NAMES archive_names(const std::string& path) {
    std::vector<ZIP_LIST_ENTRY> entries;
    // A nonzero result is an error. The "?" matches none of the names the tests expect, so an
    // unreadable archive shows up as a failed comparison.
    if (zip_list_entries(path.c_str(), entries)) return {"?"};
    NAMES names;
    for (const ZIP_LIST_ENTRY& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// A final newline adds no empty line, but an empty line in between is kept: "a\n\nb" gives "a", ""
// and "b", the last one ending at the end of the text.
NAMES lines(const std::string& text) {
    NAMES out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool has(const NAMES& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string zip_output(const std::string& name, const NAMES& patterns) {
    std::string out = "<zip_output><zipfilename>" + name + "</zipfilename>";
    // Patterns go into the XML as they are, so they must not contain characters that XML would
    // need escaped, such as '<' or '&'.
    for (const std::string& p : patterns) out += "<filename>" + p + "</filename>";
    return out + "</zip_output>\n";
}

// A directory outside the slot standing for the client's project directory.
struct PROJECT {
    // Declared before path, so the directory exists when the constructor resolves it, and it is
    // removed together with the PROJECT.
    TEMP_DIR dir;
    std::string path;
    PROJECT() {
        char buf[PATH_MAX];
        // TEMP_DIR gives a relative path by default. The tests write this one into link files
        // inside the slot, so it is made absolute to mean the same from any directory. It stays
        // empty if it cannot be resolved.
        if (realpath(dir.path().c_str(), buf)) path = buf;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Two runs in one slot: the first stops at a failing second task, the second has a corrected job
// file and must go on from the checkpoint without its archives.
TEST(JobArchives, InputsAreExtractedDeletedAndNotExtractedAgainOnRestart) {
    SLOT s;
    PROJECT project;
    make_archive(s.file("in.zip"), {{"data.txt", "from archive\n"}});
    // The second archive stays in the project; the slot has a link file.
    make_archive(project.file("in2_1.zip"), {{"more.txt", "more\n"}});
    s.link("in2.zip", project.file("in2_1.zip"));
    std::string inputs =
        "<unzip_input><zipfilename>in.zip</zipfilename><zipfilename>in2.zip</zipfilename>"
        "</unzip_input>\n";
    // The first task changes an extracted file; the second fails, so the
    // job stops with the first one checkpointed as done.
    s.job(inputs + task("log data.txt run") + task("exit 3"));
    // The task's own status was 3; the wrapper reports the failed job as 195.
    ASSERT_EQ(s.run(), 195) << s.log();
    EXPECT_FALSE(s.exists("in.zip"));
    EXPECT_FALSE(s.exists("in2.zip"));
    // Only the link file in the slot was deleted. The archive it points to is still there and
    // begins with the zip signature.
    EXPECT_EQ(read_text_file(project.file("in2_1.zip")).substr(0, 2), "PK");
    EXPECT_EQ(s.read("data.txt"), "from archive\nrun\n");
    EXPECT_EQ(s.read("more.txt"), "more\n");
    // One task is recorded as done, so the next run starts with the second.
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);

    // The inputs are still listed although their archives are gone; with a checkpoint present that
    // must not count as an error.
    s.job(inputs + task("log data.txt run") + task("log done.txt ok"));
    ASSERT_EQ(s.run(), 0) << s.log();
    // Repeating the first task would have added a second "run" line.
    EXPECT_EQ(s.read("data.txt"), "from archive\nrun\n");  // as the first run left it
    EXPECT_EQ(s.read("done.txt"), "ok\n");
    EXPECT_FALSE(log_has(s, "dravo_unzip() error")) << s.log();
}

// Two ways an input can fail: a link file whose target does not exist, and a file that has the zip
// signature but no archive behind it. Both must end the job with status 1 and leave the slot fit
// for another try.
TEST(JobArchives, InputThatCannotBeExtractedEndsTheJobBeforeTheRuntime) {
    struct CASE {
        const char* name;
        int code;
        const char* context;
    } cases[] = {
        {"missing", ZIP_RC_NO_ARCHIVE, "missing_1.zip does not exist\n"},
        {"damaged", -106, "can't extract input archive in.zip\n"},
    };
    for (const CASE& c : cases) {
        SLOT s;
        if (std::string(c.name) == "missing") {
            s.link("in.zip", "missing_1.zip");
        } else {
            s.put("in.zip", "PK\3\4 this is no archive");
        }
        // An output archive is asked for because without one no initial_file_list is written, and
        // its absence below would prove nothing.
        s.job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
              zip_output("out.zip", {"^out"}) + task("log out.txt ran"));
        EXPECT_EQ(s.run(), 1) << c.name << "\n" << s.log();
        // The newline after the code makes the whole number count, so a longer code that merely
        // begins the same does not pass.
        EXPECT_TRUE(log_has(s, "dravo_unzip() error: " + std::to_string(c.code) + "\n"))
            << c.name << "\n"
            << s.log();
        EXPECT_TRUE(log_has(s, c.context)) << c.name << "\n" << s.log();
        EXPECT_FALSE(log_has(s, "wrapper: starting")) << c.name;
        EXPECT_FALSE(s.exists("out.txt")) << c.name;
        // An input is deleted only after it has been extracted, so the archive or link file that
        // failed is still there.
        EXPECT_TRUE(s.exists("in.zip")) << c.name;
        // Nothing marks the job as started.
        EXPECT_FALSE(s.exists("wrapper_checkpoint.txt")) << c.name;
        EXPECT_FALSE(s.exists("initial_file_list")) << c.name;
    }
}

// How often text occurs in s.
size_t count_of(const std::string& s, const std::string& text) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
}

// One line each in stderr.txt, whether the job goes on or a later input
// ends it before the runtime starts.
TEST(JobArchives, InputArchiveNeverReplacesTheSlotsOwnFiles) {
    // Two slots get the same archive full of reserved names. One job runs to its end, the other is
    // stopped by a damaged second input, and in both the slot's files must keep their content and
    // each refusal must be logged exactly once.
    const std::string init_data =
        "<app_init_data>\n<wu_name>the client's</wu_name>\n"
        "</app_init_data>\n";
    const std::string forged = "forged by the archive\n";
    // The process record too: a forged one would name processes for a
    // restart to end; the temporary names the wrapper writes through; and
    // the job's own archives: a stale out.zip would stand for the results.
    const NAMES own{"init_data.xml",
                    "job.xml",
                    "wrapper_checkpoint.txt",
                    "initial_file_list",
                    "stderr.txt",
                    "dravo_lockfile",
                    "dravo_finish_called",
                    "wrapper_processes.txt",
                    "wrapper_checkpoint_temp.txt",
                    "initial_file_list_temp",
                    "wrapper_processes_temp.txt",
                    "temp.zip",
                    "in.zip",
                    "out.zip"};
    std::map<std::string, std::string> files{{"data.txt", "input\n"}};
    // Next to data.txt, the one ordinary entry, the archive gets an entry for each reserved name,
    // among them in.zip, the name of the archive itself.
    for (const std::string& n : own) files[n] = forged;
    files["wrapper_checkpoint.txt"] = "1 100.0\n";  // would skip the only task
    SLOT goes_on, ends;
    std::vector<int> pids;
    std::map<SLOT*, std::string> job_files;
    for (SLOT* s : {&goes_on, &ends}) {
        s->put("init_data.xml", init_data);
        make_archive(s->file("in.zip"), files);
        s->put("bad.zip", "PK\3\4 this is no archive");
        // Both slots hold bad.zip, but only the job of the second one lists it as an input.
        std::string inputs = s == &ends ? "<zipfilename>bad.zip</zipfilename>" : "";
        s->job("<unzip_input><zipfilename>in.zip</zipfilename>" + inputs + "</unzip_input>\n" +
               zip_output("out.zip", {"^out"}) + task("log out.txt ran"));
        // Kept before the wrapper starts, as the text job.xml must still have afterwards.
        job_files[s] = s->read("job.xml");
        pids.push_back(s->start());
    }

    EXPECT_EQ(goes_on.finish(pids[0]), 0) << goes_on.log();
    EXPECT_EQ(ends.finish(pids[1]), 1) << ends.log();
    // Shows that the checkpoint from the archive had no effect: with its count of 1 the task would
    // have been skipped.
    EXPECT_EQ(goes_on.read("out.txt"), "ran\n");
    // Freshly packed from the task's output. A file out.zip taken from the input would have been
    // left in place as the finished result.
    EXPECT_EQ(archive_names(goes_on.file("out.zip")), NAMES{"out.txt"});
    EXPECT_TRUE(has(lines(goes_on.read("initial_file_list")), "data.txt"));
    EXPECT_NE(goes_on.read("dravo_finish_called"), forged);
    for (SLOT* s : {&goes_on, &ends}) {
        EXPECT_EQ(s->read("data.txt"), "input\n");
        EXPECT_EQ(s->read("init_data.xml"), init_data);
        EXPECT_EQ(s->read("job.xml"), job_files[s]);
        std::string log = s->read("stderr.txt");
        // Had the archive replaced stderr.txt, its text would be found here.
        EXPECT_EQ(count_of(log, "forged"), 0u) << log;
        for (const std::string& n : own) {
            EXPECT_EQ(
                count_of(log, " input archive in.zip: " + n +
                                  " not extracted: the slot keeps that name for its own file\n"),
                1u)
                << n << "\n"
                << log;
        }
    }
    EXPECT_TRUE(log_has(ends, "dravo_unzip() error")) << ends.log();
}

// Three bounds around the cost of two equal inputs: just enough for both, one byte short for the
// second, and too little for the first. An input over the bound is undone, while one extracted
// earlier stays.
TEST(JobArchives, InputsPastTheDiskBoundAreRemovedAndEndTheJob) {
    struct CASE {
        const char* name;
        int bound;
        int status;
        NAMES left;      // of a.txt and b.txt
        NAMES archives;  // still in the slot
        std::string message;
    } cases[] = {
        // Each archive costs two blocks and its file's name: 8197 bytes.
        {"fits", 16394, 0, {"a.txt", "b.txt"}, {}, ""},
        {"second",
         16393,
         1,
         {"a.txt"},
         {"in2.zip"},
         "input archive in2.zip would take more than the 8196 bytes left of the job's disk bound "
         "of 16393 bytes (rsc_disk_bound); what it extracted is removed\n"},
        {"first",
         5000,
         1,
         {},
         {"in1.zip", "in2.zip"},
         "input archive in1.zip would take more than the job's disk bound of 5000 bytes "
         "(rsc_disk_bound); what it extracted is removed\n"},
    };
    // The wrappers of all cases are started first and collected afterwards, so they run side by
    // side. Holding the slots by pointer keeps each one in place while the vector grows.
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> pids;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        s.put("init_data.xml", "<app_init_data>\n<rsc_disk_bound>" + std::to_string(c.bound) +
                                   "</rsc_disk_bound>\n</app_init_data>\n");
        make_archive(s.file("in1.zip"), {{"a.txt", std::string(6000, 'a')}});
        make_archive(s.file("in2.zip"), {{"b.txt", std::string(6000, 'b')}});
        s.job(
            "<unzip_input><zipfilename>in1.zip</zipfilename><zipfilename>in2.zip</zipfilename>"
            "</unzip_input>\n" +
            task("log out.txt ran"));
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        EXPECT_EQ(s.finish(pids[i]), c.status) << c.name << "\n" << s.log();
        for (const char* f : {"a.txt", "b.txt"}) {
            EXPECT_EQ(s.exists(f), has(c.left, f)) << c.name << ": " << f;
        }
        for (const char* a : {"in1.zip", "in2.zip"}) {
            // An archive disappears once extracted. When the second input fails, in1.zip is gone
            // and in2.zip remains; when the first fails, the job ends before the second and both
            // remain.
            EXPECT_EQ(s.exists(a), has(c.archives, a)) << c.name << ": " << a;
        }
        if (c.status == 0) {
            EXPECT_EQ(s.read("out.txt"), "ran\n") << c.name;
        } else {
            EXPECT_TRUE(log_has(s, c.message)) << c.name << "\n" << s.log();
            // Whichever input passed the bound, the job ends with the same error code; only the
            // message before it tells the cases apart.
            EXPECT_TRUE(log_has(s, "\ndravo_unzip() error: -131\n")) << c.name;
            EXPECT_FALSE(s.exists("out.txt")) << c.name;
        }
    }
}

// A file is packed when it matches at least one pattern and is not in the initial list. Files put
// there beforehand and files extracted from the input both count as old, though their names match.
TEST(JobArchives, PatternsSelectOnlyNewFiles) {
    SLOT s;
    s.put("out_old.txt", "before the job\n");
    s.put("old.dat", "before the job\n");
    make_archive(s.file("in.zip"), {{"out_in.txt", "input\n"}, {"in.dat", "input\n"}});
    s.job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
          zip_output("result.zip", {"^out", "\\.dat$"}) + task("log out1.txt a") +
          task("log res.dat b") + task("log log.txt c"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(archive_names(s.file("result.zip")), (NAMES{"out1.txt", "res.dat"}));
    EXPECT_FALSE(s.exists("temp.zip"));
    EXPECT_TRUE(s.exists("dravo_finish_called"));

    NAMES initial = lines(s.read("initial_file_list"));
    // The list is taken after extraction, hence the two files from in.zip. The last two names show
    // that it also covers files of the job itself.
    for (const char* n :
         {"out_old.txt", "old.dat", "out_in.txt", "in.dat", "job.xml", "wrapper_checkpoint.txt"}) {
        EXPECT_TRUE(has(initial, n)) << n << "\n" << s.read("initial_file_list");
    }
    // in.zip was already deleted when the list was made, and the list leaves out itself and its
    // temporary name.
    for (const char* n : {"in.zip", "initial_file_list", "initial_file_list_temp"}) {
        EXPECT_FALSE(has(initial, n)) << n;
    }
}

// An archive already at its destination is taken as the result and left untouched. Otherwise the
// new one is moved there, to the target of the link file if the slot has one.
TEST(JobArchives, OutputArchiveInPlaceOrBehindALinkFile) {
    struct CASE {
        const char* name;
        bool link;     // the slot holds a link file to the project
        bool present;  // an archive is already where it belongs
    } cases[] = {
        {"new", false, false},
        {"present", false, true},
        {"link_new", true, false},
        {"link_present", true, true},
    };
    // Plain text and no archive at all, so packing over it could not go unnoticed.
    const std::string old_archive = "made by an earlier run\n";
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<std::unique_ptr<PROJECT>> projects;
    std::vector<int> pids;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        projects.push_back(std::make_unique<PROJECT>());
        SLOT& s = *slots.back();
        std::string target = c.link ? projects.back()->file("result_1.zip") : s.file("result.zip");
        if (c.link) s.link("result.zip", target);
        if (c.present) {
            ASSERT_TRUE(write_text_file(target, old_archive));
        }
        s.job(zip_output("result.zip", {"^out"}) + task("log out1.txt a"));
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        std::string target = c.link ? projects[i]->file("result_1.zip") : s.file("result.zip");
        EXPECT_EQ(s.finish(pids[i]), 0) << c.name << "\n" << s.log();
        if (c.present) {
            EXPECT_EQ(read_text_file(target), old_archive) << c.name;
        } else {
            EXPECT_EQ(archive_names(target), NAMES{"out1.txt"}) << c.name << "\n" << s.log();
        }
        if (c.link) {
            // The move must go to the target; replacing the link file would leave the archive in
            // the slot instead of the project.
            EXPECT_EQ(s.read("result.zip"), "<soft_link>" + target + "</soft_link>\n") << c.name;
        }
        // The archive is packed under this name and then moved, and where one was already present
        // nothing may be left under it either.
        EXPECT_FALSE(s.exists("temp.zip")) << c.name;
        EXPECT_TRUE(s.exists("dravo_finish_called")) << c.name;
    }
}

// Three ways the end of a job can fail after its task succeeded: nothing to pack, no directory to
// move the archive to, and a directory where the archive belongs. Each gives status 1 and no
// finish file.
TEST(JobArchives, OutputsThatCannotBePackedOrPlacedEndTheJobWithoutFinishing) {
    struct CASE {
        const char* name;
        const char* task_writes;  // the new file
        NAMES messages;
    } cases[] = {
        {"no_match",
         "log.txt",
         {"no new file matches the output patterns of result.zip\n", "\ndravo_zip() failed: 12\n"}},
        {"no_place",
         "out1.txt",
         {"can't move temp.zip to nodir/result_1.zip\n", "\nfailed to rename temp.zip: -109\n"}},
        {"dir_in_place", "out1.txt", {" output archive result.zip: result.zip is a directory\n"}},
    };
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> pids;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        // Matches the pattern but was there before the job, so in the no_match case it must not be
        // packed as a substitute.
        s.put("out_old.txt", "before the job\n");
        if (std::string(c.name) == "no_place") s.link("result.zip", "nodir/result_1.zip");
        if (std::string(c.name) == "dir_in_place") {
            ASSERT_EQ(mkdir(s.file("result.zip").c_str(), 0755), 0);
        }
        s.job(zip_output("result.zip", {"^out"}) +
              task(std::string("log ") + c.task_writes + " a"));
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        // Results are read by position: slots[i] and pids[i] belong to cases[i], and the checks
        // after the loop rely on that order as well.
        EXPECT_EQ(s.finish(pids[i]), 1) << c.name << "\n" << s.log();
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(log_has(s, m)) << c.name << ": " << m << "\n" << s.log();
        }
        EXPECT_EQ(s.read(c.task_writes), "a\n") << c.name;  // the task did run
        EXPECT_FALSE(s.exists("dravo_finish_called")) << c.name;
    }
    // Slot 0 is the no_match case: with nothing to pack, not even a temporary archive may remain.
    EXPECT_FALSE(slots[0]->exists("result.zip"));
    EXPECT_FALSE(slots[0]->exists("temp.zip"));
    // What was packed stays for a look; the link file is left alone.
    EXPECT_EQ(archive_names(slots[1]->file("temp.zip")), NAMES{"out1.txt"});
    EXPECT_EQ(slots[1]->read("result.zip"), "<soft_link>nodir/result_1.zip</soft_link>\n");
}

// What matches a pattern but is no regular file is skipped with a message, and the job succeeds. A
// regular file that cannot be read fails it, since the result would lack data.
TEST(JobArchives, OutputsThatAreNoFilesAreLeftOutOneThatCannotBeReadFailsTheJob) {
    struct CASE {
        const char* name;
        const char* script;  // run by the task after it wrote out_ok.txt
        int status;
        NAMES messages;
    } cases[] = {
        {"no_files",
         "ln -s nowhere out_dangling\nln -s out_loop out_loop\nmkfifo out_fifo\nmkdir out_dir\n",
         0,
         {"dravo_zip: skipping out_dangling: a symbolic link to nothing\n",
          "dravo_zip: skipping out_loop: a loop of symbolic links\n",
          "dravo_zip: skipping out_fifo: a FIFO\n", "dravo_zip: skipping out_dir: a directory\n"}},
        // A regular file by its status whose reading fails.
        {"unreadable",
         "ln -s /proc/self/mem out_mem\n",
         1,
         {"dravo_zip: cannot read out_mem: Input/output error\n", "\ndravo_zip() failed: -104\n"}},
    };
    std::vector<std::unique_ptr<SLOT>> slots;
    std::vector<int> pids;
    for (const CASE& c : cases) {
        slots.push_back(std::make_unique<SLOT>());
        SLOT& s = *slots.back();
        // The application named in the job is a link file to the system's shell, so a task can
        // create links, a FIFO and a directory.
        s.link("sh", "/bin/sh");
        // out_ok.txt is written in both cases, so there is something to pack and the status
        // depends only on the extra entries.
        s.put("make.sh", std::string("echo 42 > out_ok.txt\n") + c.script);
        s.job(zip_output("result.zip", {"^out"}) +
              "<task><application>sh</application><command_line>make.sh</command_line></task>\n");
        pids.push_back(s.start());
    }
    for (size_t i = 0; i < slots.size(); i++) {
        const CASE& c = cases[i];
        SLOT& s = *slots[i];
        EXPECT_EQ(s.finish(pids[i]), c.status) << c.name << "\n" << s.log();
        std::string log = s.log();
        for (const std::string& m : c.messages) {
            size_t at = log.find(m);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << m << "\n" << log;
            // A second search from just after the first hit makes sure that each message was
            // logged only once.
            EXPECT_EQ(log.find(m, at + 1), std::string::npos) << c.name << ": twice: " << m;
        }
        EXPECT_EQ(s.exists("dravo_finish_called"), c.status == 0) << c.name;
    }
    // Only the regular file was packed; the four skipped names left no entries.
    EXPECT_EQ(archive_names(slots[0]->file("result.zip")), NAMES{"out_ok.txt"});
    // A partial archive must not appear as the result, even though out_ok.txt could be read.
    EXPECT_FALSE(slots[1]->exists("result.zip"));
}

// The initial list serves only to tell new files from old ones when packing, so a job that packs
// nothing gets none.
TEST(JobArchives, JobWithoutOutputArchiveWritesNoList) {
    SLOT s;
    s.job(task("log out1.txt a"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_FALSE(s.exists("initial_file_list"));
    EXPECT_FALSE(s.exists("temp.zip"));
}

// If the checkpoint came first, a stop between the two would leave a restart with a started job
// and no list to compare with. Making the list fail shows the order: no task runs and no
// checkpoint appears.
TEST(JobArchives, FileListStandsBeforeTheCheckpoint) {
    SLOT s;
    // The list cannot be put in place of a directory.
    ASSERT_EQ(mkdir(s.file("initial_file_list").c_str(), 0755), 0);
    s.job(zip_output("result.zip", {"^out"}) + task("log out1.txt a"));
    EXPECT_EQ(s.run(), 1) << s.log();
    EXPECT_TRUE(log_has(s, "\ndravo_rename() error: -109\n")) << s.log();
    EXPECT_FALSE(s.exists("out1.txt"));
    // The job is not marked as started, so a restart writes the list; no
    // temporary file of it is left.
    EXPECT_FALSE(s.exists("wrapper_checkpoint.txt"));
    EXPECT_EQ(s.names_beginning("."), std::vector<std::string>{});

    // rmdir takes only an empty directory, so this also shows that nothing was moved into it. The
    // same slot can then be run again as a restart.
    ASSERT_EQ(rmdir(s.file("initial_file_list").c_str()), 0);
    ASSERT_EQ(s.run(), 0) << s.log();
    // The checkpoint is in the list although it is written after it, so that it does not pass for
    // a new file when the outputs are chosen.
    EXPECT_TRUE(has(lines(s.read("initial_file_list")), "wrapper_checkpoint.txt"));
    EXPECT_EQ(archive_names(s.file("result.zip")), NAMES{"out1.txt"});
}

// A list made anew on restart would contain out_during.txt and so drop a result of the first run
// from the archive.
TEST(JobArchives, RestartKeepsTheFirstList) {
    SLOT s;
    // As a first run left the slot when it was stopped during its task.
    s.put("wrapper_checkpoint.txt", "0 0.000000\n");
    // Names only the file that was there before the job; out_during.txt, absent from it, must
    // count as new.
    s.put("initial_file_list", "out_before.txt\n");
    s.put("out_before.txt", "there before the job\n");
    s.put("out_during.txt", "written by the first run\n");
    s.job(zip_output("result.zip", {"^out"}) + task("log out1.txt a"));
    ASSERT_EQ(s.run(), 0) << s.log();
    EXPECT_EQ(s.read("initial_file_list"), "out_before.txt\n");
    EXPECT_EQ(archive_names(s.file("result.zip")), (NAMES{"out1.txt", "out_during.txt"}));
}

// The task stays at go.txt, which holds the first wrapper in the job while the test sees the
// second one waiting for the lock.
TEST(JobArchives, TwoWrappersStartedAtOnceInASlotExtractAndRunTheJobOnce) {
    SLOT s;
    make_archive(s.file("in.zip"), {{"data.txt", "data\n"}});
    s.job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
          task("wait_for go.txt runs.txt first"));
    // Neither touches the slot before it holds the lock: the other waits.
    int a = s.start();
    int b = s.start();
    // runs.txt appears before go.txt exists, so one wrapper has extracted the input and is now
    // inside the task.
    ASSERT_TRUE(wait_until(30, [&] { return s.exists("runs.txt"); })) << s.log();
    ASSERT_TRUE(wait_until(30, [&] { return log_has(s, "Can't acquire lockfile"); })) << s.log();
    EXPECT_EQ(s.read("data.txt"), "data\n");
    // The wrapper that took the lock (either may) completes the job while
    // the other waits. The lock's one retry would come only after 35 seconds
    // (its outcomes are the lock wait's own tests), so the other is ended in
    // its wait and a third, which takes the lock at once, finds the job done.
    s.put("go.txt", "");
    int first = -1, status = 0;
    ASSERT_TRUE(wait_until(90, [&] {
        // Either process may have the lock, so both are polled without blocking. waitpid also
        // collects the one that ended, which is why the other must be picked for finish below.
        for (int p : {a, b}) {
            if (waitpid(p, &status, WNOHANG) == p) first = p;
        }
        return first != -1;
    })) << s.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << s.log();
    // With no seconds allowed, a wrapper that is still waiting gives -1; one that had already
    // ended would give its own status here.
    EXPECT_EQ(s.finish(first == a ? b : a, 0), -1) << "the other wrapper did not wait\n"
                                                    << s.log();
    EXPECT_EQ(s.run(), 0) << s.log();
    // A second pass through the task would have left another line.
    EXPECT_EQ(s.read("runs.txt"), "first\n") << s.log();
    EXPECT_EQ(first_int(s.read("wrapper_checkpoint.txt")), 1);
    EXPECT_FALSE(log_has(s, "dravo_unzip() error")) << s.log();
}

}  // namespace
