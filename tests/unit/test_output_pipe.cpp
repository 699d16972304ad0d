#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A viewer reads frame records from a pipe; tavrik widens it at start-up so
// that a whole 1080p record fits without waiting for the reader. The run
// below has no camera, which ends it right after that step.
TEST(OutputPipe, IsWidenedAtStartUp) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execl(TAVRIK_BINARY, TAVRIK_BINARY, "--vid", "0xfff0", "--pid", "0xfff0", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_GE(fcntl(fds[0], F_GETPIPE_SZ), 1 << 20);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
