// The output module: standard output and standard error as tavrik sets
// them up, and how a line waits for its reader, each on a pipe of the
// test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "output.h"
#include "shared_state.h"
#include "slow_pipe.h"
#include "test_seams.h"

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
    // Whatever tavrik did to its own output, the description we share with
    // it (a shell's, another child's) still blocks.
    EXPECT_FALSE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
}

// The program's standard output, when a pipe, becomes a description of its
// own that does not block; whoever shares the inherited one keeps its flags.
TEST(OutputPipe, PipeGetsPrivateNonBlockingDescription) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int shared = ::dup(p[1]);  // the parent's or a shell's share of the same description
    ASSERT_TRUE(make_private_nonblocking_output(p[1]));
    EXPECT_TRUE(::fcntl(p[1], F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(::fcntl(shared, F_GETFL) & O_NONBLOCK);
    // Still the same pipe.
    ASSERT_EQ(::write(p[1], "ab", 2), 2);
    ASSERT_EQ(::write(shared, "c", 1), 1);
    char buf[4] = {};
    EXPECT_EQ(::read(p[0], buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    for (int fd : {p[0], p[1], shared}) ::close(fd);

    // Not a pipe: left alone.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    EXPECT_FALSE(make_private_nonblocking_output(null_fd));
    EXPECT_FALSE(::fcntl(null_fd, F_GETFL) & O_NONBLOCK);
    ::close(null_fd);
}

using Clock = std::chrono::steady_clock;

// A closed standard descriptor gets /dev/null before anything else can land
// on it; open ones are left alone. Run in a child, whose descriptors the
// test may close.
TEST(StandardDescriptors, ClosedOnesBecomeDevNull) {
    for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // The pipe's write end stands in for an open descriptor that
            // must stay what it was.
            const int keep = closed == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
            dup2(fds[1], keep);
            close(closed);
            if (!ensure_standard_descriptors()) _exit(10);
            char target[64] = {};
            if (readlink(("/proc/self/fd/" + std::to_string(closed)).c_str(), target, sizeof(target) - 1) < 0)
                _exit(11);
            if (std::string(target) != "/dev/null") _exit(12);
            // The first descriptor opened now lands above the three.
            if (open("/dev/null", O_RDONLY) <= STDERR_FILENO) _exit(13);
            struct stat kept {
            }, pipe_end{};
            if (fstat(keep, &kept) != 0 || fstat(fds[1], &pipe_end) != 0 || kept.st_ino != pipe_end.st_ino) _exit(14);
            _exit(0);
        }
        close(fds[0]);
        close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptor " << closed << ": status " << status;
    }
}

struct LineOutput : ::testing::Test {
    void TearDown() override {
        g_running.store(true);
        forget_output_stop();
    }
};

// What reached a SlowPipe after its filler page.
std::string after_filler(SlowPipe& pipe) {
    const std::string data = pipe.finish();
    return data.size() >= 4096 ? data.substr(4096) : std::string();
}

// While the run goes on, a line waits for a reader however slow: it is an
// event the viewer must get.
TEST_F(LineOutput, RunningLineWaitsOutASlowReader) {
    SlowPipe pipe;
    pipe.start(4096, output_stop_grace_ms + 500);
    EXPECT_TRUE(write_line_whole(pipe.write_fd, "EVENT PHOTO\n"));
    EXPECT_EQ(after_filler(pipe), "EVENT PHOTO\n");
}

// After the stop nobody may be reading any more: the first line waits the
// grace period and is dropped, and the lines after it go nowhere at once, so
// the shutdown's own lines cannot hold the camera.
TEST_F(LineOutput, AfterTheStopAnUnreadLineIsGivenUpAndLaterOnesDropped) {
    SlowPipe pipe;
    pipe.start(4096, -1);
    g_running.store(false);
    const auto t0 = Clock::now();
    EXPECT_FALSE(write_line_whole(pipe.write_fd, "STATUS Reattached kernel driver to interface 1\n"));
    const auto t1 = Clock::now();
    EXPECT_FALSE(write_line_whole(pipe.write_fd, "STATUS Reattached kernel driver to interface 0\n"));
    EXPECT_FALSE(write_line_whole(pipe.write_fd, "STATUS libusb helper exited cleanly.\n"));
    const auto t2 = Clock::now();
    EXPECT_EQ(after_filler(pipe), "");
    EXPECT_GE(t1 - t0, std::chrono::milliseconds(output_stop_grace_ms));
    EXPECT_LT(t2 - t1, std::chrono::milliseconds(output_stop_grace_ms / 2));
}

// A record that could not be written whole: what it means for the run, and
// the one line the README gives for it.
TEST(RecordLoss, EachWayARecordIsLostHasItsLine) {
    struct Row {
        int err;
        size_t bytes_written;
        bool broken;
        bool ends_run;
        std::string line;
    };
    const Row rows[] = {
        {EPIPE, 0, true, true, "ERROR cannot write frame record: Broken pipe"},
        {ENOSPC, 100, true, true, "ERROR cannot write frame record: No space left on device"},
        {ETIMEDOUT, 100, true, false,
         "ERROR cannot write frame record: standard output not read within 1 s of the stop"},
        {ETIME, 100, true, false,
         "ERROR cannot write frame record: standard output not through within 10 s of the stop"},
        {ETIMEDOUT, 0, false, false, "STATUS Frames after the stop dropped: standard output not read within 1 s."},
        {ETIME, 0, false, false,
         "STATUS Frames after the stop dropped: standard output not through within 10 s of the stop."},
    };
    for (const Row& row : rows) {
        const RecordLoss loss = record_loss(row.err, row.bytes_written);
        EXPECT_EQ(loss.broken, row.broken) << row.line;
        EXPECT_EQ(loss.ends_run, row.ends_run) << row.line;
        EXPECT_EQ(loss.line, row.line);
    }
}

}  // namespace
