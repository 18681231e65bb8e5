// A task's child between fork and exec, and the failure it reports over
// its pipe.
#include "wrapper/processes/child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/sys/raw_calls.h"
#include "wrapper/processes/confinement.h"
#include "xml/base/error_codes.h"

extern char** environ;

namespace {

[[noreturn]] void fail(int failure_fd, CHILD_STAGE stage, int error, int status) {
    CHILD_FAILURE f;
    f.stage = stage;
    f.error = error;
    raw::write_all(failure_fd, &f, sizeof f);
    raw::exit_now(status);
}

}  // namespace

void exec_child(const CHILD_LAUNCH& launch, int failure_fd) {
    static const CHILD_STAGE stream_stage[CHILD_STREAMS] = {
        CHILD_FAILED_STDOUT, CHILD_FAILED_STDIN, CHILD_FAILED_STDERR};
    for (int i = 0; i < CHILD_STREAMS; i++) {
        const CHILD_REDIRECT& r = launch.redirects[i];
        if (!r.wanted) continue;
        long fd = raw::open(r.path, r.flags, 0666);
        if (fd < 0) {
            int e = errno;
            raw::write_text(STDERR_FILENO, r.failure.c_str());
            fail(failure_fd, stream_stage[i], e, RC_FOPEN);
        }
        if (fd != r.target_fd) {
            raw::dup_to(static_cast<int>(fd), r.target_fd);
            raw::close(static_cast<int>(fd));
        }
    }
    raw::setpriority(19);
    if (launch.exec_dir[0] && raw::chdir(launch.exec_dir) != 0) {
        int e = errno;
        raw::write_text(STDERR_FILENO, launch.chdir_failure);
        fail(failure_fd, CHILD_FAILED_CHDIR, e, 1);
    }
    // Last, so that nothing the wrapper itself does here is refused; what
    // the task runs inherits it.
    if (launch.confinement) {
        const char* call = "";
        if (int e = apply_confinement(*launch.confinement, &call)) {
            char buf[32];
            raw::write_text(STDERR_FILENO, launch.confine_failure);
            raw::write_text(STDERR_FILENO, call);
            raw::write_text(STDERR_FILENO, ": ");
            raw::write_text(STDERR_FILENO, raw::error_text(e, buf, sizeof buf));
            raw::write_text(STDERR_FILENO, "\n");
            fail(failure_fd, CHILD_FAILED_CONFINE, e, 1);
        }
    }
    // The wrapper's handlers and mask must not reach the task.
    raw::reset_signal_handlers();
    sigset_t none;
    sigemptyset(&none);
    raw::set_signal_mask(&none, nullptr);
    raw::execve(launch.path, launch.argv, launch.envp ? launch.envp : environ);
    // The text perror("execv() failed: ") writes.
    int e = errno;
    char buf[32];
    raw::write_text(STDERR_FILENO, "execv() failed: : ");
    raw::write_text(STDERR_FILENO, raw::error_text(e, buf, sizeof buf));
    raw::write_text(STDERR_FILENO, "\n");
    fail(failure_fd, CHILD_FAILED_EXEC, e, RC_EXEC);
}

CHILD_FAILURE read_child_failure(int failure_fd) {
    CHILD_FAILURE f;
    CHILD_FAILURE got;
    if (failure_fd >= 0 && raw::read(failure_fd, &got, sizeof got) == sizeof got) f = got;
    return f;
}
