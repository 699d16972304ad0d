// The viewer's command channel: standard input read by a thread of its own,
// the commands carried out one at a time by a worker thread, and the
// camera's answers as lines on standard error.
//
// The record is the process's (main owns it): it outlives connections, so
// that what the viewer set is set again after a re-plug. A connection is
// handed to the worker once it streams and taken away at its teardown,
// before its handle closes; in between the worker makes its requests as
// asynchronous control transfers that whoever handles libusb's events
// completes. It never makes the event loop wait for a request, and a
// completion handler never makes one.
//
// Nothing of this shows for a viewer that never writes to standard input:
// no line, no request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <libusb.h>

#include "command_reader.h"
#include "connection.h"
#include "control_commands.h"
#include "mode_change.h"
#include "usb_setup.h"

// The one control transfer in flight. Its owner is the worker until the
// teardown takes it (the connection ends under it): the teardown then
// cancels, drains and frees it like the connection's other transfers.
struct PendingRequest {
    libusb_transfer* transfer = nullptr;
    TransferReturns* returns = nullptr;  // the connection's let-go list
    bool done = false;
    bool taken_by_teardown = false;
    int status = 0;  // libusb_transfer_status once done
    std::vector<uint8_t> data;
};

// A `mode` handed to the main thread, which alone may stop and restart the
// video transfers.
struct PendingMode {
    bool waiting = false;  // handed over, not yet carried out
    bool done = false;
    bool dropped = false;  // the connection ended first
    ModeRequest request;
};

struct CommandChannel {
    std::mutex mutex;
    std::condition_variable changed;

    // Guarded by mutex: commands and errors in the order of their lines.
    std::deque<CommandResult> queue;
    bool stopping = false;

    int input_fd = 0;
    int wake_fd = -1;  // eventfd that the stop writes: ends the reader's poll at once
    std::thread reader;
    std::thread worker;

    // Guarded by mutex: the connection the worker may make requests on
    // (null while there is none), counted so that a command begun on one
    // connection never makes a request on the next.
    Connection* connection = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<CameraControls> camera;
    bool restore_due = false;
    PendingRequest request;
    // Transfers the teardown took while the worker waited for them: their
    // handler lets them go.
    std::vector<std::pair<libusb_transfer*, TransferReturns*>> abandoned;
    PendingMode mode;

    ViewerSettings settings;  // the worker's alone

    // Set once the viewer has written anything: only then are the values
    // the camera changes by itself reported.
    std::atomic<bool> viewer_wrote{false};

    CommandChannel() = default;
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;
};

// Starts the reader on `input_fd` (standard input) and the worker. False
// (and one line) when the threads or the wake descriptor cannot be had:
// tavrik then streams on without commands.
bool start_command_channel(CommandChannel& channel, int input_fd);
// Ends both threads at once, whatever they wait for. Called after the last
// connection was torn down.
void stop_command_channel(CommandChannel& channel);

// Main thread, at set-up, before any transfer is submitted: what the photo
// handler needs to report a value the camera changed by itself.
void prepare_control_reports(const CommandChannel& channel, Connection& connection, const DescriptorScan& scan);

// Main thread, once the connection streams: the worker may make requests
// on it from now on. After a re-plug (`reconnected`), what the viewer set
// is set again first.
void attach_command_connection(CommandChannel& channel, Connection& connection, const DescriptorScan& scan,
                               bool reconnected);

// Main thread, at the teardown, before the transfers are cancelled: the
// worker makes no more requests on it; a request in flight joins
// `transfers` (to be cancelled, drained and freed with them) and a pending
// mode change is dropped.
void detach_command_connection(CommandChannel& channel, std::vector<libusb_transfer*>& transfers);

// The event loop's part, on the main thread between two slices of event
// handling: carries out a mode change the worker handed over.
void service_command_channel(CommandChannel& channel, Connection& connection, std::vector<libusb_transfer*>& transfers);

// --still-on-photo, from the photo handler: a reported press asks for a
// still at the largest size, taken by the worker in turn with the viewer's
// commands. Only queued here.
void queue_photo_still(CommandChannel& channel);
