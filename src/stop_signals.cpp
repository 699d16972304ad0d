#include "stop_signals.h"

#include "shared_state.h"

extern "C" void on_signal(int) { g_running.store(false); }

bool install_stop_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    bool all = true;
    for (int signal_number : stop_signals) all = sigaction(signal_number, &stop, nullptr) == 0 && all;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    all = sigaction(SIGPIPE, &ignore, nullptr) == 0 && all;
    return all;
}
