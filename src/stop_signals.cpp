/*
 * Turns the stop signals into a cleared g_running and lets other threads interrupt the libusb
 * event loop under a mutex, which the signal handler never takes, since it could interrupt the
 * very thread holding it.
 */
#include "stop_signals.h"

#include <libusb.h>
#include <pthread.h>

#include <mutex>

#include "shared_state.h"

namespace {

// Under the mutex: the context is not let go while a wake-up uses it.
std::mutex g_event_loop_mutex;
libusb_context* g_event_loop_context = nullptr;

}  // namespace

extern "C" void on_signal(int) { g_running.store(false); }

bool install_stop_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    bool all = true;
    // sigaction stands before `&& all`, so after one failure the remaining signals still get their
    // handler.
    for (int signal_number : stop_signals) all = sigaction(signal_number, &stop, nullptr) == 0 && all;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    all = sigaction(SIGPIPE, &ignore, nullptr) == 0 && all;
    return all;
}

sigset_t hold_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal_number : stop_signals) sigaddset(&stops, signal_number);
    sigset_t old;
    // SIG_BLOCK adds to the thread's mask, so signals already blocked stay blocked.
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    return old;
}

void restore_signal_mask(const sigset_t& mask) { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

void set_event_loop_context(libusb_context* ctx) {
    std::lock_guard<std::mutex> lock(g_event_loop_mutex);
    g_event_loop_context = ctx;
}

void wake_event_loop() {
    std::lock_guard<std::mutex> lock(g_event_loop_mutex);
    // With no context set, a wake-up does nothing.
    if (g_event_loop_context != nullptr) libusb_interrupt_event_handler(g_event_loop_context);
}
