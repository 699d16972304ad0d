// The drain at the stop: it waits for the transfers that libusb has not
// given back, ends as soon as all are back, and frees none that is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <libusb.h>

#include "log.h"
#include "transfer_drain.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TransferDrain : ::testing::Test {
    libusb_context* ctx = nullptr;
    TransferReturns returns;
    std::vector<libusb_transfer*> transfers;

    void SetUp() override {
        if (libusb_init(&ctx) != 0) GTEST_SKIP() << "no libusb context here";
        // Never submitted: libusb holds none of them; the test says which
        // came back by letting them go as a handler would.
        for (int i = 0; i < 3; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            t->buffer = static_cast<unsigned char*>(std::calloc(16, 1));
            transfers.push_back(t);
        }
    }
    void TearDown() override {
        if (ctx != nullptr) libusb_exit(ctx);
    }
};

// Standard error captured while `fn` runs.
template <typename Fn>
std::string stderr_of(Fn fn) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return text;
}

TEST_F(TransferDrain, EndsAtOnceWhenEveryTransferIsBack) {
    for (libusb_transfer* t : transfers) transfer_let_go(returns, t);
    const auto t0 = Clock::now();
    EXPECT_EQ(drain_cancelled_transfers(ctx, returns, transfers, 5s), 0u);
    // Far below the 5 s bound: it did not wait for a transfer already back.
    EXPECT_LT(Clock::now() - t0, 2s) << "the drain waited for nothing";
    const std::string err = stderr_of([&] { free_returned_transfers(returns, transfers); });
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(err, "");
}

// One transfer never comes back: the drain waits out its bound, the two
// that came back are freed, that one is left allocated, with one line.
TEST_F(TransferDrain, OneNeverBackIsLeftAllocatedAndSaidSo) {
    libusb_transfer* held = transfers[1];
    transfer_let_go(returns, transfers[0]);
    transfer_let_go(returns, transfers[2]);
    const auto t0 = Clock::now();
    EXPECT_EQ(drain_cancelled_transfers(ctx, returns, transfers, 200ms), 1u);
    EXPECT_GE(Clock::now() - t0, 200ms);
    const std::string err = stderr_of([&] { free_returned_transfers(returns, transfers); });
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(err, "STATUS Transfers not given back by libusb within 12 s of the stop, left allocated: 1\n");
    // Still ours, and whole: its buffer was not freed either.
    EXPECT_NE(held->buffer, nullptr);
    std::free(held->buffer);
    libusb_free_transfer(held);
}

// A transfer let go and then submitted again (the status transfer's retry)
// is libusb's once more.
TEST_F(TransferDrain, TakenBackIsNoLongerBack) {
    transfer_let_go(returns, transfers[0]);
    transfer_let_go(returns, transfers[0]);
    EXPECT_EQ(transfers_let_go(returns, transfers), 1u);
    transfer_taken_back(returns, transfers[0]);
    EXPECT_FALSE(transfer_is_let_go(returns, transfers[0]));
    for (libusb_transfer* t : transfers) transfer_let_go(returns, t);
    free_returned_transfers(returns, transfers);
}

}  // namespace
