// The job check on small job directories: one fault each, with the lines
// and elements it is reported at and nothing else reported; inputs that
// cannot be checked at all; the exit status.
#include "tools/slot_client/job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/slot_client/archive_testutil.h"
#include "fs/file_ops.h"
#include "tools/testing/testutil.h"
#include "wrapper/job.h"
#include "wrapper/processes/confinement.h"
#include "xml/xml_parser.h"

namespace {

// Runs the job check on directories built on disk and compares its findings one by one with what
// is expected. JOB_DIR makes the directory, the tables of CASE hold a job.xml text with its
// EXPECTED findings, and expect_findings compares count, order, severity, line, element and a
// piece of the text. Because the count must match, a row also proves that its faultless elements
// stay silent. Other tests cover the exit status, the form of the report, and that the reference
// and the README agree with the program. Some tests change HOME or the Landlock variable for the
// whole process and put it back.
struct EXPECTED {
    CHECK_SEVERITY severity;
    int line;
    const char* element;
    std::string fragment;
};

// Short names keep the rows of the expected findings on one line.
const CHECK_SEVERITY E = CHECK_ERROR;
const CHECK_SEVERITY W = CHECK_WARNING;

// A job directory named "job" inside a temporary one, with an executable script "app" already in
// it, so that a job can name a program that passes. There is no job.xml until job() is called. The
// check reads the directory from disk, so files must be written before check().
class JOB_DIR {
  public:
    JOB_DIR() : dir_path(dir.file("job")) {
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which gtest does not
        // allow in a constructor.
        EXPECT_EQ(mkdir(dir_path.c_str(), 0755), 0);
        file("app", "#!/bin/sh\nexit 0\n", 0755);
    }
    // Returns void because the fatal assertions need it. A failure in here ends this function but
    // not the test that called it.
    void file(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = dir_path + "/" + name;
        ASSERT_TRUE(write_text_file(p, text));
        // chmod() is not subject to the umask, so the file has exactly the mode asked for; whether
        // a program counts as executable depends on it.
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    void job(const std::string& xml) { file("job.xml", xml); }
    const std::string& path() const { return dir_path; }
    JOB_CHECK check() const { return check_job_dir(dir_path); }

  private:
    // dir must stay declared before dir_path: members are initialised in the order of declaration,
    // and dir_path is made from dir.
    TEMP_DIR dir;
    std::string dir_path;
};

// Added to the failure messages, so that a mismatch shows the whole report and not just the
// finding that differs.
std::string describe(const JOB_CHECK& c) {
    return check_report(c);
}

// Findings are compared by position, so a table must list them in the order in which the check
// returns them. The fragment may stand anywhere in the text, which leaves the rest of a message
// free to change; the element must match exactly.
void expect_findings(const JOB_CHECK& c, const std::vector<EXPECTED>& expected,
                     const std::string& label) {
    // Fatal, because the loop indexes c.findings by the expected count and would read past its end
    // if there were fewer. It returns from this helper only, so a loop over cases goes on with the
    // next one.
    ASSERT_EQ(c.findings.size(), expected.size()) << label << "\n" << describe(c);
    for (size_t i = 0; i < expected.size(); i++) {
        const CHECK_FINDING& f = c.findings[i];
        const EXPECTED& x = expected[i];
        // These do not stop at a mismatch, so one run shows every finding of the case that
        // differs.
        EXPECT_EQ(f.severity, x.severity) << label << " #" << i << "\n" << describe(c);
        EXPECT_EQ(f.line, x.line) << label << " #" << i << "\n" << describe(c);
        EXPECT_EQ(f.element, x.element) << label << " #" << i << "\n" << describe(c);
        EXPECT_NE(f.text.find(x.fragment), std::string::npos) << label << " #" << i << "\n"
                                                              << describe(c);
    }
}

// Uses many elements in a way that must pass. The macros stand where the wrapper replaces them or
// where <application> allows $PROJECT_DIR, the pattern \.dat$ matches result.dat from the command
// line, and params.txt is there to be read. The daemon does not count among the weights, so the
// weight 2 has nothing to differ from.
TEST(JobCheck, ACleanJobHasNoFindings) {
    JOB_DIR d;
    d.file("params.txt", "1 2 3\n");
    d.job(R"(<job_desc>
<task>
  <application>app</application>
  <command_line>-o result.dat --threads $NTHREADS $PROJECT_DIR/x</command_line>
  <stdin_filename>params.txt</stdin_filename>
  <stdout_filename>app.log</stdout_filename>
  <checkpoint_filename>app.ckpt</checkpoint_filename>
  <fraction_done_filename>app.frac</fraction_done_filename>
  <weight>2</weight>
  <time_limit>3600</time_limit>
</task>
<task><application>$PROJECT_DIR/app</application><daemon/></task>
<zip_output><zipfilename>out.zip</zipfilename><filename>\.dat$</filename></zip_output>
</job_desc>
)");
    JOB_CHECK c = d.check();
    expect_findings(c, {}, "clean");
    // Status 0 even in strict mode, where a single warning would give 1.
    EXPECT_EQ(check_exit_status(c, true), 0);
}

// One row of a table. name labels the failures; xml is a std::string because some rows put in
// thousands of repeated characters.
struct CASE {
    const char* name;
    std::string xml;
    std::vector<EXPECTED> expected;
};

// Each row gets a new directory with the same set of files, so a row can rely on them by name and
// no row sees the job.xml of another. Several rows hold pairs that differ in one point: a.in is an
// error for the first task, while b.in is a warning for the second, which has a task before it
// that might write the file, and first.out gives nothing because the first task names it as its
// output.
TEST(JobCheck, EachFaultIsReportedAtItsLineAndElement) {
    const CASE cases[] = {
        {"unknown and unreadable task elements",
         "<job_desc>\n<task>\n<application>app</application>\n<comand_line>-n 3</comand_line>\n"
         "<weight>abc</weight>\n<daemon>yes</daemon>\n</task>\n<extra/>\n</job_desc>\n",
         {{E, 4, "comand_line", "unknown element in <task>"},
          {E, 4, "task", "TASK::parse(): unexpected text -n 3"},
          {E, 5, "weight", "not a number"},
          {E, 6, "daemon", "neither an empty element nor a number"},
          {E, 8, "job_desc", "unexpected tag in job.xml: extra/"}}},
        {"applications",
         "<job_desc>\n"
         "<task><application>nope</application></task>\n"
         "<task><application>data</application></task>\n"
         "<task><application>sub</application></task>\n"
         "<task><application>bad.sh</application></task>\n"
         "<task><application>dos.sh</application></task>\n"
         "<task><application>envy.sh</application></task>\n"
         "<task><application>/no/such/program</application></task>\n"
         "<task><application>packed</application></task>\n"
         "<task><application>plain.sh</application></task>\n"
         "<task></task>\n"
         "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
         "</job_desc>\n",
         {{E, 2, "application", "nope is not in the job directory nor in an input archive"},
          {E, 3, "application", "data is not executable (chmod +x data)"},
          {E, 4, "application", "sub is a directory"},
          {E, 5, "application", "names /no/such/sh, which is not an executable program"},
          {E, 6, "application", "carriage return"},
          {E, 7, "application", "through env by no_such_program_here"},
          {E, 8, "application", "/no/such/program does not exist on this machine"},
          {E, 10, "application", "plain.sh is neither a program nor a script with a \"#!\" line"},
          {E, 11, "task", "no <application>"}}},
        {"standard input",
         "<job_desc>\n"
         "<task><application>app</application><stdin_filename>a.in</stdin_filename>"
         "<stdout_filename>first.out</stdout_filename></task>\n"
         "<task><application>app</application><stdin_filename>b.in</stdin_filename></task>\n"
         "<task><application>app</application><stdin_filename>first.out</stdin_filename></task>\n"
         "<task><application>app</application><stdin_filename>data</stdin_filename></task>\n"
         "<task><application>app</application><stdin_filename>sub</stdin_filename></task>\n"
         "</job_desc>\n",
         {{E, 2, "stdin_filename", "a.in is not in the job directory: the task can't start"},
          {W, 3, "stdin_filename", "unless an earlier task writes it"},
          {E, 6, "stdin_filename", "sub is a directory"}}},
        {"output patterns",
         "<job_desc>\n"
         "<task><application>app</application><command_line>-o result.dat --log=run.log"
         "</command_line><stdout_filename>app.out</stdout_filename></task>\n"
         "<zip_output>\n<zipfilename>out.zip</zipfilename>\n"
         "<filename>(a</filename>\n"
         "<filename>\\.res$</filename>\n"
         "<filename>^data$</filename>\n"
         "<filename>^result</filename>\n<filename>\\.log$</filename>\n"
         "<filename>\\.out$</filename>\n"
         "</zip_output>\n</job_desc>\n",
         {{E, 5, "filename", "(a does not compile: unterminated ()"},
          {W, 6, "filename", "\\.res$ matches no file a task is known to write"},
          // data is an input file: never packed.
          {W, 7, "filename", "^data$ matches no file"}}},
        {"amounts",
         "<job_desc>\n"
         "<task><application>app</application><time_limit>0.5</time_limit></task>\n"
         "<task><application>app</application><time_limit>4e7</time_limit></task>\n"
         "<task><application>app</application><weight>2e6</weight>"
         "<fraction_done_filename>f</fraction_done_filename></task>\n"
         "<task><application>app</application><weight>-1</weight></task>\n"
         "</job_desc>\n",
         {{E, 2, "time_limit", "below one second"},
          {W, 2, "task", "no <fraction_done_filename> while the tasks' weights differ"},
          {E, 3, "time_limit", "more than a year"},
          {W, 3, "task", "no <fraction_done_filename>"},
          {E, 4, "weight", "absurd"},
          {E, 5, "weight", "job.xml: <weight> must be a finite number not below 0"}}},
        // The wrapper stops reading there: one finding, not also an element
        // it ignores, and nothing after it is checked.
        {"a number out of range",
         "<job_desc>\n<task><application>app</application>\n<weight>1e400</weight></task>\n"
         "<task><application>nope</application></task>\n</job_desc>\n",
         {{E, 3, "weight", "job.xml: <weight> is a number out of range"}}},
        {"weights all zero",
         "<job_desc>\n<task><application>app</application>\n<weight>0</weight></task>\n"
         "<task><application>app</application><weight>0</weight></task>\n</job_desc>\n",
         {{E, 3, "weight", "every task has weight 0"}}},
        {"macros",
         "<job_desc>\n<task><application>app</application>\n"
         "<command_line>$HOME/x $HOME/y $5 $NTHREADS</command_line>\n"
         "<stdout_filename>log_$NTHREADS</stdout_filename>\n"
         "<setenv>N=${NTHREADS}</setenv>\n</task>\n"
         "<unzip_input><zipfilename>in_$WU.zip</zipfilename></unzip_input>\n</job_desc>\n",
         {{E, 3, "command_line", "$HOME is not a macro the wrapper replaces"},
          {E, 4, "stdout_filename", "$NTHREADS is not replaced in <stdout_filename>"},
          {E, 5, "setenv", "${NTHREADS} is not a macro"},
          {E, 7, "zipfilename", "$WU is not a macro"},
          {W, 7, "zipfilename", "in_$WU.zip is not in the job directory"}}},
        {"shared checkpoint file",
         "<job_desc>\n"
         "<task><application>app</application><checkpoint_filename>ck</checkpoint_filename>"
         "</task>\n"
         "<task><application>app</application><checkpoint_filename>./ck</checkpoint_filename>"
         "</task>\n</job_desc>\n",
         {{E, 3, "checkpoint_filename", "also the checkpoint file of the task at line 2"}}},
        // Longer than the task's field, and than the parser's own buffer:
        // one finding each, never also an element the wrapper ignores.
        {"value too long for the task",
         "<job_desc>\n<task><application>app</application>\n<command_line>" +
             std::string(9000, 'x') + "</command_line>\n</task>\n</job_desc>\n",
         {{E, 3, "command_line", "job.xml: <command_line> longer than 8191 characters"}}},
        {"value too long for the parser",
         "<job_desc>\n<task><application>app</application>\n<command_line>" +
             std::string(XML_PARSER::STRING_LIMIT + 1, 'x') +
             "</command_line>\n</task>\n"
             "</job_desc>\n",
         {{E, 3, "command_line", "job.xml: <command_line> longer than 8191 characters"}}},
        {"where the slot's files are",
         "<job_desc>\n"
         "<task><application>bin/tool</application></task>\n"
         "<task><application>$PROJECT_DIR/bin/tool</application></task>\n"
         "<task><application>app</application><exec_dir>$PROJECT_DIR/sub</exec_dir></task>\n"
         "<task><application>app</application><exec_dir>sub</exec_dir></task>\n"
         "<task><application>app</application><exec_dir>nowhere</exec_dir></task>\n"
         "<task><application>app</application><exec_dir>unpacked</exec_dir>"
         "<stdin_filename>unpacked/in.txt</stdin_filename>"
         "<stdout_filename>unpacked/out.txt</stdout_filename></task>\n"
         "<task><application>app</application><exec_dir>$PROJECT_DIR</exec_dir></task>\n"
         "<task><application>app</application><stdin_filename>fifo</stdin_filename></task>\n"
         "<task><application>app</application><stdin_filename>sub/in.txt</stdin_filename></task>\n"
         "<task><application>app</application><stdout_filename>logs/out.txt</stdout_filename>"
         "</task>\n"
         "<task><application>app</application><stdout_filename>data</stdout_filename></task>\n"
         "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
         "</job_desc>\n",
         {{E, 2, "application", "bin/tool is in a subdirectory"},
          {E, 3, "application", "in a subdirectory of the project directory"},
          {E, 4, "exec_dir", "subdirectory of the project directory"},
          {E, 5, "exec_dir", "sub is a directory of the job directory"},
          // After a task, which might make it.
          {W, 6, "exec_dir", "nowhere is in no input archive: unless an earlier task makes it"},
          {E, 9, "stdin_filename", "fifo is not a regular file"},
          {E, 10, "stdin_filename", "sub/in.txt is in a subdirectory"},
          {E, 11, "stdout_filename", "in the directory logs, which the slot will not have"},
          {W, 12, "stdout_filename", "data is a file of the job directory"}}},
        {"what a program is given by name",
         "<job_desc>\n"
         "<task><application>app</application><command_line>data --in=data ./data app "
         "$PROJECT_DIR/data packed</command_line></task>\n"
         "<task><application>/bin/sh</application><command_line>-ec \"r=0; cat data; exit $r\" "
         "$HOME</command_line></task>\n"
         "<task><application>/bin/sh</application><command_line>-c 'sort -o sorted.txt' x"
         "</command_line></task>\n"
         "<task><application>app</application><stdin_filename>sorted.txt</stdin_filename>"
         "<exec_dir>/no/such/dir</exec_dir></task>\n"
         "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
         "</job_desc>\n",
         {{W, 2, "command_line", "data is a file of the job directory: the client may give it"},
          {W, 3, "command_line", "data is a file of the job directory"},
          {E, 3, "command_line", "$HOME is not a macro the wrapper replaces"},
          {E, 5, "exec_dir", "/no/such/dir is not a directory on this machine"}}},
        {"byte-order mark",
         "\xEF\xBB\xBF<job_desc>\n<task><application>app</application></task>\n</job_desc>\n",
         {{E, 1, "job_desc", "begins with a UTF-8 byte-order mark"},
          {E, 1, "job_desc", "job.xml does not begin with a <job_desc> element"}}},
        {"job file cut short",
         "<job_desc>\n<task><application>app</application>\n",
         {{E, 2, "job_desc", "job.xml ends before </job_desc>"}}},
    };
    for (const CASE& c : cases) {
        JOB_DIR d;
        // Not executable, so it is an error as a program, but good as standard input. Being there
        // before the job begins, it is never packed, which is why the pattern ^data$ is warned of.
        d.file("data", "x\n");
        ASSERT_EQ(mkdir((d.path() + "/sub").c_str(), 0755), 0);
        // The script itself can be executed; the program after its "#!" does not exist.
        d.file("bad.sh", "#!/no/such/sh\n", 0755);
        // The kernel takes the "#!" line up to the newline, so the carriage return becomes part of
        // the interpreter's name.
        d.file("dos.sh", "#!/bin/sh\r\nexit 0\r\n", 0755);
        // env exists, but the program it is to run does not. With -S env splits the rest of the
        // line into words, so the check has to find the program after that option and must not
        // take -x for it.
        d.file("envy.sh", "#!/usr/bin/env -S no_such_program_here -x\n", 0755);
        // The mode alone is not enough: it is executable but has no "#!" line, and is no binary
        // program either.
        d.file("plain.sh", "echo hi\n", 0755);
        // The directory bin holds a program that is executable and still an error to name, since
        // it lies in a subdirectory of the job directory.
        ASSERT_EQ(mkdir((d.path() + "/bin").c_str(), 0755), 0);
        d.file("bin/tool", "#!/bin/sh\n", 0755);
        // The file exists, so what is reported for sub/in.txt is its place and not its absence.
        d.file("sub/in.txt", "x\n");
        // Neither a regular file nor a directory, for the finding on standard input that is not a
        // regular file.
        ASSERT_EQ(mkfifo((d.path() + "/fifo").c_str(), 0644), 0);
        ASSERT_TRUE(write_archive(d.path() + "/in.zip", {{"packed", "#!/bin/sh\n", 0755},
                                                        {"unpacked/", "", 0755},
                                                        {"unpacked/in.txt", "x\n"}}));
        d.job(c.xml);
        // The row's name goes along as the label; without it a failure would not tell which of the
        // rows it came from.
        expect_findings(d.check(), c.expected, c.name);
    }
}

// Paths into the home of whoever checks the job exist here and nowhere
// else: each use is a warning, whatever the element.
TEST(JobCheck, PathsIntoTheAuthorsHomeAreWarnedOf) {
    // The temporary directory plays the home directory through HOME, so the test does not depend
    // on who runs it.
    JOB_DIR d;
    TEMP_DIR home_dir;
    char home[PATH_MAX];
    // The expected texts contain this path, so symbolic links in the temporary path are resolved
    // first.
    ASSERT_NE(realpath(home_dir.path().c_str(), home), nullptr);
    // The program exists and is executable, so that the sole finding on <application> is the
    // warning about its place.
    ASSERT_TRUE(write_text_file(std::string(home) + "/tool", "#!/bin/sh\n"));
    ASSERT_EQ(chmod((std::string(home) + "/tool").c_str(), 0755), 0);
    std::string h = home;
    d.job("<job_desc>\n<task><application>" + h + "/tool</application>\n<command_line>--in=" + h +
          "/data.txt " + h + "/data.txt</command_line>\n<setenv>PATH=/usr/bin:" + h +
          "/bin</setenv>\n<exec_dir>" + h + "</exec_dir>\n</task>\n</job_desc>\n");
    const char* saved = getenv("HOME");
    // Copied at once, since the setenv() below may make the pointer from getenv() invalid.
    std::string before = saved ? saved : "";
    // The slash at the end is there on purpose: the expected text names the directory without it.
    setenv("HOME", (h + "/").c_str(), 1);
    JOB_CHECK c = d.check();
    // The environment belongs to the whole process, so later tests would see the change. A HOME
    // that was not set is removed again, as an empty one is not the same.
    if (saved) {
        setenv("HOME", before.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    expect_findings(c,
                    {{W, 2, "application", "/tool is in your home directory (" + h + ")"},
                     {W, 3, "command_line", "/data.txt is in your home directory"},
                     {W, 4, "setenv", "/bin is in your home directory"},
                     {W, 5, "exec_dir", " is in your home directory"}},
                    "home");
}

TEST(JobCheck, TooManyArgumentsAreTheWrappersOwnMessage) {
    std::string args;
    // 300 arguments of one letter make 600 characters, far below the 8191 a command line may have,
    // so the number of arguments is the one limit exceeded.
    for (int i = 0; i < 300; i++) args += " a";
    JOB_DIR d;
    d.job("<job_desc>\n<task><application>app</application>\n<command_line>" + args +
          "</command_line>\n</task>\n</job_desc>\n");
    expect_findings(d.check(),
                    {{E, 3, "command_line",
                      "job.xml: <command_line> of task app has 300 arguments, more than 254"}},
                    "arguments");
}

// The job has one fault that is a warning: no task is known to write a name that ends in .nothing.
// The same result must then give status 0 normally and 1 when strict.
TEST(JobCheck, WarningsChangeTheStatusOnlyWhenStrict) {
    JOB_DIR d;
    d.job(
        "<job_desc><task><application>app</application></task><zip_output>"
        "<zipfilename>o.zip</zipfilename><filename>\\.nothing$</filename></zip_output>"
        "</job_desc>");
    JOB_CHECK c = d.check();
    // Fatal, because the two statuses below mean something only for a job with no error and
    // exactly one warning.
    ASSERT_EQ(c.errors(), 0) << describe(c);
    ASSERT_EQ(c.warnings(), 1) << describe(c);
    EXPECT_EQ(check_exit_status(c, false), 0);
    EXPECT_EQ(check_exit_status(c, true), 1);
}

// The inputs share one directory, and each make() starts from what the one before it left, so
// their order must be kept. In each case a single error is expected, with status 1 even when not
// strict.
TEST(JobCheck, WhatCannotBeCheckedIsOneErrorAndTheDirectoryIsKept) {
    JOB_DIR d;
    std::string job = d.path() + "/job.xml";
    struct INPUT {
        const char* name;
        // A std::function, since most of these capture the path of job.xml.
        std::function<void()> make;
        std::string dir;
        const char* fragment;
    } inputs[] = {
        {"no directory", [] {}, d.path() + "/missing", "No such file or directory"},
        {"no job.xml", [&] { unlink(job.c_str()); }, d.path(), "No such file or directory"},
        {"job.xml a directory",
         [&] {
             // Removes a job.xml left over, as mkdir() fails on a name that exists.
             unlink(job.c_str());
             mkdir(job.c_str(), 0755);
         },
         d.path(), "is a directory"},
        {"job.xml a FIFO",
         [&] {
             // What is there now is a directory, which unlink() would not remove. For the FIFO
             // that follows, the check must answer without waiting: nobody ever writes to it.
             rmdir(job.c_str());
             mkfifo(job.c_str(), 0644);
         },
         d.path(), "is not a regular file"},
        {"binary",
         [&] {
             // The FIFO has to go first: opening it for writing would block, as nothing reads from
             // it.
             unlink(job.c_str());
             // The length is given because the zero byte would otherwise end the string: 10
             // characters of "<job_desc>" and 3 bytes make 13, and the zero byte is at offset 10.
             ASSERT_TRUE(write_text_file(job, std::string("<job_desc>\0\x01\x02", 13)));
         },
         d.path(), "is not a text file (byte 0x00 at offset 10"},
        {"50 MB", [&] { ASSERT_EQ(truncate(job.c_str(), 50L << 20), 0); }, d.path(),
         "52428800 bytes, more than the 1048576"},
    };
    char before[4096];
    // The check works on paths relative to the job directory; the caller's current directory must
    // be the same afterwards.
    ASSERT_TRUE(getcwd(before, sizeof before));
    for (INPUT& in : inputs) {
        in.make();
        JOB_CHECK c = check_job_dir(in.dir);
        // Fatal, because the lines below read findings[0].
        ASSERT_EQ(c.findings.size(), 1u) << in.name << "\n" << describe(c);
        EXPECT_EQ(c.findings[0].severity, CHECK_ERROR) << in.name;
        EXPECT_NE(c.findings[0].text.find(in.fragment), std::string::npos) << in.name << "\n"
                                                                           << describe(c);
        EXPECT_EQ(check_exit_status(c, false), 1) << in.name;
    }
    // Read after the last input, so a change of directory left behind by one of the failed checks
    // shows up here.
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
}

TEST(JobCheck, ReportLinesNameTheFileLineAndElement) {
    JOB_CHECK c;
    c.read = true;
    c.file = "jobs/a/job.xml";
    c.findings = {{CHECK_ERROR, 7, "weight", "bad"}, {CHECK_WARNING, 0, "", "note"}};
    EXPECT_EQ(check_report(c),
              "jobs/a/job.xml:7: error: <weight>: bad\n"
              "jobs/a/job.xml: warning: note\n"
              "jobs/a/job.xml: 1 error, 1 warning\n");
}

// The rows of the element table of the job.xml reference, as "parent/name"
// ("/job_desc" for the root).
std::set<std::string> documented_elements(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::set<std::string> out;
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        // A heading of the second level switches the table on or off: on at "## Elements", off at
        // the next one. A "### " heading does not match these three characters and changes
        // nothing.
        if (line.compare(0, 3, "## ") == 0) in_table = line == "## Elements";
        // A row of an element begins with its name in backquotes, which passes over the table's
        // heading and the line of dashes below it.
        if (!in_table || line.compare(0, 3, "| `") != 0) continue;
        std::vector<std::string> cells;
        // Starts behind the row's first bar. A cell is what lies between two bars, so text after
        // the last bar is not taken: "| `weight` | `task` |" gives two cells.
        size_t at = 1;
        for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            std::string cell = line.substr(at, bar - at);
            // For a blank cell the first erase empties it; the second then gets npos + 1, which is
            // 0, and has nothing left to remove.
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        EXPECT_GE(cells.size(), 2u) << line;
        // The expectation above reports a short row but does not stop, and cells[1] is read below.
        if (cells.size() < 2) continue;
        auto strip = [](std::string c) {
            if (c.size() >= 2 && c.front() == '`' && c.back() == '`') c = c.substr(1, c.size() - 2);
            return c;
        };
        // The root has no parent, so its key is "/job_desc"; `weight` below `task` becomes
        // "task/weight". The keys made from the reader's list must have the same form.
        std::string parent = cells[1] == "(root)" ? "" : strip(cells[1]);
        // insert() tells whether the key was new, so a row that appears twice is reported and not
        // lost in the set.
        EXPECT_TRUE(out.insert(parent + "/" + strip(cells[0])).second) << "listed twice: " << line;
    }
    return out;
}

// The reader's list and the table in the reference must be equal as sets. They are compared in
// both directions, so that a failure names the element and the side it is missing from. Adding an
// element to the reader therefore needs a row in docs/job-xml.md.
TEST(JobXmlReference, ListsExactlyTheElementsTheReaderKnows) {
    std::set<std::string> known;
    for (const JOB_ELEMENT& e : job_file_elements()) {
        known.insert(std::string(e.parent) + "/" + e.name);
    }
    std::set<std::string> documented = documented_elements(SOURCE_TREE "/docs/job-xml.md");
    for (const std::string& e : known) {
        EXPECT_TRUE(documented.count(e)) << e << " is read but not in the reference";
    }
    for (const std::string& e : documented) {
        EXPECT_TRUE(known.count(e)) << e << " is in the reference but not read";
    }
    // With both sets empty the two loops would have nothing to compare and would pass.
    EXPECT_FALSE(documented.empty());
}

// The confinement elements, on a machine taken as one without Landlock so
// that what the wrapper cannot honour is the same everywhere.
TEST(JobCheck, ConfinementElementsAndWhatThisMachineCannotHonour) {
    const CASE cases[] = {
        {"the job's <confine>all</confine>, which two tasks take",
         "<job_desc>\n<confine>all</confine>\n<task><application>app</application></task>\n"
         "<task><application>app</application></task>\n</job_desc>\n",
         {{E, 2, "confine", "it would end the job before any task runs"}}},
        {"may run unconfined",
         "<job_desc>\n<confine>all</confine>\n<confine_optional/>\n"
         "<task><application>app</application></task>\n"
         "<task><application>app</application>\n<confine>writes</confine></task>\n"
         "</job_desc>\n",
         {{W, 2, "confine", "(DRAVO_NO_LANDLOCK is set): it would run the task unconfined"},
          {W, 6, "confine", "it would run the task unconfined"}}},
        {"elements that change nothing",
         "<job_desc>\n<confine_optional/>\n<confine_read>/usr</confine_read>\n"
         "<task><application>app</application>\n<confine_optional/>\n</task>\n"
         "<task><application>app</application><confine>writes</confine>\n"
         "<confine_read>/usr</confine_read>\n</task>\n</job_desc>\n",
         {{W, 2, "confine_optional", "qualifies no <confine>"},
          {W, 3, "confine_read", "no task has it: this changes nothing"},
          {W, 5, "confine_optional", "qualifies no <confine>"},
          {W, 7, "confine", "it would run the task unconfined"},
          {W, 8, "confine_read", "only <confine>all</confine> limits what the task reads"}}},
        {"paths to read",
         "<job_desc>\n<task><application>app</application><confine>all</confine>"
         "<confine_optional/>\n<confine_read>shared</confine_read>\n"
         "<confine_read>/no/such/dir</confine_read>\n"
         "<confine_read>$PROJECT_DIR/x</confine_read>\n</task>\n</job_desc>\n",
         {{W, 2, "confine", "it would run the task unconfined"},
          {E, 5, "confine_read", "$PROJECT_DIR is not replaced in <confine_read>"},
          {W, 5, "confine_read", "shared is not an absolute path"},
          {W, 5, "confine_read", "/no/such/dir is not on this machine"},
          {W, 5, "confine_read", "$PROJECT_DIR/x is not an absolute path"}}},
        {"a value the wrapper does not take",
         "<job_desc>\n<task><application>app</application>\n<confine>read</confine>\n"
         "</task>\n</job_desc>\n",
         {{E, 3, "confine", "job.xml: <confine> must be writes, all or none, not \"read\""}}},
    };
    // Set before the first check and kept for the whole table, so that the results do not depend
    // on the kernel of the machine.
    ASSERT_EQ(setenv(NO_LANDLOCK_VARIABLE, "1", 1), 0);
    for (const CASE& c : cases) {
        JOB_DIR d;
        d.job(c.xml);
        expect_findings(d.check(), c.expected, c.name);
    }
    // Removed before the last part, which needs the real answer of the kernel, and before other
    // tests run in this process.
    ASSERT_EQ(unsetenv(NO_LANDLOCK_VARIABLE), 0);
    // Where the kernel confines tasks, the first job is clean.
    if (landlock_abi() < CONFINE_MIN_ABI) return;
    JOB_DIR d;
    // The same job that gave an error above must give none now.
    d.job(cases[0].xml);
    expect_findings(d.check(), {}, "with Landlock");
}

// The README shows a run of the check on docs/broken-job: it must be what
// the check says.
TEST(JobCheckReadme, ShowsWhatTheCheckSaysOnTheBrokenJob) {
    std::string readme = read_text_file(SOURCE_TREE "/README.md");
    // The four spaces at the front belong to the text searched for: they make the line part of an
    // indented code block.
    const std::string command =
        "    $ build/default/tools/slot_client/slot_client check docs/broken-job\n";
    size_t at = readme.find(command);
    ASSERT_NE(at, std::string::npos);
    std::string shown;
    // Takes the lines that follow for as long as they are indented by four spaces, without the
    // indent, and gives each its newline back, as the report has it. The first line without the
    // indent, an empty one included, ends the output.
    for (at += command.size(); readme.compare(at, 4, "    ") == 0;) {
        size_t end = readme.find('\n', at);
        shown += readme.substr(at + 4, end - at - 4) + "\n";
        at = end + 1;
    }
    JOB_CHECK c = check_job_dir(SOURCE_TREE "/docs/broken-job");
    // The check was given the path through SOURCE_TREE, while the README shows the command run
    // from the top of the tree. The report begins its lines with this name, so it is set to the
    // one shown.
    c.file = "docs/broken-job/job.xml";
    EXPECT_EQ(shown, check_report(c));
}

}  // namespace
