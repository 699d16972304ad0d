// The zoom thread's waits: on its read's answer and on the end of its pause.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

#include "futex_word.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ignore_signal(int) {}

// A word that never changes: the wait lasts to its deadline and no less,
// even when signals land on the waiting thread meanwhile (the pause between
// two zoom reads is the whole period). A word that already differs ends the
// wait at once, however far the deadline.
TEST(FutexWord, WaitsToTheDeadlineThroughSignalsAndNotWhenTheWordDiffers) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the futex wait sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    std::atomic<uint32_t> word{0};
    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    const bool changed = wait_while_word_is(word, 0, start + 60ms);
    const auto waited = Clock::now() - start;
    done.store(true);
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(changed);
    EXPECT_GE(waited, 60ms);

    word.store(7);
    EXPECT_TRUE(wait_while_word_is(word, 0, Clock::now() + 1h));
}

// The waker's store and wake end the wait, and what it wrote before the
// store is seen by the waiter (the read's answer before `answered`).
TEST(FutexWord, AWakeEndsTheWaitWithTheWakersWrites) {
    std::atomic<uint32_t> word{0};
    int answer = 0;
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        answer = 42;
        word.store(1, std::memory_order_release);
        wake_word_waiters(word);
    });
    // Generous: a loaded machine may start the waker late, but never an hour late.
    const bool changed = wait_while_word_is(word, 0, Clock::now() + 1h);
    waker.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(answer, 42);
}

}  // namespace
