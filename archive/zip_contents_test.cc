// An archive's table of contents: names and sizes in directory order, and
// a missing or foreign archive that leaves the list alone.
#include "archive/zip_contents.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/zip_facade.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Builds files and archives in a temporary directory and checks what zip_list_entries makes of
// them. The fixture's put writes a file and returns its full path, which goes either into the list
// for dravo_zip or straight to the lister as a foreign archive. Both tests start from a vector
// that already holds an entry, to tell replacing from leaving alone.
class ZipListTest : public ::testing::Test {
  protected:
    std::string put(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(write_text_file(path, content)) << path;
        return path;
    }
    TEMP_DIR tmp;
    // Initialised from tmp, so it must stay declared after it.
    const std::string dir = tmp.path();
};

TEST_F(ZipListTest, ListsNamesAndSizesInDirectoryOrder) {
    std::string archive = dir + "/out.zip";
    ARCHIVE_FILE_LIST files = {put("b.txt", std::string(5000, 'b')), put("a.txt", ""),
                               put("c.log", "three\n")};
    ASSERT_EQ(dravo_zip(ZIP_CREATE, archive, &files), 0);
    // The stale entry must be gone afterwards: the list is replaced, not added to.
    std::vector<ZIP_LIST_ENTRY> entries = {{"stale", 1}};
    ASSERT_EQ(zip_list_entries(archive.c_str(), entries), 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "b.txt");
    EXPECT_EQ(entries[0].size, 5000u);
    EXPECT_EQ(entries[1].name, "a.txt");
    EXPECT_EQ(entries[1].size, 0u);
    EXPECT_EQ(entries[2].name, "c.log");
    EXPECT_EQ(entries[2].size, 6u);
}

TEST_F(ZipListTest, MissingOrForeignArchiveLeavesTheListAlone) {
    std::vector<ZIP_LIST_ENTRY> entries = {{"kept", 1}};
    EXPECT_EQ(zip_list_entries((dir + "/none.zip").c_str(), entries), RC_FOPEN);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zip_list_entries(put("text.zip", "not an archive\n").c_str(), entries), RC_IO);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "kept");
}

}  // namespace
