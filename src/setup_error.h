// How a set-up step fails. From the descriptor scan to the last submitted
// transfer, a step that cannot go on raises one SetupError; run_session
// catches it once and writes it with report_setup_error, and the error path
// gives the camera back. Nothing else writes a set-up failure.
#pragma once

#include <exception>
#include <string>
#include <vector>

struct SetupError {
    // What failed, in words a person can act on: written as "ERROR " and
    // the message.
    std::string message;
    // The request that failed and the camera's answer, for a step whose
    // message says only which stage failed (the stream negotiation): a
    // whole line of its own, written just before the message. Empty for
    // none.
    std::string detail;
    // For a step that failed in a request to the camera (the negotiation):
    // the control and the request ("VS_COMMIT", "SET_CUR") and libusb's
    // result, so that a caller can say more than the line (and ask the
    // camera why it stalled).
    std::string control = {};
    std::string request = {};
    int result = 0;
};

// Raises the failure of the step under way.
[[noreturn]] void fail_setup(std::string message, std::string detail = {});

// The lines `error` is written as, in order: the detail (when there is one),
// then "ERROR " and the message.
std::vector<std::string> setup_error_lines(const SetupError& error);

// Writes the lines of `error` to standard error.
void report_setup_error(const SetupError& error);

// Anything else a set-up step let out (memory that ran out, a thread that
// could not start), written as the message of a failure without detail.
void report_setup_exception(const std::exception& error);
