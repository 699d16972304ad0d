/*
 * Turns events into JSON lines in one file, building each line before taking the lock, so that
 * threads hold it only to write or close and lines never interleave.
 */
#include "trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace camsim {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool trace_open(Trace& t, const std::string& path, std::string* error) {
    // "w" empties an existing file; "e" closes the descriptor on exec, so executed programs don't
    // inherit it.
    t.file = std::fopen(path.c_str(), "we");
    if (!t.file) {
        if (error) *error = "cannot write trace " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void trace_close(Trace& t) {
    std::lock_guard<std::mutex> g(t.lock);
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
}

void trace_emit(Trace* t, const char* ev, nlohmann::json fields, int64_t at_ns) {
    if (!t || !t->file) return;
    nlohmann::json line = nlohmann::json::object();
    line["t"] = at_ns ? at_ns : now_ns();
    line["ev"] = ev;
    // A field named "t" or "ev" would replace the value set above.
    for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
    // Invalid UTF-8 becomes U+FFFD here, where dump's default would throw.
    const std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> g(t->lock);
    // trace_close may have cleared the file while the line was built.
    if (!t->file) return;
    std::fwrite(s.data(), 1, s.size(), t->file);
    std::fputc('\n', t->file);
    std::fflush(t->file);
}

}  // namespace camsim
