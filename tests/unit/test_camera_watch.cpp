#include <gtest/gtest.h>

#include <libusb.h>

#include "camera_watch.h"

namespace {

// Which arrival is the camera that went: its serial number decides when it
// has one, wherever it is plugged in; without one, the port does.
TEST(CameraWatch, SameCamera) {
    const CameraIdentity with_serial{0x1b3f, 0x2002, "CS0001", "1-1"};
    const CameraIdentity without{0x1b3f, 0x2002, "", "1-1"};
    struct Row {
        const char* what;
        CameraIdentity lost, arrived;
        bool same;
    };
    const Row rows[] = {
        {"same serial, same port", with_serial, {0x1b3f, 0x2002, "CS0001", "1-1"}, true},
        {"same serial, other port", with_serial, {0x1b3f, 0x2002, "CS0001", "1-2"}, true},
        {"other serial, same port", with_serial, {0x1b3f, 0x2002, "CS0002", "1-1"}, false},
        {"no serial now, same port", with_serial, {0x1b3f, 0x2002, "", "1-1"}, false},
        {"other ids", with_serial, {0x1b3f, 0x2003, "CS0001", "1-1"}, false},
        {"no serial: same port", without, {0x1b3f, 0x2002, "", "1-1"}, true},
        {"no serial: same port behind a hub is another port", without, {0x1b3f, 0x2002, "", "1-1.1"}, false},
        {"no serial: other port", without, {0x1b3f, 0x2002, "", "1-2"}, false},
        {"no serial, no port known", {0x1b3f, 0x2002, "", ""}, {0x1b3f, 0x2002, "", ""}, false},
    };
    for (const Row& row : rows) EXPECT_EQ(same_camera(row.lost, row.arrived), row.same) << row.what;
}

// A camera that came back but cannot be opened yet is tried again after
// 100, 200, 400, 800 and 1600 ms, then left until it is plugged in anew;
// each failure has its line.
TEST(CameraWatch, ReopenSchedule) {
    const int delays[] = {-1, 100, 200, 400, 800, 1600, -1, -1};
    for (int failures = 0; failures < 8; ++failures)
        EXPECT_EQ(reopen_delay_ms(failures), delays[failures]) << failures << " failures";
    EXPECT_EQ(reopen_line(LIBUSB_ERROR_ACCESS, 200),
              "STATUS Cannot open the camera that came back: LIBUSB_ERROR_ACCESS; trying again in 200 ms.");
    EXPECT_EQ(reopen_line(LIBUSB_ERROR_NO_DEVICE, -1),
              "STATUS Cannot open the camera that came back: LIBUSB_ERROR_NO_DEVICE; waiting for it to be plugged "
              "in again.");
}

}  // namespace
