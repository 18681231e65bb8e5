// Archive creation: the same archive whatever the number of threads, the
// same failure, and what is left out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip/zip_engine.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

std::string text_of(size_t n, int seed) {
    std::string s;
    for (int i = 0; s.size() < n; i++) {
        s += "step " + std::to_string((i * 7919 + seed) % 100003) + " residual " +
             std::to_string((i * 31 + seed) % 977) + "\n";
    }
    s.resize(n);
    return s;
}

// Files of every kind of size for the entries: empty, tiny, across the
// read piece, incompressible, larger than an entry's memory, and enough
// small ones to keep the workers waiting for room.
struct OUTPUTS {
    TEMP_DIR dir;
    std::vector<std::string> files;
    std::vector<std::string> contents;

    OUTPUTS() {
        add("empty.txt", "");
        add("tiny.txt", "done\n");
        add("log.txt", text_of(300 * 1024, 1));
        add("noise.bin", random_bytes(100 * 1024, 7));
        add("big.txt", text_of(2 << 20, 2));
        add("big_noise.bin", random_bytes(1500 * 1024, 9));
        for (int i = 0; i < 24; i++) add("part" + std::to_string(i) + ".dat", text_of(40000, i));
    }
    void add(const std::string& name, const std::string& data) {
        files.push_back(dir.file(name));
        contents.push_back(data);
        ASSERT_TRUE(write_text_file(files.back(), data));
    }
};

struct MADE {
    int result;
    std::string bytes;
    std::string messages;
};

MADE make(const std::string& archive, const std::vector<std::string>& files,
          const ZIP_CREATE_OPTIONS& options) {
    unlink(archive.c_str());
    testing::internal::CaptureStderr();
    int r = zip_engine_create(archive.c_str(), files, options);
    std::string messages = testing::internal::GetCapturedStderr();
    return {r, access(archive.c_str(), F_OK) == 0 ? read_text_file(archive) : "<none>", messages};
}

TEST(ZipCreate, SameArchiveWithAnyNumberOfThreads) {
    OUTPUTS out;
    TEMP_DIR work;
    std::string archive = work.file("out.zip");
    ZIP_CREATE_OPTIONS one;
    one.threads = 1;
    MADE single = make(archive, out.files, one);
    ASSERT_EQ(single.result, 0) << single.messages;
    EXPECT_EQ(single.messages, "");

    struct CASE {
        int threads;
        uint64_t memory_per_entry, memory_in_all;
    } cases[] = {
        {2, 1 << 20, 32u << 20},
        {3, 1 << 20, 100 * 1024},   // room for about one entry at a time
        {8, 64 * 1024, 32u << 20},  // most entries wait in temporary files
        {8, UINT64_MAX, UINT64_MAX},
        {0, 1 << 20, 32u << 20},  // as the wrapper packs
    };
    for (const CASE& c : cases) {
        ZIP_CREATE_OPTIONS o;
        o.threads = c.threads;
        o.memory_per_entry = c.memory_per_entry;
        o.memory_in_all = c.memory_in_all;
        MADE parallel = make(archive, out.files, o);
        EXPECT_EQ(parallel.result, 0) << c.threads << ": " << parallel.messages;
        EXPECT_EQ(parallel.messages, "");
        // Compared without printing megabytes of archive.
        EXPECT_TRUE(parallel.bytes == single.bytes)
            << c.threads << " threads: " << parallel.bytes.size() << " bytes against "
            << single.bytes.size();
    }

    // And what was packed comes out whole.
    TEMP_DIR back;
    ASSERT_EQ(zip_engine_extract(archive.c_str(), back.path().c_str()), 0);
    for (size_t i = 0; i < out.files.size(); i++) {
        std::string name = out.files[i].substr(out.files[i].rfind('/') + 1);
        EXPECT_TRUE(read_text_file(back.file(name)) == out.contents[i]) << name;
    }
}

TEST(ZipCreate, AFileThatCannotBeReadFailsTheSameWithThreads) {
    OUTPUTS out;
    TEMP_DIR work;
    std::string archive = work.file("out.zip");
    // A regular file by its status whose reading fails (EIO), among others.
    std::vector<std::string> files = out.files;
    files.insert(files.begin() + 8, "/proc/self/mem");
    std::string first_messages;
    for (int threads : {1, 4}) {
        ZIP_CREATE_OPTIONS o;
        o.threads = threads;
        o.memory_per_entry = 64 * 1024;
        MADE made = make(archive, files, o);
        EXPECT_EQ(made.result, RC_FREAD) << threads;
        EXPECT_EQ(made.bytes, "<none>") << threads;
        EXPECT_EQ(made.messages.rfind("dravo_zip: cannot read /proc/self/mem: ", 0), 0u)
            << made.messages;
        EXPECT_EQ(made.messages.find('\n'), made.messages.size() - 1) << made.messages;
        if (threads == 1) first_messages = made.messages;
        EXPECT_EQ(made.messages, first_messages);
    }
}

TEST(ZipCreate, WhatIsNoFileToStoreIsLeftOutWithALineEach) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("result.txt"), "42\n"));
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("result.txt", dir.file("to_result").c_str()), 0);
    std::vector<std::string> skipped = {dir.file("dangling"), dir.file("loop"), dir.file("fifo"),
                                        dir.file("subdir")};
    const std::string expected_lines =
        "dravo_zip: skipping " + dir.file("dangling") + ": a symbolic link to nothing\n" +
        "dravo_zip: skipping " + dir.file("loop") + ": a loop of symbolic links\n" +
        "dravo_zip: skipping " + dir.file("fifo") + ": a FIFO\n" + "dravo_zip: skipping " +
        dir.file("subdir") + ": a directory\n";
    TEMP_DIR work;
    std::string archive = work.file("out.zip");
    for (int threads : {1, 4}) {
        ZIP_CREATE_OPTIONS o;
        o.threads = threads;
        // Among files to store: the others are packed (a link to a file is
        // stored as the file).
        std::vector<std::string> files = skipped;
        files.insert(files.begin() + 2, dir.file("result.txt"));
        files.push_back(dir.file("to_result"));
        MADE made = make(archive, files, o);
        EXPECT_EQ(made.result, 0) << threads;
        EXPECT_EQ(made.messages, expected_lines);
        TEMP_DIR back;
        ASSERT_EQ(zip_engine_extract(archive.c_str(), back.path().c_str()), 0);
        EXPECT_EQ(read_text_file(back.file("result.txt")), "42\n");
        EXPECT_EQ(read_text_file(back.file("to_result")), "42\n");
        EXPECT_FALSE(access(back.file("fifo").c_str(), F_OK) == 0);

        // Alone: nothing to do, and no archive.
        made = make(archive, skipped, o);
        EXPECT_EQ(made.result, ZIP_RC_NOTHING_TO_DO);
        EXPECT_EQ(made.messages, expected_lines);
        EXPECT_EQ(made.bytes, "<none>");
    }
}

// The caller's stop, asked in its own thread however many compress, ends
// the creation at once and leaves no archive.
TEST(ZipCreate, StopAskedByTheCallerLeavesNoArchive) {
    OUTPUTS out;
    TEMP_DIR work;
    std::string archive = work.file("out.zip");
    for (int threads : {1, 4}) {
        for (int allowed : {0, 2, 12}) {
            ZIP_CREATE_OPTIONS o;
            o.threads = threads;
            o.memory_per_entry = 64 * 1024;  // spilled entries are read back in pieces
            int asked = 0;
            o.keep_going = [&] { return asked++ < allowed; };
            MADE made = make(archive, out.files, o);
            EXPECT_EQ(made.result, RC_ABORTED_ON_EXIT) << threads << " " << allowed;
            EXPECT_EQ(asked, allowed + 1) << threads << " " << allowed;
            EXPECT_EQ(made.bytes, "<none>") << threads << " " << allowed;
            EXPECT_EQ(made.messages, "dravo_zip: " + archive + ": stopped: asked to stop\n");
        }
    }
}

}  // namespace
