// The video stream's stop of a mode change, without a camera: only the video
// transfers go, each one freed only once its handler has let it go, and
// nothing freed is left on the let-go list, where a transfer allocated later
// at the same address would count as let go before it ever came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <libusb.h>

#include "buttons.h"
#include "connection.h"
#include "mode_change.h"
#include "transfer_drain.h"
#include "video_path.h"

namespace {

using namespace std::chrono_literals;

struct VideoStop : ::testing::Test {
    libusb_context* ctx = nullptr;
    Connection connection;
    std::vector<libusb_transfer*> transfers;
    libusb_transfer* photo = nullptr;

    // Never submitted: libusb holds none of them; the test says which came
    // back by letting them go as their handler would.
    libusb_transfer* add(libusb_transfer_cb_fn callback) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        t->buffer = static_cast<unsigned char*>(std::calloc(16, 1));
        t->callback = callback;
        transfers.push_back(t);
        return t;
    }
    void SetUp() override {
        if (libusb_init(&ctx) != 0) GTEST_SKIP() << "no libusb context here";
        connection.ctx = ctx;
        photo = add(photo_callback);
        for (int i = 0; i < 3; ++i) add(video_callback);
    }
    void TearDown() override {
        for (libusb_transfer* t : transfers) TransferFree{}(t);
        if (ctx != nullptr) libusb_exit(ctx);
    }
};

TEST_F(VideoStop, FreesTheVideoTransfersAndLeavesTheStatusTransfer) {
    for (libusb_transfer* t : transfers)
        if (t != photo) transfer_let_go(connection.returns, t);
    // One of them waits for a retry of its resubmission, let go as such.
    {
        std::lock_guard<std::mutex> lock(connection.retries.mutex);
        connection.retries.waiting.push_back(VideoRetry{transfers[2], 0, {}});
    }

    EXPECT_TRUE(stop_video_transfers(connection, transfers, 2s));
    EXPECT_TRUE(connection.modes.video_stopped.load());
    ASSERT_EQ(transfers, std::vector<libusb_transfer*>{photo});
    EXPECT_FALSE(transfer_is_let_go(connection.returns, photo));
    {
        std::lock_guard<std::mutex> lock(connection.returns.mutex);
        EXPECT_TRUE(connection.returns.back.empty()) << "a freed transfer is still on the let-go list";
    }
    std::lock_guard<std::mutex> lock(connection.retries.mutex);
    EXPECT_TRUE(connection.retries.waiting.empty()) << "a retry would put a freed transfer back on the endpoint";
}

// A video transfer libusb does not give back within the bound is not freed
// under its feet: it stays on the list for the teardown, and the stop says
// the stream could not be stopped.
TEST_F(VideoStop, OneNeverBackStaysAllocatedOnTheList) {
    libusb_transfer* held = transfers[2];
    for (libusb_transfer* t : transfers)
        if (t != photo && t != held) transfer_let_go(connection.returns, t);

    EXPECT_FALSE(stop_video_transfers(connection, transfers, 100ms));
    EXPECT_EQ(transfers, (std::vector<libusb_transfer*>{photo, held}));
    // Its handler lets it go later, as it finds the stream stopped.
    transfer_let_go(connection.returns, held);
    EXPECT_TRUE(stop_video_transfers(connection, transfers, 100ms));
    EXPECT_EQ(transfers, std::vector<libusb_transfer*>{photo});
}

// One UVC payload: the two-byte header (FID, EOF) and the data.
std::vector<uint8_t> payload(uint8_t flags, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p(2 + data.size());
    p[0] = 2;
    p[1] = flags;
    std::copy(data.begin(), data.end(), p.begin() + 2);
    return p;
}

// A camera that neither splits frames at a start of image nor need toggle
// FID across the change: the frame being gathered at the stop must not
// join the new mode's first frame. After the reset the first frame that
// finishes is exactly the new one, and nothing of the old mode is kept.
TEST(VideoPathReset, NewModesFirstFrameStartsAfresh) {
    Connection connection;
    connection.plan.split_at_start_of_image = false;
    constexpr uint8_t fid0 = 0x00;
    constexpr uint8_t eof = 0x02;
    const std::vector<uint8_t> old_part(4000, 0x11);
    const std::vector<uint8_t> old_payload = payload(fid0, old_part);
    take_video_packet(connection, 0, static_cast<uint32_t>(old_payload.size()), old_payload.data());
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        ASSERT_EQ(connection.state.frame_buffer.size(), old_part.size());
        connection.damage.frame_damaged = true;  // and it had lost bytes
    }
    {
        std::lock_guard<std::mutex> lock(connection.gaps.mutex);
        connection.gaps.submissions.push_back({nullptr, 7, true});
    }

    reset_video_path(connection);
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        EXPECT_TRUE(connection.state.frame_buffer.empty());
        EXPECT_EQ(connection.state.frame_buffer.capacity(), 0u) << "the old mode's storage is kept";
        EXPECT_EQ(connection.state.last_fid, -1);
        EXPECT_FALSE(connection.damage.frame_damaged);
    }
    EXPECT_TRUE(connection.gaps.submissions.empty());

    const std::vector<uint8_t> new_frame(300, 0x22);
    const std::vector<uint8_t> new_payload = payload(fid0 | eof, new_frame);
    const PayloadResult result =
        handle_video_payload(connection, 0, static_cast<uint32_t>(new_payload.size()), new_payload.data());
    EXPECT_TRUE(result.finished);
    std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
    EXPECT_EQ(connection.state.frame_buffer, new_frame) << "the new frame joined the old one's bytes";
}

}  // namespace
