// A pipe for tests of output that has to wait for its reader.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// A one-page pipe with a non-blocking write end (what the program makes of a
// pipe on standard output), pre-filled with `fill` bytes. A reader thread
// starts draining it after `read_after_ms` (never when negative), at full
// speed, or `chunk` bytes every `period_ms` when that is given.
struct SlowPipe {
    int read_fd = -1;
    int write_fd = -1;
    std::thread reader;
    std::string data;

    void start(size_t fill, int read_after_ms, size_t chunk = 4096, int period_ms = 0) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        read_fd = p[0];
        write_fd = p[1];
        const std::string filler(fill, 'x');
        for (size_t done = 0; done < fill;) {
            const ssize_t n = ::write(write_fd, filler.data() + done, fill - done);
            ASSERT_GT(n, 0) << "the pipe took only " << done << " bytes";
            done += static_cast<size_t>(n);
        }
        reader = std::thread([this, read_after_ms, chunk, period_ms] {
            if (read_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(read_after_ms));
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(read_fd, buf, std::min(chunk, sizeof(buf)));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
                if (period_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
            }
        });
    }
    // Closes the write end; a reader that never read gets nothing.
    std::string finish() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
        if (reader.joinable()) reader.join();
        if (read_fd >= 0) ::close(read_fd);
        read_fd = -1;
        return data;
    }
    ~SlowPipe() { finish(); }
};
