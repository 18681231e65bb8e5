// The directory lock between processes: one directory per lock, the
// timed wait, and paths that cannot be formed or opened.
#include "fs/dir_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/file_ops.h"
#include "runtime/sys/sys_utils.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// The directory lock is process-wide, so each scenario runs in a child of
// its own. Prints the result of lock_directory for each directory in args,
// then holds the locks until its input ends.
int lock_dirs_helper(const std::vector<std::string>& args) {
    for (const std::string& dir : args) printf("%d\n", lock_directory(dir.c_str()));
    // The parent reads these lines while the child is still running, so they cannot wait in the
    // buffer until exit.
    fflush(stdout);
    char c;
    while (fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}
HELPER_REGISTRATION lock_dirs("lock-dirs", lock_dirs_helper);

// Prints the result of wait_for_directory_lock(args[0], args[1]) and the
// seconds it took.
int wait_lock_helper(const std::vector<std::string>& args) {
    double t0 = wall_clock_time();
    int rc = wait_for_directory_lock(args.at(0).c_str(), std::stod(args.at(1)));
    printf("%d %.3f\n", rc, wall_clock_time() - t0);
    return 0;
}
HELPER_REGISTRATION wait_lock("wait-lock", wait_lock_helper);

TEST(DirectoryLock, OneLockServesOneDirectory) {
    TEMP_DIR a, b;
    HELPER_CHILD child = start_helper("lock-dirs", {a.path(), a.path(), b.path()});
    EXPECT_EQ(read_line(child.from_child, 10), "0");
    EXPECT_EQ(read_line(child.from_child, 10), "0") << "taking it again succeeds";
    // The refusal comes before the second directory's lock file is opened, which is why no such
    // file appears there.
    EXPECT_EQ(read_line(child.from_child, 10), std::to_string(RC_INVALID_PARAM));
    EXPECT_TRUE(dravo_file_exists(a.file("lockfile").c_str()));
    EXPECT_FALSE(dravo_file_exists(b.file("lockfile").c_str()));
    EXPECT_EQ(finish_helper(child, 10), 0);
}

TEST(DirectoryLock, WaitTimesOutWhileAnotherProcessHoldsIt) {
    TEMP_DIR dir;
    HELPER_CHILD holder = start_helper("lock-dirs", {dir.path()});
    // Reading the 0 proves that the lock is held before the waiter starts.
    ASSERT_EQ(read_line(holder.from_child, 10), "0");

    HELPER_CHILD waiter = start_helper("wait-lock", {dir.path(), "1.5"});
    std::string line = read_line(waiter.from_child, 20);
    EXPECT_EQ(finish_helper(waiter, 10), 0);
    int rc = 0;
    double seconds = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d %lf", &rc, &seconds), 2) << line;
    EXPECT_EQ(rc, RC_ALREADY_RUNNING);
    EXPECT_EQ(rc, -194);
    // Tries are a second apart: after the first sleep 1 s is not above 1.5, after the second 2 s
    // is, so the wait takes about 2 s.
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 5.0);

    // Once the holder has ended the lock is had at once.
    ASSERT_EQ(finish_helper(holder, 10), 0);
    waiter = start_helper("wait-lock", {dir.path(), "5"});
    line = read_line(waiter.from_child, 20);
    EXPECT_EQ(finish_helper(waiter, 10), 0);
    ASSERT_EQ(sscanf(line.c_str(), "%d %lf", &rc, &seconds), 2) << line;
    EXPECT_EQ(rc, 0);
    // The first try succeeds, so the one-second sleep is never reached.
    EXPECT_LT(seconds, 0.5);
}

TEST(DirectoryLock, PathsThatCannotBeFormed) {
    // The name alone fills the buffer, leaving no room for the lock file's name.
    std::string long_dir(PATH_BUFFER_SIZE, 'd');
    EXPECT_EQ(lock_directory(long_dir.c_str()), RC_BUFFER_OVERFLOW);
    EXPECT_EQ(lock_directory(nullptr), RC_NULL_POINTER);
    double t0 = wall_clock_time();
    EXPECT_EQ(wait_for_directory_lock(long_dir.c_str(), 3), RC_BUFFER_OVERFLOW);
    // Even a single retry would have slept for a full second.
    EXPECT_LT(wall_clock_time() - t0, 0.5) << "a lasting failure is not waited out";
}

TEST(DirectoryLock, MissingDirectoryIsAnOpenFailure) {
    TEMP_DIR dir;
    HELPER_CHILD child = start_helper("lock-dirs", {dir.file("missing")});
    EXPECT_EQ(read_line(child.from_child, 10), std::to_string(RC_OPEN));
    EXPECT_EQ(finish_helper(child, 10), 0);
}

}  // namespace
