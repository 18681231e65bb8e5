// The reasons a task's program could not be started, and the line that
// names them.
#include "wrapper/task_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "tools/testing/testutil.h"
#include "wrapper/wrapper_testutil.h"

namespace {

// Checks the wording of failure messages without starting any program: each row supplies the
// error, and the code under test has only files, task fields and that error to go by. The first
// test creates small files in a temporary directory and asks explain_exec_failure about each. The
// second fills a TASK by hand and compares the whole line from child_failure_line. Expected texts
// are compared exactly, including the system's own error messages, so a change of wording in the
// code must be made here too.
TEST(TaskFailure, WhatAnExecutableThatCouldNotBeStartedSaysAboutWhy) {
    TEMP_DIR dir;
    char here[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), here), nullptr);
    // The resolved absolute path, since it goes into the #! line of by_text.sh and into the text
    // expected for it.
    const std::string d = here;
    struct CASE {
        const char* name;
        std::string content;  // empty: a directory
        mode_t mode;
        // Handed to the function as if a start had failed with it. The by_text.sh row passes
        // EACCES with execute bits set, so the temporary directory must not be on a noexec mount,
        // or that reason would be given first.
        int error;
        // Passed in rather than asked of the system, so the ELF rows give the same result on any
        // machine.
        const char* machine;
        std::string expected;
    } cases[] = {
        {"plain.txt", "just text\n", 0644, EACCES, "x86_64", "it has no execute permission"},
        {"sub", "", 0755, EACCES, "x86_64", "it is a directory"},
        {"run.py", "#!/no/such/python9 -u\nprint(1)\n", 0755, ENOENT, "x86_64",
         "its interpreter /no/such/python9 does not exist"},
        {"dos.sh", "#!/bin/sh\r\necho hi\r\n", 0755, ENOENT, "x86_64",
         "its first line ends in a carriage return (DOS line endings), so its interpreter is "
         "taken to be \"/bin/sh\\r\""},
        {"by_text.sh", "#!" + d + "/plain.txt\n", 0755, EACCES, "x86_64",
         "its interpreter " + d + "/plain.txt is not a program it may run"},
        {"arm64", elf_image(true, 183), 0755, ENOEXEC, "x86_64",
         "built for aarch64; this machine runs x86_64"},
        {"amd64", elf_image(true, 62), 0755, ENOEXEC, "aarch64",
         "built for x86_64; this machine runs aarch64"},
        {"power", elf_image(true, 21, "", true), 0755, ENOEXEC, "x86_64",
         "built for ppc64; this machine runs x86_64"},
        // Runs beside the machine's own, where its loader is installed.
        {"x86", elf_image(false, 3, "/no/such/ld-linux.so.2"), 0755, ENOENT, "x86_64",
         "its loader /no/such/ld-linux.so.2 does not exist (it is built for i386)"},
        {"arm64_dynamic", elf_image(true, 183, "/no/such/ld-linux-aarch64.so.1"), 0755, ENOENT,
         "x86_64",
         "built for aarch64; this machine runs x86_64; its loader /no/such/ld-linux-aarch64.so.1 "
         "does not exist"},
        {"arm32", elf_image(false, 40), 0755, ENOEXEC, "x86_64",
         "built for arm; this machine runs x86_64"},
        {"damaged", elf_image(true, 62), 0755, ENOEXEC, "x86_64",
         "a program for x86_64 that the system refuses to load (cut short or damaged?)"},
        {"noise", "\x01\x02\x03 not a program", 0755, ENOEXEC, "x86_64",
         "it is neither a program for this machine nor a script that begins with #!"},
        // Nothing more to say than the error itself.
        {"fine.sh", "#!/bin/sh\n", 0755, E2BIG, "x86_64", ""},
        {"riscv_here", elf_image(true, 243), 0755, ENOEXEC, "an-unknown-machine",
         "a program for riscv64 that the system refuses to load (cut short or damaged?)"},
    };
    // Everything is created before anything is checked, because a row may refer to another's file:
    // by_text.sh names plain.txt as its interpreter.
    for (const CASE& c : cases) {
        std::string path = dir.file(c.name);
        if (c.content.empty()) {
            // The umask may clear bits of this mode, which does no harm: a directory is recognised
            // before permissions are looked at.
            ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
        } else {
            ASSERT_TRUE(write_text_file(path, c.content));
            // Sets the exact mode whatever the umask; plain.txt depends on having no execute bit,
            // the other files on having one.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
    }
    for (const CASE& c : cases) {
        EXPECT_EQ(explain_exec_failure(dir.file(c.name).c_str(), c.error, c.machine), c.expected)
            << c.name;
    }
    // No row creates "gone", so the lookup of its mode fails, and that alone decides the answer.
    EXPECT_EQ(explain_exec_failure(dir.file("gone").c_str(), ENOENT, "x86_64"),
              "it is no longer there");
}

TEST(TaskFailure, TheLineNamesThePathAndTheReasonForEachStep) {
    TEMP_DIR dir;
    ASSERT_TRUE(write_text_file(dir.file("plain.txt"), "text\n"));
    // With no execute bit, the file gives the CHILD_FAILED_EXEC row its reason in parentheses.
    ASSERT_EQ(chmod(dir.file("plain.txt").c_str(), 0644), 0);
    char cwd[PATH_MAX];
    // A relative exec_dir is shown with its absolute form, so "work" is expected as this directory
    // plus "/work".
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct CASE {
        int32_t stage;
        // Becomes both the system's message and the choice of extra words: ENOENT for
        // nodir/out.txt adds the missing directory, while ENOENT for p.txt, which has no directory
        // part, adds nothing.
        int error;
        bool daemon;
        const char* logical;  // the job file's name for the stream
        std::string path;     // as resolved, or the executable
        const char* exec_dir;
        std::string expected;
    } cases[] = {
        {CHILD_FAILED_STDIN, ENOENT, false, "p.txt", "p.txt", "",
         "wrapper: task solver not run: can't open p.txt for stdin: No such file or directory"},
        {CHILD_FAILED_STDIN, EACCES, false, "in.txt", "../projects/p/p.txt", "",
         "wrapper: task solver not run: can't open in.txt (a link file leading to "
         "../projects/p/p.txt) for stdin: Permission denied"},
        {CHILD_FAILED_STDOUT, ENOENT, false, "nodir/out.txt", "nodir/out.txt", "",
         "wrapper: task solver not run: can't open nodir/out.txt for stdout: No such file or "
         "directory (there is no directory nodir)"},
        {CHILD_FAILED_STDERR, EISDIR, true, "logs", "logs", "",
         "wrapper: daemon solver not run: can't open logs for stderr: Is a directory"},
        {CHILD_FAILED_CHDIR, ENOENT, false, "", "", "work",
         "wrapper: task solver not run: can't change to exec_dir work (" + std::string(cwd) +
             "/work): No such file or directory"},
        {CHILD_FAILED_CHDIR, ENOTDIR, false, "", "", "/etc/hostname/x",
         "wrapper: task solver not run: can't change to exec_dir /etc/hostname/x: Not a "
         "directory"},
        {CHILD_FAILED_EXEC, EACCES, false, "", dir.file("plain.txt"), "",
         "wrapper: task solver not run: can't execute " + dir.file("plain.txt") +
             ": Permission denied (it has no execute permission)"},
        {CHILD_FAILED_CONFINE, EPERM, false, "", "", "",
         "wrapper: task solver not run: can't confine it: Operation not permitted"},
        {CHILD_REACHED_EXEC, 0, false, "", "", "", ""},
    };
    for (const CASE& c : cases) {
        // A new TASK for each row, so no name or path is left over from the row before.
        TASK t;
        t.application = "solver";
        t.daemon = c.daemon;
        t.exec_dir = c.exec_dir;
        t.exec_failure.stage = c.stage;
        t.exec_failure.error = c.error;
        // Stages that concern no stream fall to CHILD_STDIN; the names then stored there are not
        // read for those stages.
        int stream = c.stage == CHILD_FAILED_STDOUT   ? CHILD_STDOUT
                     : c.stage == CHILD_FAILED_STDERR ? CHILD_STDERR
                                                      : CHILD_STDIN;
        // Must keep the same order as the array in stream_failure, or a row's name would land in
        // another stream's field.
        std::string* logical[CHILD_STREAMS] = {&t.stdout_filename, &t.stdin_filename,
                                               &t.stderr_filename};
        if (c.stage == CHILD_FAILED_EXEC) {
            // The path column serves two purposes: the executable for this stage, the resolved
            // stream path for the others.
            t.exec_path = c.path;
        } else {
            *logical[stream] = c.logical;
            t.stream_paths[stream] = c.path;
        }
        EXPECT_EQ(child_failure_line(t), c.expected) << c.stage;
    }
}

}  // namespace
