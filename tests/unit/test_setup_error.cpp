// A set-up failure is one value written in one place: its message as the
// ERROR line, preceded by the failed request's own line where the step has
// one (the probe/commit exchange), and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_error.h"

namespace {

TEST(SetupError, RaisedOnceAndWrittenAsItsLines) {
    struct Row {
        const char* message;
        const char* detail;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"claim interface failed: LIBUSB_ERROR_BUSY", "", {"ERROR claim interface failed: LIBUSB_ERROR_BUSY"}},
        {"UVC stream negotiation failed",
         "ERROR VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE",
         {"ERROR VS_COMMIT SET_CUR failed: LIBUSB_ERROR_PIPE", "ERROR UVC stream negotiation failed"}},
    };
    for (const Row& row : rows) {
        try {
            fail_setup(row.message, row.detail);
            ADD_FAILURE() << "fail_setup returned";
        } catch (const SetupError& e) {
            EXPECT_EQ(e.message, row.message);
            EXPECT_EQ(setup_error_lines(e), row.lines) << row.message;
        }
    }
}

}  // namespace
