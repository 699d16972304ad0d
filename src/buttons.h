// Button events: the photo button arrives as a UVC status packet on the
// VideoControl interrupt endpoint; the zoom buttons are read by polling a
// camera-specific control from a thread of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <libusb.h>

#include "connection.h"
#include "shared_state.h"
#include "status_endpoint.h"

// Puts one interrupt transfer on status_ep (if the camera has one). Failures
// cost only the photo events and never throw.
void submit_photo_transfer(Connection& connection, std::vector<libusb_transfer*>& transfers);

void LIBUSB_CALL photo_callback(libusb_transfer* transfer);

// Body of the zoom polling thread: one control read every zoom_poll_ms,
// through the VideoControl interface taken (vc_if), with the connection's
// zoom transfer (prepare_zoom_read, zoom_read.h) that the main thread's
// event loop completes; the completion handlers run on this thread only
// when its read finds nobody else handling events for a while. Started only for
// a camera with the zoom control (plan.zoom_control). Returns once the
// connection ends (session_running false) and its pause has been ended by
// wake_zoom_thread, or its read has come back (the teardown cancels one in
// flight).
void zoom_thread_fn(Connection* connection);

// Ends the zoom thread's pause. Called after session_running was cleared.
void wake_zoom_thread(ZoomWake& zoom);

// Called by the event loop on the main thread in every pass: puts a parked
// status transfer back on the endpoint when its pause is over (clearing the
// endpoint's halt first, once per run of failures), and says when a retry
// has stayed on the endpoint long enough to count as working again.
void service_status_endpoint(Connection& connection);

// When service_status_endpoint has something to do at the latest: the
// parked transfer's retry, or the end of a retry's trial. SteadyTime::max()
// when nothing is due.
SteadyTime next_status_service(Connection& connection);

// ---- The status endpoint's health, free of the device and of the clock ----

// Failed completions in a row after which the endpoint counts as not
// working; until then a failure is resubmitted at once, as any completion.
constexpr int status_failures_before_retry = 3;
// The pause between two retries while the endpoint goes on failing.
constexpr int status_retry_pause_ms = 250;
// A retry that has not failed for this long counts as working.
constexpr int status_trial_ms = 1000;

// "STATUS Photo button endpoint stopped working: " + the transfer status name
std::string status_endpoint_down_line(int status);
// "STATUS Photo button endpoint working again."
std::string status_endpoint_up_line();

// What photo_callback does with its transfer after a completion with
// `status` seen at `now`: true to resubmit it at once, false to park it for
// the event loop's retry. `line` receives a line to write, or stays empty.
bool status_completion_step(StatusEndpointHealth& health, int status, SteadyTime now, std::string& line);

// The event loop's look at a parked transfer: true when its pause is over
// (it is then unparked and on trial from `now`); `clear_halt` says whether
// to clear the endpoint's halt before the retry.
bool status_retry_due(StatusEndpointHealth& health, SteadyTime now, bool& clear_halt);

// True once a retry has stayed on the endpoint for status_trial_ms without
// failing while the endpoint counted as down: it then counts as working
// again (the health starts afresh) and the second line is due.
bool status_trial_passed(StatusEndpointHealth& health, SteadyTime now);

// A retry that could not be submitted: the transfer is out of circulation.
void status_retry_failed(StatusEndpointHealth& health);

// ---- Deciding functions, free of the device and of the clock ----

// Length of the status transfer's buffer: the endpoint's packet size, but
// never less than 16 bytes.
int32_t photo_buffer_length(int32_t status_ep_size);

// True when a completed status transfer carries a photo button press: libusb
// status completed, more than 3 bytes received, and the first four bytes
// 02 <vs_if> 00 01 (from the VideoStreaming interface streamed from, button
// event, pressed).
bool is_photo_press(int status, int actual_length, const uint8_t* buf, int32_t vs_if);

// The zoom buttons' control: selector 2 of extension unit 5.
constexpr uint8_t zoom_entity_id = 5;
constexpr uint8_t zoom_control_selector = 2;

// True when the class-specific bytes of a VideoControl interface hold an
// extension unit with bUnitID 5 whose bmControls has selector 2: a camera
// whose zoom buttons can be read. Reads no byte outside [bytes, bytes +
// length); stops at the first malformed descriptor.
bool lists_zoom_control(const uint8_t* bytes, size_t length);

// wIndex of the zoom read: the unit in the high byte, the VideoControl
// interface streamed through in the low one.
uint16_t zoom_request_index(int32_t vc_if);

// True when `now` is at least 251 ms after the last reported press.
bool photo_debounce_allows(SteadyTime now, SteadyTime last);

// The debounce with its stamp: when allowed, moves `last_photo_event` to
// `now` and returns true (the press is to be reported); otherwise leaves the
// stamp where it is and returns false.
bool photo_press_reported(SteadyTime now, SteadyTime& last_photo_event);

// Text of one zoom control read: "33 00" style (upper-case hex, two digits
// per byte) when `result` is exactly 2 bytes, otherwise empty.
std::string zoom_value_text(int result, const uint8_t bytes[2]);

// True when at least 300 whole milliseconds lie between `last` and `now`.
bool zoom_debounce_allows(SteadyTime now, SteadyTime last);

// One zoom poll result (`result` and `bytes` as the control read left them),
// seen at `now`. Returns the lines to write, in order: "RAW ZOOM ..." when
// the value changed, followed by "EVENT ZOOM_IN"/"EVENT ZOOM_OUT" when the
// new value is a zoom press and the debounce allows. Updates `remembered`
// (the last reported value text) and `last_zoom_event` accordingly.
std::vector<std::string> zoom_poll_step(std::string& remembered, SteadyTime& last_zoom_event, SteadyTime now,
                                        int result, const uint8_t bytes[2]);

// Pause between two zoom reads: `zoom_poll_ms`, but at least 10 ms.
timespec zoom_sleep_timespec(int32_t zoom_poll_ms);
