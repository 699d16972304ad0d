#include "camera_checks.h"

#include <gtest/gtest.h>

namespace e2e {

using nlohmann::json;

void expect_camera_handed_back(const RunResult& r) {
    ASSERT_TRUE(r.trace_error.empty()) << r.trace_error;
    const json* start = first_event(r.trace, "start");
    const json* close = first_event(r.trace, "close");
    const json* end = first_event(r.trace, "end");
    ASSERT_TRUE(start && end) << "no start or end event in the trace\n" << describe(r);
    // camsim writes its end event once the node has closed (it waits for
    // that), so what is claimed or in flight there is what the close left.
    EXPECT_EQ(end->value("clients_open", -1), 0) << "the node was never closed: " << end->dump();
    if (close) {
        EXPECT_EQ(close->value("in_flight", json()), json::array()) << "URBs in flight at the close: " << close->dump();
    }
    EXPECT_EQ(end->value("in_flight", json()), json::array()) << end->dump();
    EXPECT_EQ(end->value("claimed", json()), start->value("claimed", json::array()))
        << "claims left behind\nstart " << start->dump() << "\nend " << end->dump();
    if (end->value("gone", false)) return;  // an unplugged camera has no driver to bind
    const json bound_at_start = start->value("bound", json::object());
    const json bound_at_end = end->value("bound", json::object());
    for (const auto& [intf, bound] : bound_at_start.items())
        if (bound.is_boolean() && bound.get<bool>()) {
            EXPECT_TRUE(bound_at_end.value(intf, false)) << "interface " << intf << " lost its kernel driver\nstart "
                                                         << start->dump() << "\nend " << end->dump();
        }
}

}  // namespace e2e
