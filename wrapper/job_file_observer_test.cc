// The job-file reader with an observer: the same messages, handed over
// instead of printed; a bad pattern no longer ends the process; every
// element of the reader's list is one it takes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/testing/testutil.h"
#include "wrapper/job.h"
#include "xml/base/error_codes.h"

namespace {

// Parses job files with an observer attached and compares what it is handed with what the reader
// returns, stores and prints without one. RECORDER keeps the callbacks in arrival order, one
// vector per kind, so a test parses first and looks at the vectors afterwards. write_job puts the
// XML in a temporary directory owned by the test, and printed_messages parses the same path
// without an observer to get the lines to compare with. The last test goes the other way: it
// builds its XML from the reader's own element list and checks the tags reported against that
// list.
struct RECORDER : JOB_FILE_OBSERVER {
    struct TAG {
        std::string parent, name;
        bool taken;
        long offset;
    };
    std::vector<TAG> tags;
    std::vector<std::string> messages;
    std::vector<std::pair<std::string, int>> patterns;
    std::vector<int> task_results;

    void tag(const char* parent, const char* name, bool taken, long offset) override {
        tags.push_back({parent, name, taken, offset});
    }
    // Only the text is kept, because that is all printed_messages can recover from a printed line;
    // the two must stay comparable string for string.
    void message(const char*, const char* text, long) override { messages.push_back(text); }
    void bad_pattern(const char* pattern, int code, long) override {
        patterns.emplace_back(pattern, code);
    }
    void task_read(const TASK&, int result) override { task_results.push_back(result); }
};

// EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns void.
// The path is good only while dir lives, so the caller keeps the directory until its last parse.
std::string write_job(const TEMP_DIR& dir, const std::string& xml) {
    std::string path = dir.file("job.xml");
    EXPECT_TRUE(write_text_file(path, xml));
    return path;
}

// The lines printed without an observer, each with its log prefix removed.
std::vector<std::string> printed_messages(const std::string& path, int& result) {
    JOB job;
    testing::internal::CaptureStderr();
    result = parse_job_file(job, path.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    size_t at = 0;
    // A last line without a newline is still taken: find gives npos, substr cuts the oversized
    // count at the end of the text, and at then moves to log.size(), which ends the loop.
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        // "HH:MM:SS (pid): text"
        size_t colon = line.find("): ");
        // Skips the three characters "): ", so "12:00:00 (77): text" gives "text". The first match
        // is used, which leaves a later "): " inside the message alone; a line without a prefix is
        // kept whole.
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

TEST(JobFileObserver, GetsTheMessagesTheWrapperPrintsAndNothingIsPrinted) {
    const std::string cases[] = {
        "<job_desc>stray<bogus>x</bogus><task><application>a</application>text"
        "<weight>-2</weight></task></job_desc>",
        "<job_desc><unzip_input><x/>t</unzip_input><zip_output><y/></zip_output>"
        "<task><application>" +
            std::string(300, 'a') + "</application></task></job_desc>",
        "<job_desc><task><command_line>" + std::string(8190, 'c') +
            "$PROJECT_DIR</command_line></task></job_desc>",
        "<job_desc><zip_output><filename>" + std::string(300, 'f') +
            "</filename></zip_output></job_desc>",
        "<job_desc><task><application>a</application>",
        "<other/>",
    };
    for (const std::string& xml : cases) {
        TEMP_DIR dir;
        std::string path = write_job(dir, xml);
        int printed_result = 0;
        std::vector<std::string> printed = printed_messages(path, printed_result);
        // A case that prints nothing would compare two empty lists below and pass without showing
        // anything.
        ASSERT_FALSE(printed.empty()) << xml.substr(0, 60);

        JOB job;
        RECORDER rec;
        testing::internal::CaptureStderr();
        int result = parse_job_file(job, path.c_str(), &rec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << xml.substr(0, 60);
        EXPECT_EQ(result, printed_result) << xml.substr(0, 60);
        // The vectors must agree in count and order too, so a message that is lost, doubled or
        // handed over late fails here.
        EXPECT_EQ(rec.messages, printed) << xml.substr(0, 60);
    }
}

TEST(JobFileObserver, ABadPatternIsReportedAndTheReadingGoesOn) {
    TEMP_DIR dir;
    std::string path = write_job(dir,
                                 "<job_desc><zip_output><filename>(ab</filename>"
                                 "<filename>ok$</filename></zip_output>"
                                 "<task><application>a</application></task></job_desc>");
    JOB job;
    RECORDER rec;
    testing::internal::CaptureStderr();
    int r = parse_job_file(job, path.c_str(), &rec);
    testing::internal::GetCapturedStderr();  // the engine's own account
    ASSERT_EQ(r, 0);
    ASSERT_EQ(rec.patterns.size(), 1u);
    // The same pattern and code as in the death test of job_test.cc, where there is no observer
    // and the process exits with 1.
    EXPECT_EQ(rec.patterns[0], (std::pair<std::string, int>{"(ab", -4}));
    EXPECT_EQ(job.zip_pattern_texts, std::vector<std::string>{"ok$"});
    EXPECT_EQ(job.tasks.size(), 1u);
}

// Every element of the list, each with a value of its form: the reader must
// take every one, and pass over only closing tags and what is not listed.
TEST(JobFileObserver, TheReaderTakesEveryElementOfItsListAndNoOther) {
    std::string task;
    for (const TASK_ELEMENT& e : task_elements()) {
        // The value has to be one the reader accepts for the element: a number for doubles and
        // flags, one of the three level words for confine, and free text for the rest.
        const char* value = e.form == TASK_DOUBLE || e.form == TASK_BOOL ? "1"
                            : !strcmp(e.name, "confine")                 ? "writes"
                                                                         : "v";
        task += std::string("<") + e.name + ">" + value + "</" + e.name + ">\n";
    }
    // Elements outside <task> are written by hand here. One that is added to the reader's list
    // must be added to this text as well, or taken falls short of listed at the end.
    std::string xml =
        "<job_desc>\n<task>\n" + task +
        "<unlisted>1</unlisted>\n</task>\n"
        "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
        "<zip_output><zipfilename>out.zip</zipfilename><filename>x</filename></zip_output>\n"
        "<confine>all</confine><confine_optional>1</confine_optional>"
        "<confine_read>/r</confine_read>\n"
        "</job_desc>\n";
    TEMP_DIR dir;
    std::string path = write_job(dir, xml);
    JOB job;
    RECORDER rec;
    ASSERT_EQ(parse_job_file(job, path.c_str(), &rec), 0);

    std::set<std::string> listed, taken;
    for (const JOB_ELEMENT& e : job_file_elements()) {
        if (*e.parent) listed.insert(std::string(e.parent) + "/" + e.name);
    }
    for (const RECORDER::TAG& t : rec.tags) {
        // The parent is part of the key because names repeat: zipfilename stands in both
        // <unzip_input> and <zip_output>, and confine in both <task> and <job_desc>.
        std::string key = t.parent + "/" + t.name;
        if (t.taken) {
            taken.insert(key);
            EXPECT_TRUE(listed.count(key)) << key << " taken but not listed";
        } else {
            EXPECT_TRUE(t.name[0] == '/' || t.name == "unlisted") << key << " passed over";
        }
        // The offset is just past the tag's ">".
        ASSERT_GT(t.offset, 0);
        // The index is the offset less one, so the assertion above has to stop the test first when
        // the offset is 0.
        EXPECT_EQ(xml[static_cast<size_t>(t.offset) - 1], '>') << key;
    }
    EXPECT_EQ(taken, listed);
    EXPECT_EQ(rec.task_results, std::vector<int>{0});
}

}  // namespace
