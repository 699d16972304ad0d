// The command channel's threads without a camera: the stop ends both at
// once whatever standard input does (a pipe nobody writes to, one that has
// ended, one with commands waiting for a camera that never came). That the
// end of input is no stop, every end-to-end run shows: their standard input
// is /dev/null, and they stream until the signal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "command_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    void close_writer() {
        close(write_end);
        write_end = -1;
    }
};

// Generous: the point is that the stop does not wait for input that never
// comes (which would be forever), not how fast it is.
constexpr auto prompt = std::chrono::seconds(5);

TEST(CommandChannel, TheStopEndsBothThreadsWhateverStandardInputDoes) {
    enum class Input { silent, ended, commands_waiting };
    for (Input input : {Input::silent, Input::ended, Input::commands_waiting}) {
        SCOPED_TRACE(static_cast<int>(input));
        Pipe pipe;
        CommandChannel channel;
        ASSERT_TRUE(start_command_channel(channel, pipe.read_end));
        if (input == Input::ended) pipe.close_writer();
        if (input == Input::commands_waiting) {
            const std::string lines = "get brightness\ncontrols\n";
            ASSERT_EQ(write(pipe.write_end, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
            // Both are read and wait for the camera's first stream.
            for (auto until = Clock::now() + prompt; Clock::now() < until;) {
                std::lock_guard<std::mutex> lock(channel.mutex);
                if (channel.queue.size() == 2) break;
            }
            std::lock_guard<std::mutex> lock(channel.mutex);
            EXPECT_EQ(channel.queue.size(), 2u);
        }
        const auto before = Clock::now();
        stop_command_channel(channel);
        EXPECT_LT(Clock::now() - before, prompt);
        EXPECT_FALSE(channel.reader.joinable());
        EXPECT_FALSE(channel.worker.joinable());
    }
}

}  // namespace
