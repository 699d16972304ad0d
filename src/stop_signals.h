// How tavrik is stopped: SIGINT, SIGTERM and the other signals whose default
// action would end the process with the camera still taken from its driver
// all clear g_running, and nothing more; a closed reader of standard output
// shows up as EPIPE rather than as SIGPIPE.
#pragma once

#include <csignal>

// The signals that stop tavrik as SIGTERM does, SIGINT and SIGTERM first.
// Besides those two: the viewer's terminal closing (SIGHUP), the quit key,
// the user signals, timers and the processor time limit.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};

extern "C" void on_signal(int signal_number);

// Installs on_signal for every stop signal and ignores SIGPIPE. The handler
// is installed with SA_RESTART: a system call the signal interrupts goes on
// where it was (a blocking write of a record or a line, libusb's own reads
// and polls restart or see EINTR as they always did), and the stop is seen
// where the code looks at g_running. Returns false when one could not be
// installed (only for an invalid signal number).
bool install_stop_signals();

// The stop signals held back on the calling thread, for threads it starts
// to inherit: only the event loop's thread (main) takes them, so that a
// signal cuts its wait for libusb's events short and the stop is seen at
// once, however long that wait. Returns the signal mask to put back with
// restore_signal_mask.
sigset_t hold_stop_signals();
void restore_signal_mask(const sigset_t& mask);

struct libusb_context;

// The context whose event loop wake_event_loop wakes (null: none); set to
// null before the context is let go.
void set_event_loop_context(libusb_context* ctx);

// Cuts the event loop's wait for events short, from any thread but not from
// a signal handler: for whatever a thread other than the event loop's hands
// it (the stop after a failed output, say). A completion handler needs
// nothing of the kind: the loop looks again after every event.
void wake_event_loop();
