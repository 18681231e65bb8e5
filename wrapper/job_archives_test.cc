// The list steps of the archive code on a temporary directory; the steps
// that end the process are run through the real wrapper in
// archives_e2e_test.cc.
#include "wrapper/job_archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/regexp/regexp.h"
#include "tools/testing/testutil.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(InitialFileList, ReadTrimsLinesAndSkipsOneTooLongToBeAName) {
    TEMP_DIR dir;
    std::vector<std::string> names{"kept"};
    read_initial_file_list(names, dir.path().c_str());
    EXPECT_EQ(names, std::vector<std::string>{"kept"});  // no list: unchanged

    std::string too_long(FILE_LIST_NAME_SIZE + 40, 'x');
    std::string longest(FILE_LIST_NAME_SIZE - 1, 'y');
    ASSERT_TRUE(write_text_file(dir.file(INITIAL_FILE_LIST),
                                "  a.txt \n\tb c\t\n" + too_long + "\n" + longest + "\nlast"));
    testing::internal::CaptureStderr();
    read_initial_file_list(names, dir.path().c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Split, the long line would have named two other files.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a.txt", "b c", longest, "last"}));
    EXPECT_NE(err.find("initial_file_list: line 3 longer than 255 characters, skipped\n"),
              std::string::npos)
        << err;
}

TEST(OutputFiles, NewFilesMatchingAnyPatternEachOnce) {
    TEMP_DIR dir;
    JOB job;
    for (const char* p : {"^out", "\\.dat$"}) {
        REGEXP* r = nullptr;
        ASSERT_EQ(re_comp_w(&r, p), 0);
        job.zip_patterns.emplace_back(r);
        job.zip_pattern_texts.emplace_back(p);
    }
    for (const char* f : {"out_old.txt", "old.dat", "out1.txt", "res.dat", "log.txt", "out.dat",
                          ".hidden.dat", "dat", "xout.txt"}) {
        ASSERT_TRUE(write_text_file(dir.file(f), "x")) << f;
    }
    ASSERT_TRUE(write_text_file(dir.file(INITIAL_FILE_LIST), "out_old.txt\n old.dat \n"));

    std::vector<std::string> names;
    ASSERT_EQ(list_output_files(job, names, dir.path().c_str()), 0);
    EXPECT_EQ(sorted(names),
              (std::vector<std::string>{".hidden.dat", "out.dat", "out1.txt", "res.dat"}));

    // Without a list every matching file counts as new.
    ASSERT_EQ(remove(dir.file(INITIAL_FILE_LIST).c_str()), 0);
    names.clear();
    ASSERT_EQ(list_output_files(job, names, dir.path().c_str()), 0);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{".hidden.dat", "old.dat", "out.dat",
                                                       "out1.txt", "out_old.txt", "res.dat"}));

    // No patterns: nothing is selected.
    JOB none;
    names.clear();
    ASSERT_EQ(list_output_files(none, names, dir.path().c_str()), 0);
    EXPECT_TRUE(names.empty());
}

}  // namespace
