// The two pipes to the viewer: frame records on standard output, lines on
// standard error. This is where their bytes go out: the descriptors set up
// at start-up (opened when closed, the record pipe widened, each pipe given
// a non-blocking description of its own), every write carried on until it
// is whole, and how long a reader is waited for, without limit while the
// run goes on and for a grace period after the stop.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- the descriptors, at start-up ----

// What a standard descriptor leads to, as far as waiting for its reader
// goes. A viewer built on Node or Electron hands its child UNIX socketpairs
// rather than pipes; a shell may give a terminal, a file or /dev/null.
enum class OutputKind { pipe, socket, terminal, other };
OutputKind output_kind(int fd);

// Bytes written to `fd` that its reader has not taken yet: a pipe's unread
// bytes, a socket's bytes not yet read by the peer (for a UNIX socket the
// room they take, a little more; 0 exactly when all is read), a terminal's
// output queue; 0 for files and devices, which take everything at once; -1
// when it cannot be told.
int64_t unread_output_bytes(int fd, OutputKind kind);

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each one
// that is closed, as daemons do. Must run before anything else opens a
// descriptor: otherwise the first one opened (libusb's event descriptor,
// say) lands on a closed standard output, and frame records go into it.
// A closed standard output thus behaves like /dev/null: records vanish and
// the run goes on. False when one could not be opened.
bool ensure_standard_descriptors();

// Widens `fd` to 1 MiB when it is a pipe. A 1080p image is several times
// the default 64 KiB pipe; a larger pipe takes a whole record or more at
// once, so that the completion handler that finished the frame can put it
// in itself (it never waits: what does not fit goes to the record writer)
// and a reader a little behind costs no frame. Best effort: the kernel caps
// the size for unprivileged processes, and other kinds of output are left
// alone.
void widen_output_pipe(int fd);

// Gives `fd` (standard output or error) a file description of its own when
// it is a pipe or a terminal, and makes that one non-blocking: a write waiting for room
// then waits in wait_for_room and sees the stop, which a blocking write into
// a full pipe never would, SIGTERM or not (the handler is installed with
// SA_RESTART, stop_signals.h). The inherited description, which a shell or another child
// may share, keeps its flags. Best effort: `fd` is left as it was when it is
// neither or cannot be reopened. True when `fd` is now the private one. A
// socket cannot be reopened and needs no such thing: every send to it is
// non-blocking on its own (MSG_DONTWAIT). Files and /dev/null never wait
// for a reader.
bool make_private_nonblocking_output(int fd);

// What main does once the options are read: standard output widened, and
// both standard output and standard error made private and non-blocking,
// so that records and lines blocked on a full pipe still see the stop.
void prepare_output_pipes();

// ---- waiting for a reader ----

// Once the stop has been asked for, output waits for a reader that has
// taken nothing for this long no more...
constexpr int output_stop_grace_ms = 1000;
// ... and for none at all once this long has passed since output first
// waited after the stop, however steadily the reader is still taking bytes:
// the stop must end.
constexpr int output_stop_bound_ms = 10000;

// One write's view of its reader after the stop: when the reader is given
// up if it takes nothing more. Reset (to nothing) whenever the write makes
// progress; the next wait then starts the grace period afresh.
struct StopGrace {
    std::optional<std::chrono::steady_clock::time_point> quiet_until;
    // Bytes a pipe held unread at the last look: when that falls, the reader
    // took some, even if not yet enough for the write to go on (a pipe of a
    // single page takes more only once the whole page has been read).
    int64_t unread = -1;
};

// Blocks until `fd` can take more bytes. 0 means "try the write again" (the
// write itself then reports a closed or broken descriptor); after the stop,
// ETIMEDOUT when the reader has taken nothing for output_stop_grace_ms
// (counted from the first wait after the stop or after the write's last
// progress, or from the last time a pipe was seen to hold fewer unread
// bytes than before), ETIME when output_stop_bound_ms have passed since
// output first waited after the stop; otherwise errno.
int wait_for_room(int fd, StopGrace& grace);

// ---- writing whole ----

// Writes the `count` pieces of `iov` to `fd` with writev, as one piece of
// output: carries on after EINTR, after partial writes and, on a
// non-blocking descriptor, after EAGAIN (waiting in wait_for_room, so with
// its grace after the stop). One writev takes it all whenever the
// descriptor has room. Returns 0 once every byte is written, otherwise the
// errno of the failed write (ETIMEDOUT or ETIME when the reader was given
// up after the stop; EIO for a write that neither took a byte nor failed).
// `iov` is used up on the way. `bytes_written`, when given, receives how
// much went out.
int write_whole(int fd, iovec* iov, int count, size_t* bytes_written = nullptr);

// write_whole for a pipe, with vmsplice instead of writev: the pipe holds
// references to the pages of `iov`'s pieces rather than a copy, so those
// bytes must not change until the reader has taken every one of them (see
// unread_output_bytes). Where vmsplice is refused (the descriptor is no
// pipe, or the kernel or a sandbox does not allow it) it writes instead,
// for this and every later call (splice_refused). The same waits, grace
// and errors as write_whole.
int splice_whole(int fd, iovec* iov, int count, size_t* bytes_written = nullptr);

// write_whole and splice_whole for a caller that must never wait: on a
// non-blocking descriptor (a private pipe description, a socket) they stop
// at the first write the output has no room for and return EAGAIN, with
// `bytes_written` telling how much of `iov` went out (`iov` then points at
// the rest). On a blocking descriptor they would wait in the write itself:
// only for descriptors known to be non-blocking.
int write_now(int fd, iovec* iov, int count, size_t* bytes_written = nullptr);
int splice_now(int fd, iovec* iov, int count, size_t* bytes_written = nullptr);

// True once vmsplice was refused: splice_whole writes from then on.
bool splice_refused();

// Writes `line` (its newline included) to `fd` whole, in one write where the
// descriptor has room: lines shorter than PIPE_BUF from two threads are then
// never interleaved. While the run goes on, a full pipe is waited out
// however long it takes; after the stop, a line the reader leaves waiting
// for the grace period is given up, and from then on, to the end of the
// process, every later line is dropped at once: nobody is reading them, and
// the shutdown must not wait for nobody. (Lines have one reader, standard
// error's, so the giving up holds for all of them.) False when the line did
// not go out whole.
bool write_line_whole(int fd, std::string_view line);

// ---- a record that could not be written ----

// What a record write_whole could not finish means for the stream, and the
// one line that says so.
struct RecordLoss {
    // The stream is broken: the output failed, or after the stop a record
    // went out in part, so the stream ends inside a record. The run then
    // must not pass for a normal end. Otherwise the reader was given up
    // after the stop before the record began: every record on the stream is
    // whole, and only frames after the stop are lost.
    bool broken = false;
    // The output itself failed (not a reader given up after the stop):
    // the run stops here.
    bool ends_run = false;
    std::string line;
};

// `err` as write_whole returned it (not 0), `bytes_written` how much of the
// record (header included) went out.
RecordLoss record_loss(int err, size_t bytes_written);
