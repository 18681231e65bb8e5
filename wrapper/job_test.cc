// The job file: every task field, repeats, macros, structure errors,
// archive elements and values beyond their limits.
#include "wrapper/job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Feeds small job files to the reader and checks three things together: the result code, the
// fields left in the JOB and what went to stderr. Most tests go through parse_text, which writes
// the XML to a temporary file and returns result and log as a PARSED, while the JOB stays with the
// test. Anything the reader takes from the JOB, such as the thread count or the project directory,
// must therefore be set before the call. The tests for confinement, text replacement and task
// limits call those functions directly, the first on a parsed job, the last on jobs filled in by
// hand.
struct PARSED {
    int result;
    std::string log;
};

// The caller passes the JOB so that it can prepare it and inspect it afterwards. The capture is
// ended in the return statement, after the parse; a capture left open would make the next
// CaptureStderr fail. The temporary file is gone once this returns.
PARSED parse_text(JOB& job, const std::string& xml) {
    TEMP_DIR dir;
    std::string path = dir.file("job.xml");
    EXPECT_TRUE(write_text_file(path, xml));
    testing::internal::CaptureStderr();
    int r = parse_job_file(job, path.c_str());
    return {r, testing::internal::GetCapturedStderr()};
}

TEST(WrapperJobFile, TaskWithOnlyApplicationGetsDefaults) {
    JOB job;
    PARSED p = parse_text(job, "<job_desc><task><application>app</application></task></job_desc>");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.log, "");
    ASSERT_EQ(job.tasks.size(), 1u);
    EXPECT_TRUE(job.daemons.empty());
    const TASK& t = job.tasks[0];
    EXPECT_EQ(t.application, "app");
    // The weight is 1 and not 0 when the element is absent; an explicit <weight>0</weight> is a
    // different, accepted value, as the next test shows.
    EXPECT_EQ(t.weight, 1.0);
    EXPECT_EQ(t.time_limit, 0);
    EXPECT_TRUE(t.command_line.empty());
    EXPECT_TRUE(t.stdout_filename.empty());
    EXPECT_TRUE(t.setenv_entries.empty());
    EXPECT_FALSE(t.daemon || t.multi_process || t.append_cmdline_args);
    EXPECT_TRUE(t.checkpoint_unseen);
    EXPECT_EQ(t.pid, 0);
}

TEST(WrapperJobFile, EveryTaskFieldAndRepeatRules) {
    JOB job;
    // Set before the parse, because $NTHREADS is replaced while the file is read:
    // "THREADS=$NTHREADS" is stored as "THREADS=8".
    job.nthreads = 8;
    PARSED p = parse_text(job, R"(<?xml version="1.0"?>
<job_desc>
  <task>
    <application>worker</application>
    <exec_dir>first</exec_dir>
    <exec_dir>$PROJECT_DIR/run</exec_dir>
    <setenv>A=1</setenv>
    <setenv>THREADS=$NTHREADS</setenv>
    <stdin_filename>in.txt</stdin_filename>
    <stdout_filename>out.txt</stdout_filename>
    <stderr_filename>err.txt</stderr_filename>
    <command_line>-n $NTHREADS -m $NTHREADS "a &amp; b"</command_line>
    <checkpoint_filename>ck</checkpoint_filename>
    <fraction_done_filename>fd</fraction_done_filename>
    <weight>0</weight>
    <multi_process/>
    <append_cmdline_args>1</append_cmdline_args>
    <time_limit>10</time_limit>
    <unknown>ignored</unknown>
  </task>
  <task><application>d</application><daemon/></task>
</job_desc>
)");
    ASSERT_EQ(p.result, 0) << p.log;
    // Two <task> elements give one entry in each list: the one holding <daemon/> goes to
    // job.daemons and does not count as a task.
    ASSERT_EQ(job.tasks.size(), 1u);
    ASSERT_EQ(job.daemons.size(), 1u);
    const TASK& t = job.tasks[0];
    // A repeated <exec_dir> replaces the earlier one, so "first" is gone. A repeated <setenv> adds
    // an entry instead, which is why two are expected below.
    EXPECT_EQ(t.exec_dir, "./run");  // no project directory yet: "."
    ASSERT_EQ(t.setenv_entries.size(), 2u);
    EXPECT_EQ(t.setenv_entries[0], "A=1");
    EXPECT_EQ(t.setenv_entries[1], "THREADS=8");
    EXPECT_EQ(t.stdin_filename, "in.txt");
    EXPECT_EQ(t.stdout_filename, "out.txt");
    EXPECT_EQ(t.stderr_filename, "err.txt");
    // Both occurrences of the macro are replaced, the entity is decoded to "&", and the quotes
    // stay in the stored line.
    EXPECT_EQ(t.command_line, "-n 8 -m 8 \"a & b\"");
    EXPECT_EQ(t.checkpoint_filename, "ck");
    EXPECT_EQ(t.fraction_done_filename, "fd");
    EXPECT_EQ(t.weight, 0.0);
    // An empty element such as <multi_process/> sets a flag just as a value of 1 does for
    // <append_cmdline_args>.
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_EQ(t.time_limit, 10.0);
    // The unknown element's text is stray text inside the task.
    EXPECT_NE(p.log.find(" TASK::parse(): unexpected text ignored\n"), std::string::npos) << p.log;
    EXPECT_TRUE(job.daemons[0].daemon);
}

// A known element whose value its reader cannot take leaves the field as it
// was, and says so: a "1,5" weight or a <daemon>yes</daemon> changes the job.
TEST(WrapperJobFile, AKnownElementItsReaderRefusesIsNamedInTheLog) {
    struct CASE {
        const char* element;
        const char* line;
    } cases[] = {
        {"<weight>1,5</weight>", "job.xml: <weight> is ignored: it is not a number the wrapper can read\n"},
        {"<weight/>", "job.xml: <weight> is ignored: it is not a number the wrapper can read\n"},
        {"<time_limit>ten</time_limit>",
         "job.xml: <time_limit> is ignored: it is not a number the wrapper can read\n"},
        {"<daemon>yes</daemon>",
         "job.xml: <daemon> is ignored: it is neither <daemon/> nor a number\n"},
        {"<stdout_filename>a<b/>c</stdout_filename>",
         "job.xml: <stdout_filename> is ignored: its text is not followed by its closing tag\n"},
    };
    for (const CASE& c : cases) {
        JOB job;
        PARSED p = parse_text(job, std::string("<job_desc><task><application>app</application>") +
                                       c.element + "</task></job_desc>");
        ASSERT_EQ(p.result, 0) << c.element << p.log;
        // This also covers the refused <daemon>yes</daemon>: had it been taken as true, the task
        // would be in job.daemons and this list would be empty.
        ASSERT_EQ(job.tasks.size(), 1u) << c.element;
        const TASK& t = job.tasks[0];
        EXPECT_EQ(t.weight, 1.0) << c.element;
        EXPECT_EQ(t.time_limit, 0) << c.element;
        EXPECT_TRUE(t.stdout_filename.empty()) << c.element;
        // A fragment is looked for, not the whole log, since each line starts with a prefix that
        // holds the time and the process id.
        EXPECT_NE(p.log.find(c.line), std::string::npos) << c.element << "\n" << p.log;
    }
    // Values the readers take say nothing.
    JOB job;
    // <daemon>0</daemon> is a number, so it is read without a message, where "yes" above was
    // refused.
    PARSED p = parse_text(job,
                          "<job_desc><task><application>app</application><weight>2</weight>"
                          "<daemon>0</daemon><time_limit>5</time_limit></task></job_desc>");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.log, "");
}

TEST(WrapperJobFile, ProjectDirMacroUsesInitData) {
    JOB job;
    // The macro takes its value from init_data at parse time: "$PROJECT_DIR/x" becomes "/p/x".
    // With the field empty it becomes ".", as in the test of the task fields.
    strcpy(job.init_data.project_dir, "/p");
    PARSED p = parse_text(job,
                          "<job_desc><task><application>a</application>"
                          "<command_line>$PROJECT_DIR/x</command_line></task></job_desc>");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(job.tasks[0].command_line, "/p/x");
}

TEST(WrapperJobFile, StructureErrors) {
    struct CASE {
        const char* xml;
        int result;
        size_t tasks;
        const char* log;  // expected fragment, or "" for no output at all
    } cases[] = {
        {"<other><task><application>a</application></task></other>", RC_XML_PARSE, 0,
         "job.xml does not begin with a <job_desc> element\n"},
        {"<job_desc><task><application>a</application></task>", RC_XML_PARSE, 1,
         "job.xml ends before </job_desc>, or holds an item too long to read\n"},
        {"<job_desc><task><application>a</application>", RC_XML_PARSE, 0,
         "job.xml ends before </job_desc>"},
        {"<job_desc>stray<task><application>a</application></task></job_desc>", 0, 1,
         " unexpected text in job.xml: stray\n"},
        {"<job_desc><bogus/><task><application>a</application></task></job_desc>", 0, 1,
         " unexpected tag in job.xml: bogus/\n"},
    };
    for (const CASE& c : cases) {
        JOB job;
        PARSED p = parse_text(job, c.xml);
        EXPECT_EQ(p.result, c.result) << c.xml;
        // A task that was closed before the error stays in the list: the second case fails with
        // one task, the third, cut off inside its task, with none. So a non-empty task list does
        // not mean the job file was good; the result has to be checked.
        EXPECT_EQ(job.tasks.size(), c.tasks) << c.xml;
        if (!*c.log) {
            EXPECT_EQ(p.log, "") << c.xml;
        } else {
            EXPECT_NE(p.log.find(c.log), std::string::npos) << c.xml << "\n" << p.log;
        }
    }
}

TEST(WrapperJobFile, MissingFileIsFopen) {
    JOB job;
    // The reader is called directly here, because parse_text would create the file that has to be
    // missing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(job, "no_such_dir/job.xml"), RC_FOPEN);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(" can't open job file no_such_dir/job.xml\n"),
        std::string::npos);
}

TEST(WrapperJobFile, ArchiveElements) {
    JOB job;
    PARSED p = parse_text(job, R"(<job_desc>
<unzip_input><zipfilename>in1.zip</zipfilename><x/><zipfilename>in2.zip</zipfilename></unzip_input>
<zip_output><zipfilename>first.zip</zipfilename><filename>^out</filename></zip_output>
<zip_output><zipfilename>out.zip</zipfilename><filename>\.dat$</filename></zip_output>
</job_desc>)");
    ASSERT_EQ(p.result, 0) << p.log;
    // Names in <unzip_input> add up in file order, the order in which the archives are later
    // extracted, and the unknown <x/> between them does not stop the second from being read.
    EXPECT_EQ(job.unzip_filenames, (std::vector<std::string>{"in1.zip", "in2.zip"}));
    // Of two <zip_output> blocks the later archive name wins, yet the patterns of both are kept,
    // so "^out" from the first block also selects files for out.zip.
    EXPECT_EQ(job.zip_filename, "out.zip");
    EXPECT_EQ(job.zip_pattern_texts, (std::vector<std::string>{"^out", "\\.dat$"}));
    EXPECT_EQ(job.zip_patterns.size(), 2u);
    EXPECT_NE(p.log.find(" unexpected tag in job.xml: x/\n"), std::string::npos) << p.log;
}

TEST(WrapperJobFileDeathTest, BadPatternEndsTheProcess) {
    JOB job;
    TEMP_DIR dir;
    std::string path = dir.file("job.xml");
    ASSERT_TRUE(write_text_file(
        path, "<job_desc><zip_output><filename>(ab</filename></zip_output></job_desc>"));
    // EXPECT_EXIT runs the statement in a child process, so the exit(1) does not end the test
    // program. The text is a regular expression matched against the child's stderr, hence the
    // escaped parentheses.
    EXPECT_EXIT((void)parse_job_file(job, path.c_str()), testing::ExitedWithCode(1),
                "re_comp_w\\(\\) failed: -4\n");
}

// A value out of bounds ends the reading with an error, whereas "1,5", which is no number at all,
// is only ignored with a message. "nan" and "inf" are read as numbers and then refused, so they
// belong here.
TEST(WrapperJobFile, ValuesBeyondTheirLimitsAreRejected) {
    struct CASE {
        std::string task;
        int result;
        const char* log;
    } cases[] = {
        {"<application>" + std::string(300, 'a') + "</application>", RC_BUFFER_OVERFLOW,
         "<application> longer than 255 characters"},
        {"<command_line>" + std::string(9000, 'x') + "</command_line>", RC_BUFFER_OVERFLOW,
         "<command_line> longer than 8191 characters"},
        {"<setenv>" + std::string(8192, 'x') + "</setenv>", RC_BUFFER_OVERFLOW,
         "<setenv> longer than 8191 characters"},
        // Fits before the substitution, not after it.
        {"<exec_dir>" + std::string(8170, 'x') + "$PROJECT_DIR</exec_dir>", RC_BUFFER_OVERFLOW,
         "<exec_dir> longer than 8191 characters after macro substitution"},
        {"<weight>-1</weight>", RC_INVALID_PARAM, "<weight> must be a finite number"},
        {"<weight>nan</weight>", RC_INVALID_PARAM, "<weight> must be a finite number"},
        {"<time_limit>inf</time_limit>", RC_INVALID_PARAM, "<time_limit> must be a finite"},
        // At the limit: accepted whole.
        {"<application>" + std::string(255, 'a') + "</application>", 0, ""},
        {"<command_line>" + std::string(8191, 'x') + "</command_line>", 0, ""},
    };
    for (const CASE& c : cases) {
        JOB job;
        // 201 characters, for the <exec_dir> case: 8170 + 12 for "$PROJECT_DIR" is 8182, within
        // 8191, but 8170 + 201 is 8371 after the substitution.
        std::string dir = "/" + std::string(200, 'p');
        strcpy(job.init_data.project_dir, dir.c_str());
        // The element under test follows a plain <application>a</application>, so a second
        // <application> has to replace the first. The task b behind it shows, in the cases that
        // are accepted, that reading went on.
        PARSED p = parse_text(job, "<job_desc><task><application>a</application>" + c.task +
                                       "</task><task><application>b</application></task>"
                                       "</job_desc>");
        EXPECT_EQ(p.result, c.result) << c.task.substr(0, 40);
        if (c.result) {
            EXPECT_NE(p.log.find(c.log), std::string::npos) << p.log;
        } else {
            ASSERT_EQ(job.tasks.size(), 2u);
            // Whichever field the case filled must have its full length; a value cut by one
            // character to make room for a terminator would fail here.
            EXPECT_TRUE(job.tasks[0].application.size() == 255 ||
                        job.tasks[0].command_line.size() == 8191);
        }
    }
}

TEST(WrapperJobFile, EachTaskIsConfinedAsItsOwnElementsOrTheJobsSay) {
    JOB job;
    // The job's elements after the tasks count for them all the same.
    PARSED p = parse_text(job, R"(<job_desc>
  <task><application>inherits</application></task>
  <task><application>own</application><confine>writes</confine></task>
  <task><application>off</application><confine>none</confine><confine_read>/t</confine_read></task>
  <task><application>may_run_unconfined</application><confine_optional/></task>
  <task><application>d</application><daemon/></task>
  <confine>all</confine>
  <confine_read>/j</confine_read>
</job_desc>
)");
    ASSERT_EQ(p.result, 0) << p.log;
    EXPECT_EQ(p.log, "");
    struct EXPECT {
        CONFINE_LEVEL level;
        bool optional;
        std::vector<std::string> reads;
    } want[] = {
        {CONFINE_ALL, false, {"/j"}},
        {CONFINE_WRITES, false, {"/j"}},
        {CONFINE_NONE, false, {"/j", "/t"}},
        {CONFINE_ALL, true, {"/j"}},
    };
    // The loop indexes want by task, and want has four rows, so any other count must stop the test
    // before it reads past the table. The daemon is in a list of its own and is checked after the
    // loop.
    ASSERT_EQ(job.tasks.size(), 4u);
    for (size_t i = 0; i < job.tasks.size(); i++) {
        const CONFINE_CHOICE& c = job.tasks[i].confinement;
        EXPECT_EQ(c.level, want[i].level) << job.tasks[i].application;
        // A task's own <confine_optional/> works on a level it inherits: the fourth task names no
        // level and ends up with the job's "all", made optional.
        EXPECT_EQ(c.optional, want[i].optional) << job.tasks[i].application;
        // The paths add up, the job's first and then the task's, so the third task has "/j" and
        // "/t" even though its level is none.
        EXPECT_EQ(c.reads, want[i].reads) << job.tasks[i].application;
    }
    ASSERT_EQ(job.daemons.size(), 1u);
    EXPECT_EQ(job.daemons[0].confinement.level, CONFINE_ALL);

    // The job's <confine_optional/> qualifies the job's <confine> only.
    JOB other;
    p = parse_text(other,
                   "<job_desc><confine>writes</confine><confine_optional/>"
                   "<task><application>a</application></task>"
                   "<task><application>b</application><confine>all</confine></task>"
                   "</job_desc>");
    ASSERT_EQ(p.result, 0) << p.log;
    ASSERT_EQ(other.tasks.size(), 2u);
    EXPECT_EQ(other.tasks[0].confinement.level, CONFINE_WRITES);
    EXPECT_TRUE(other.tasks[0].confinement.optional);
    EXPECT_EQ(other.tasks[1].confinement.level, CONFINE_ALL);
    EXPECT_FALSE(other.tasks[1].confinement.optional);
}

// The level words are matched exactly, so "Writes" is refused like "yes". Unlike a bad <weight>, a
// bad level is not skipped with the task left at its default: it fails the parse, in a task as
// well as at job level.
TEST(WrapperJobFile, AConfineValueThatIsNoneOfTheThreeEndsTheJob) {
    for (const char* xml :
         {"<job_desc><task><application>a</application><confine>yes</confine></task></job_desc>",
          "<job_desc><confine>Writes</confine><task><application>a</application></task>"
          "</job_desc>"}) {
        JOB job;
        PARSED p = parse_text(job, xml);
        EXPECT_EQ(p.result, RC_INVALID_PARAM) << xml;
        // The fragment stops at the opening quote because the refused word that follows differs
        // between the two cases.
        EXPECT_NE(p.log.find("job.xml: <confine> must be writes, all or none, not \""),
                  std::string::npos)
            << p.log;
    }
}

TEST(WrapperJobFile, WhereTheKernelCannotConfineOneLineSaysWhatHappens) {
    struct CASE {
        const char* job;
        int abi;
        int result;
        const char* line;  // "" for none
    } cases[] = {
        {"<confine>all</confine>", 11, 0, ""},
        {"<confine>none</confine>", 0, 0, ""},
        {"<confine>writes</confine>", 0, 0,
         " wrapper: can't confine the tasks (this kernel has no Landlock); running them "
         "unconfined\n"},
        {"<confine>all</confine><confine_optional/>", 2, 0,
         " wrapper: can't confine the tasks (this kernel's Landlock is ABI 2, and confining a "
         "task needs 3); running them unconfined\n"},
        {"<confine>all</confine>", 2, 1,
         " wrapper: can't confine task a as <confine>all</confine> asks (this kernel's Landlock "
         "is ABI 2, and confining a task needs 3); ending the job\n"},
    };
    for (const CASE& c : cases) {
        JOB job;
        PARSED p = parse_text(job, std::string("<job_desc>") + c.job +
                                       "<task><application>a</application></task></job_desc>");
        ASSERT_EQ(p.result, 0) << p.log;
        // Capturing starts after the parse, so the log holds only what check_confinement says, and
        // the check for a single line means that function alone.
        testing::internal::CaptureStderr();
        // The ABI is passed in, so the outcome does not depend on the kernel the test runs on; 0
        // stands for a kernel without Landlock.
        int r = check_confinement(job, c.abi);
        std::string log = testing::internal::GetCapturedStderr();
        // What a missing ABI leads to depends on the level: "writes" runs unconfined with a
        // message even when not marked optional, "all" ends the job with 1 unless it is optional,
        // and "none" needs nothing and says nothing.
        EXPECT_EQ(r, c.result) << c.job << " " << c.abi;
        if (!*c.line) {
            EXPECT_EQ(log, "") << c.job << " " << c.abi;
        } else {
            // The log prefix, then the line: once.
            EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// Values too long for the parser's own buffers: without a check the task
// ran with the field empty, or was dropped while the rest of the job ran.
TEST(WrapperJobFile, ValuesTooLongForTheParserEndTheJob) {
    // One character more than the 262143 that the messages give for <stdout_filename> and
    // <zipfilename>. For <command_line> the log still names that field's own limit, 8191.
    const std::string huge(262144, 'x');
    // Left open on purpose: a case adds its element and the closing tag. task_b is complete and
    // sound, so a parse that returned 0 would run the job without the broken part.
    const std::string task_a = "<task><application>a</application>";
    const std::string task_b = "<task><application>b</application></task>";
    struct CASE {
        std::string xml;
        const char* log;
    } cases[] = {
        {task_a + "<command_line>" + huge + "</command_line></task>" + task_b,
         "job.xml: <command_line> longer than 8191 characters\n"},
        {task_a + "<command_line>" + huge + huge + "</command_line></task>" + task_b,
         "job.xml: <command_line> longer than 8191 characters\n"},
        {task_a + "<stdout_filename>" + huge + "</stdout_filename></task>" + task_b,
         "job.xml: <stdout_filename> longer than 262143 characters\n"},
        {"<task><application>" + huge + "</application></task>" + task_b,
         "job.xml: <application> longer than 255 characters\n"},
        {task_a + "<weight>" + std::string(300, '1') + "</weight></task>" + task_b,
         "job.xml: <weight> longer than 255 characters\n"},
        {task_a + "<note>" + std::string(5000, 'n') + "</note></task>" + task_b,
         "job.xml: an item in <task> longer than 4095 characters\n"},
        {"<unzip_input><zipfilename>" + huge + "</zipfilename></unzip_input>" + task_b,
         "job.xml: <zipfilename> longer than 262143 characters\n"},
        {"<zip_output><zipfilename>" + huge + "</zipfilename></zip_output>" + task_b,
         "job.xml: <zipfilename> longer than 262143 characters\n"},
        {"<unzip_input>" + std::string(5000, 'u') + "</unzip_input>" + task_b,
         "job.xml: an item in <unzip_input> longer than 4095 characters\n"},
        {std::string(5000, 's') + task_b,
         "job.xml: an item in <job_desc> longer than 4095 characters\n"},
    };
    for (const CASE& c : cases) {
        JOB job;
        PARSED p = parse_text(job, "<job_desc>" + c.xml + "</job_desc>");
        EXPECT_EQ(p.result, RC_BUFFER_OVERFLOW) << c.log;
        EXPECT_NE(p.log.find(c.log), std::string::npos) << c.log << p.log.substr(0, 300);
    }
}

// Values the wrapper cannot hold: without a check a weight of 1e400 was
// ignored without a word and a NUL byte cut a name (the task then had no
// application). The log names the element; nothing after it is read.
TEST(WrapperJobFile, ValuesThatCannotBeHeldEndTheJob) {
    const std::string task_a = "<task><application>a</application>";
    const std::string task_b = "<task><application>b</application></task>";
    // Built by count, because a string made from the literal "\0" would be empty. The xml field of
    // the table is a std::string for the same reason: a char pointer would end at this byte.
    const std::string nul(1, '\0');
    struct CASE {
        std::string xml;
        const char* log;
    } cases[] = {
        {task_a + "<weight>1e400</weight></task>" + task_b,
         "job.xml: <weight> is a number out of range\n"},
        {task_a + "<time_limit>-1e400</time_limit></task>" + task_b,
         "job.xml: <time_limit> is a number out of range\n"},
        {task_a + "<weight>1e-400</weight></task>" + task_b,
         "job.xml: <weight> is a number out of range\n"},
        {"<task><application>ab" + nul + "c</application></task>" + task_b,
         "job.xml: <application> holds a NUL byte\n"},
        {task_a + "<command_line>-v " + nul + "x</command_line></task>" + task_b,
         "job.xml: <command_line> holds a NUL byte\n"},
        {task_a + "<note" + nul + "></task>" + task_b, "job.xml: <task> holds a NUL byte\n"},
        {"<unzip_input><zipfilename>in" + nul + ".zip</zipfilename></unzip_input>" + task_b,
         "job.xml: <zipfilename> holds a NUL byte\n"},
        {"<zip_output><zipfilename>out" + nul + ".zip</zipfilename></zip_output>" + task_b,
         "job.xml: <zipfilename> holds a NUL byte\n"},
        {"<zip_output><filename>.*" + nul + "</filename></zip_output>" + task_b,
         "job.xml: <filename> holds a NUL byte\n"},
        {nul + task_b, "job.xml: <job_desc> holds a NUL byte\n"},
    };
    for (const CASE& c : cases) {
        JOB job;
        PARSED p = parse_text(job, "<job_desc>" + c.xml + "</job_desc>");
        EXPECT_EQ(p.result, RC_XML_PARSE) << c.log;
        EXPECT_NE(p.log.find(c.log), std::string::npos) << c.log << p.log;
        // A NUL byte or an unreadable number gives the same code as a file that is cut short, so
        // the log is what tells them apart; it must not report a missing </job_desc> as well.
        EXPECT_EQ(p.log.find("ends before"), std::string::npos) << p.log;
        // Neither the task with the bad value nor the sound task_b after it may be in the list,
        // which shows that reading stopped at the bad value.
        EXPECT_TRUE(job.tasks.empty()) << c.log;
    }
}

TEST(WrapperReplaceInPlace, Cases) {
    struct CASE {
        const char* text;
        const char* pattern;
        const char* replacement;
        int size;
        int result;
        const char* expected;
    } cases[] = {
        {"a $N b $N", "$N", "42", 64, 0, "a 42 b 42"},
        {"$N$N", "$N", "", 64, 0, ""},
        // Searching goes on after the replacement, so this ends.
        {"x$N", "$N", "$N$N", 64, 0, "x$N$N"},
        {"nothing", "$N", "1", 64, 0, "nothing"},
        {"abc", "", "zz", 64, 0, "abc"},
        // 6 characters need 7 bytes.
        {"$N$N", "$N", "abc", 7, 0, "abcabc"},
        {"$N$N", "$N", "abcd", 7, RC_BUFFER_OVERFLOW, "$N$N"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        // On overflow the text must be left as it was. With "$N$N", "abcd" and size 7 the first
        // replacement alone would fit ("abcd$N" needs 7 bytes), but both need 9, so the expected
        // result is the untouched text and not one replaced halfway. An empty pattern changes
        // nothing.
        EXPECT_EQ(replace_in_place(buf, c.size, c.pattern, c.replacement), c.result) << c.text;
        EXPECT_STREQ(buf, c.expected) << c.text;
    }
}

TEST(WrapperTaskLimits, CommandLineAsHandedToTheTask) {
    // Writable arrays, since argv holds plain char pointers. The program name is not appended to a
    // task's command line; only the other two are, which gives the 13 characters counted below.
    char a0[] = "wrapper", a1[] = "--nthreads", a2[] = "2";
    char* argv[] = {a0, a1, a2, nullptr};
    struct CASE {
        std::string command_line;
        bool append;
        int result;
    } cases[] = {
        {std::string(4095, 'x'), false, 0},
        {std::string(4096, 'x'), false, RC_BUFFER_OVERFLOW},
        // 4083 + " --nthreads 2" (13) = 4096 characters: too long.
        {std::string(4083, 'x'), true, RC_BUFFER_OVERFLOW},
        {std::string(4082, 'x'), true, 0},
    };
    for (const CASE& c : cases) {
        JOB job;
        // The job is filled in by hand, so only this check is at work. It is stricter than the
        // reader: a line of 4096 characters passes the reader's 8191 and is stopped here.
        job.tasks.emplace_back();
        job.tasks[0].command_line = c.command_line;
        job.tasks[0].append_cmdline_args = c.append;
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_task_limits(job, 3, argv), c.result) << c.command_line.size();
        std::string log = testing::internal::GetCapturedStderr();
        if (c.result) {
            EXPECT_NE(log.find("longer than 4095"), std::string::npos) << log;
        }
    }
    std::string args;
    // 254 arguments in 508 characters, far below the length limit, so only the count can make the
    // check fail. The trailing blank does not count as one more argument.
    for (int i = 0; i < 254; i++) args += "a ";
    JOB job;
    job.daemons.emplace_back();
    job.daemons[0].command_line = args;
    EXPECT_EQ(check_task_limits(job, 1, argv), 0);
    // One more word makes 255 arguments. The line belongs to a daemon, which shows that daemons
    // are held to the same limits as tasks.
    job.daemons[0].command_line = args + "b";
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_task_limits(job, 1, argv), RC_BUFFER_OVERFLOW);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("255 arguments, more than 254"),
              std::string::npos);
}

}  // namespace
