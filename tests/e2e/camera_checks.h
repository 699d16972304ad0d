// Checks on the camera's side of a run, read from camsim's trace, that
// every end-to-end test file makes the same way.
#pragma once

#include "harness.h"

namespace e2e {

// The camera as tavrik left it: the node closed with nothing in flight, no
// claim left but those other processes held at the start, and, unless the
// camera was unplugged, a kernel driver bound again to every interface that
// had one at the start. Fails the test (without a trace, too).
void expect_camera_handed_back(const RunResult& r);

}  // namespace e2e
