#include "shared_state.h"

#include <algorithm>

// Cleared by the SIGINT/SIGTERM handler, by a lost reader and by both
// shutdown paths; read by the event loop, the completion handlers and the
// zoom thread.
std::atomic<bool> g_running{true};

void transfer_let_go(SharedState& state, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(state.transfers_back_mutex);
    auto& back = state.transfers_back;
    if (std::find(back.begin(), back.end(), transfer) == back.end()) back.push_back(transfer);
}

void transfer_taken_back(SharedState& state, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(state.transfers_back_mutex);
    std::erase(state.transfers_back, transfer);
}

bool transfer_is_let_go(SharedState& state, const libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(state.transfers_back_mutex);
    const auto& back = state.transfers_back;
    return std::find(back.begin(), back.end(), transfer) != back.end();
}

size_t transfers_let_go(SharedState& state, const std::vector<libusb_transfer*>& transfers) {
    std::lock_guard<std::mutex> lock(state.transfers_back_mutex);
    const auto& back = state.transfers_back;
    return static_cast<size_t>(std::count_if(transfers.begin(), transfers.end(), [&](const libusb_transfer* t) {
        return std::find(back.begin(), back.end(), t) != back.end();
    }));
}
