#include "shared_state.h"

// Cleared by the SIGINT/SIGTERM handler, by a lost reader and by both
// shutdown paths; read by the event loop, the completion handlers and the
// zoom thread.
std::atomic<bool> g_running{true};
