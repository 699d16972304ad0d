// The status (photo button) endpoint's health, as its completions show it.
// A run of failed completions means a halted or broken endpoint:
// resubmitting at once would spin, so the transfer is parked and the event
// loop puts it back on the endpoint after a pause, clearing the halt once
// first. The deciding steps are free of the device and of the clock
// (buttons.h); photo_callback and the event loop share the record.
#pragma once

#include <mutex>

#include "shared_state.h"

struct libusb_transfer;

struct StatusEndpointHealth {
    int failures = 0;           // failed completions in a row
    bool down = false;          // the "stopped working" line is out
    bool halt_cleared = false;  // the halt was cleared in this run of failures
    bool parked = false;        // the transfer waits for its retry
    SteadyTime retry_at{};      // ... until then
    bool on_trial = false;      // a retry is on the endpoint and has not failed
    SteadyTime trial_since{};
};

// The health and the parked transfer, under one mutex: photo_callback and
// the event loop both change them.
struct StatusEndpoint {
    std::mutex mutex;
    StatusEndpointHealth health;        // guarded by mutex
    libusb_transfer* parked = nullptr;  // guarded by mutex: the transfer while it waits for its retry
};
