#include "frame_info_path.h"

#include <mutex>
#include <optional>
#include <string>

#include "log.h"
#include "video_path.h"

namespace {

// The line of the waiting press, if it is due by `now_ns` (or at once when
// `now_ns` is nothing), taken off the connection. frame_mutex is held.
std::optional<std::string> take_due_press(FrameStamps& stamps, std::optional<std::int64_t> now_ns,
                                          std::int64_t wait_ns) {
    if (!stamps.press_ns) return std::nullopt;
    if (now_ns && *now_ns < *stamps.press_ns + wait_ns) return std::nullopt;
    // The frame to name is still being gathered: its time is taken at its
    // end, and the line waits for it (but for the event loop's bound).
    if (now_ns && wait_ns == 0 && stamps.gathering && stamps.newest && stamps.newest->begun_ns <= *stamps.press_ns)
        return std::nullopt;
    std::string line = photo_line_for(stamps, *stamps.press_ns);
    stamps.press_ns.reset();
    stamps.press_waiting.set.store(false);
    return line;
}

}  // namespace

void report_photo_press(Connection& connection) {
    FrameStamps& stamps = connection.stamps;
    if (!stamps.enabled) {
        log_line("EVENT PHOTO");
        return;
    }
    const std::int64_t now = steady_now_ns();
    std::optional<std::string> earlier;
    std::optional<std::string> now_line;
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        earlier = take_due_press(stamps, std::nullopt, 0);
        if (session_running(connection)) {
            stamps.press_ns = now;
            stamps.press_waiting.set.store(true);
        } else {
            // Stopping: no transfer will come to name it.
            now_line = photo_line_for(stamps, now);
        }
    }
    if (earlier) log_line(*earlier);
    if (now_line) log_line(*now_line);
}

void resolve_photo_press(Connection& connection, std::int64_t completion_ns) {
    if (!connection.stamps.press_waiting.set.load()) return;
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        line = take_due_press(connection.stamps, completion_ns, 0);
    }
    if (line) log_line(*line);
}

void service_photo_press(Connection& connection) {
    if (!connection.stamps.enabled || !connection.stamps.press_waiting.set.load()) return;
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        line = take_due_press(connection.stamps, steady_now_ns(), photo_press_wait_ns);
    }
    if (line) log_line(*line);
}

int64_t photo_press_due_ns(Connection& connection) {
    if (!connection.stamps.enabled || !connection.stamps.press_waiting.set.load()) return INT64_MAX;
    std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
    const std::optional<std::int64_t> press = connection.stamps.press_ns;
    return press ? *press + photo_press_wait_ns : INT64_MAX;
}

FrameNumbering end_frame_info(Connection& connection) {
    std::optional<std::string> line;
    FrameNumbering numbering;
    {
        std::lock_guard<std::mutex> lock(connection.state.frame_mutex);
        line = take_due_press(connection.stamps, std::nullopt, 0);
        numbering = end_stamps(connection.stamps);
    }
    if (line) log_line(*line);
    return numbering;
}
