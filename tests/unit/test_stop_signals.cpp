// The stop signals as installed: each runs on_signal with SA_RESTART (a
// blocking write that a SIGTERM interrupts must go on rather than fail with
// EINTR, as the writers expect), SIGPIPE is ignored, and a delivered stop
// signal clears g_running and nothing else.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "shared_state.h"
#include "stop_signals.h"

namespace {

// Puts back the dispositions the test process had.
struct SavedDispositions {
    std::vector<int> numbers;
    std::vector<struct sigaction> actions;
    SavedDispositions() {
        for (int n : stop_signals) numbers.push_back(n);
        numbers.push_back(SIGPIPE);
        actions.resize(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) sigaction(numbers[i], nullptr, &actions[i]);
    }
    ~SavedDispositions() {
        for (size_t i = 0; i < numbers.size(); ++i) sigaction(numbers[i], &actions[i], nullptr);
        g_running.store(true);
    }
    SavedDispositions(const SavedDispositions&) = delete;
    SavedDispositions& operator=(const SavedDispositions&) = delete;
};

TEST(StopSignals, InstalledWithRestartAndSigpipeIgnored) {
    const SavedDispositions saved;
    ASSERT_TRUE(install_stop_signals());
    for (int n : stop_signals) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(n, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &on_signal) << n;
        EXPECT_NE(now.sa_flags & SA_RESTART, 0) << n;
        EXPECT_EQ(now.sa_flags & SA_RESETHAND, 0) << "the handler must stay for a second signal " << n;
    }
    struct sigaction pipe_action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

    for (int n : {SIGTERM, SIGTERM, SIGHUP}) {
        g_running.store(true);
        ASSERT_EQ(raise(n), 0);
        EXPECT_FALSE(g_running.load()) << n;
    }
}

}  // namespace
