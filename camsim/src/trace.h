// The trace: one JSON object per line, each with "t" (CLOCK_MONOTONIC, ns) and "ev" (the event
// kind). Written only when --trace is given; every kind and field is listed in docs/camsim.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace camsim {

int64_t now_ns();

struct Trace {
    FILE* file = nullptr;
    std::mutex lock;
};

bool trace_open(Trace& t, const std::string& path, std::string* error);
void trace_close(Trace& t);
// Adds "t" (now unless given) and "ev", writes the line and flushes it.
void trace_emit(Trace* t, const char* ev, nlohmann::json fields, int64_t at_ns = 0);

}  // namespace camsim
