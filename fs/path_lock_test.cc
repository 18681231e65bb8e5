// The file lock between processes: refused while held, free once the
// holder has ended, and never taken through a FIFO or a link.
#include "fs/path_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "fs/file_ops.h"
#include "tools/testing/testutil.h"
#include "xml/base/error_codes.h"

namespace {

// Tries the lock on args[0] once and prints the result.
int try_lock_helper(const std::vector<std::string>& args) {
    PATH_LOCK lock;
    printf("%d\n", lock.acquire(args.at(0).c_str()));
    return 0;
}
HELPER_REGISTRATION try_lock("try-lock", try_lock_helper);

// Takes the lock on args[0], prints the result and holds it until its input
// ends.
int hold_lock_helper(const std::vector<std::string>& args) {
    PATH_LOCK lock;
    printf("%d\n", lock.acquire(args.at(0).c_str()));
    // A pipe makes stdout fully buffered, so without the flush the parent would wait for the line
    // while this process waits for its input to end.
    fflush(stdout);
    char c;
    while (fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}
HELPER_REGISTRATION hold_lock("hold-lock", hold_lock_helper);

std::string try_in_other_process(const std::string& path) {
    HELPER_CHILD child = start_helper("try-lock", {path});
    std::string line = read_line(child.from_child, 10);
    // The helper exits with 0 even when the lock was refused; the refusal is in the printed line.
    EXPECT_EQ(finish_helper(child, 10), 0);
    return line;
}

TEST(PathLock, HeldLockRefusesOtherProcessUntilReleased) {
    TEMP_DIR dir;
    std::string path = dir.file("dravo_lockfile");
    // The umask is taken off the mode given to open: 0664 & ~002 stays 0664, while a umask of 022
    // would leave 0644 and fail the check below.
    umask(002);
    {
        PATH_LOCK lock;
        ASSERT_EQ(lock.acquire(path.c_str()), 0);
        EXPECT_TRUE(lock.locked);
        EXPECT_GE(lock.fd, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
        EXPECT_EQ(st.st_size, 0);
        // Taking a lock one already holds succeeds.
        EXPECT_EQ(lock.acquire(path.c_str()), 0);

        EXPECT_EQ(try_in_other_process(path), std::to_string(RC_FCNTL));

        EXPECT_EQ(lock.release(path.c_str()), 0);
        EXPECT_EQ(lock.fd, -1);
        EXPECT_FALSE(lock.locked);
        EXPECT_FALSE(dravo_file_exists(path.c_str()));
        // release deleted the file, so the helper creates it anew, and its exit leaves it there
        // unlocked.
        EXPECT_EQ(try_in_other_process(path), "0");

        // Destruction alone lets the lock go, leaving the file.
        ASSERT_EQ(lock.acquire(path.c_str()), 0);
    }
    EXPECT_TRUE(dravo_file_exists(path.c_str()));
    EXPECT_EQ(try_in_other_process(path), "0");
}

TEST(PathLock, SucceedsOnceTheHolderHasEnded) {
    TEMP_DIR dir;
    std::string path = dir.file("lock");
    HELPER_CHILD holder = start_helper("hold-lock", {path});
    ASSERT_EQ(read_line(holder.from_child, 10), "0");

    PATH_LOCK lock;
    EXPECT_EQ(lock.acquire(path.c_str()), RC_FCNTL);
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0) << "the descriptor stays open for the next attempt";
    EXPECT_EQ(lock.acquire(path.c_str()), RC_FCNTL);
    EXPECT_EQ(lock.fd, fd);

    ASSERT_EQ(finish_helper(holder, 10), 0);
    EXPECT_EQ(lock.acquire(path.c_str()), 0);
    EXPECT_EQ(lock.fd, fd);
    EXPECT_TRUE(lock.locked);
}

TEST(PathLock, UnopenableFileIsAnOpenFailure) {
    TEMP_DIR dir;
    PATH_LOCK lock;
    EXPECT_EQ(lock.acquire(dir.file("no/such/lock").c_str()), RC_OPEN);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
}

// What a task may leave at the lock file's name between two runs: a FIFO,
// whose open for writing would wait for a reader, and a link, through which
// the lock file would be made wherever it leads. The other process is
// refused at once either way.
TEST(PathLock, NoLockThroughAFifoOrALink) {
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo"), link = dir.file("link"), outside = dir.file("outside");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    for (const std::string& path : {fifo, link}) {
        EXPECT_EQ(try_in_other_process(path), std::to_string(RC_OPEN)) << path;
    }
    EXPECT_FALSE(dravo_file_exists(outside.c_str()));
}

}  // namespace
