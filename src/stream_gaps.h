// Gaps in the isochronous stream. The camera does not wait for the host:
// when every transfer queued on the endpoint has passed and the next one is
// submitted only later, the payloads the camera sent in between are lost,
// and no packet reports a failure. The frame being gathered then joins the
// bytes before the gap to those after it, which decodes as a broken
// picture (or two pictures in one). Two ways to see such a gap:
//
// - The timing of the transfers: each one covers a fixed stretch of the
//   bus (its packets times the endpoint's service interval), queued right
//   after the previous one. Their completions show where that chain lies on
//   the clock; a transfer submitted after the end of the last one queued
//   found the endpoint idle. Works with every camera.
// - The camera's SCR: a payload header that carries it says in which 1 ms
//   bus frame (its SOF counter) the payload went out. Payloads further
//   apart than the packet slots between them allow had a gap between them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <libusb.h>

// ---- the timing of transfers ----

// The chain of transfer windows on the bus, as far as the completions tell.
// Window j (the j-th submission) ends at anchor_ns + j * window_ns while the
// chain is unbroken; the anchor is the earliest the completions allow, so
// the estimate lies no earlier than the truth but for clock drift, which
// drift_per_window lets it follow.
struct IsoTimeline {
    int64_t window_ns = 0;         // one transfer's span on the bus; 0: not known, no gap is ever seen
    uint64_t next = 0;             // the number the next submission gets
    uint64_t chain_from = 0;       // the first submission of the unbroken chain
    bool from_completion = false;  // anchor_ns comes from a completion of this chain
    int64_t anchor_ns = 0;
};

// A transfer counts as submitted after a gap when it went on the endpoint
// later than this before the estimated end of the one before it: what a
// host controller needs to schedule it in time, and the estimate's own
// error (completions are seen a little after the window ends).
constexpr int64_t gap_margin_ns = 2'000'000;

// The anchor may move later by this part of a window per window, to follow
// a bus clock a little slower than ours (crystals differ by some 100 ppm).
constexpr int64_t drift_parts_per_window = 2000;  // 1/2000: 500 ppm

// One transfer's span on the bus: `packets` isochronous packets of the
// endpoint with `interval` (bInterval) on a device at `speed`. 0 when the
// speed is not known.
int64_t iso_window_ns(int packets, uint8_t interval, libusb_speed speed);

// A transfer was submitted at `now_ns`: returns its number in the chain,
// and sets `after_gap` when the endpoint had run dry before it (its window
// does not follow the previous one's). The first submission starts the
// chain and is never after a gap.
uint64_t timeline_submitted(IsoTimeline& timeline, int64_t now_ns, bool& after_gap);

// Submission `number` completed normally and was seen at `now_ns`.
void timeline_completed(IsoTimeline& timeline, uint64_t number, int64_t now_ns);

// ---- the camera's SCR ----

// The last payload that carried an SCR, and the packet slots since.
struct ScrTrack {
    bool have = false;
    uint16_t sof = 0;         // its 11-bit SOF counter (1 ms bus frames)
    int64_t slots_since = 0;  // packet slots from it to the current one
    int consistent = 0;       // SCRs in a row that agreed with the slots
};

// SCRs that must agree with the packet slots before a disagreement counts
// as a gap: some cameras fill the field with anything.
constexpr int scr_trusted_after = 8;

// The SOF counter of a payload header that carries an SCR (bmHeaderInfo
// bit 3: four bytes of source time clock, then the 11-bit SOF counter),
// after the PTS when there is one. -1 when the header carries none or is
// too short for it.
int scr_sof_of(const uint8_t* header, uint32_t header_length);

// One packet slot of the stream passed (`slot_ns` apart from the previous
// one), carrying a payload whose header gave `sof` (or -1 for none). True
// when the SOF counter moved on by more than the slots since the last SCR
// allow: payloads went by unseen in between.
bool scr_shows_gap(ScrTrack& track, int sof, int64_t slot_ns);

// ---- one connection's watch ----

// What the video handler and the submissions share: the chain of transfer
// windows, each transfer's number in it and whether the endpoint ran dry
// before it (under `mutex`, since the event loop's retries submit outside
// event handling), and the camera's SCR (the handler's alone). Each
// submission's time also serves the transfers' timeout, which the event
// loop keeps (expire_video_transfers) rather than libusb.
struct GapWatch {
    struct Submission {
        const libusb_transfer* transfer = nullptr;
        uint64_t number = 0;
        bool after_gap = false;
        int64_t submitted_at = 0;  // steady-clock ns
        bool in_flight = false;    // submitted and not yet seen back by the handler
        bool timed_out = false;    // cancelled for its timeout: its cancellation is a timeout
    };
    std::mutex mutex;
    IsoTimeline timeline;                 // guarded by mutex
    std::vector<Submission> submissions;  // guarded by mutex
    ScrTrack scr_track;
    int64_t slot_ns = 0;  // one packet slot on the bus
};
