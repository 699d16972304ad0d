// A wait on one 32-bit word, and its wake: the kernel's futex, directly.
//
// A condition variable costs more per wait: glibc's takes its mutex back
// after the wait as if it were contended, so that the unlock that follows
// is a system call of its own even when nobody waits. A thread that waits
// for one event at a time with a deadline (the zoom thread, for its read's
// answer and for the end of its pause) needs only the word: one system call
// to wait, one to wake.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared_state.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex is the atomic's own word");

// Waits while `word` holds `value`, until `deadline` at the latest. True
// once it holds another value (read with acquire ordering, so that what the
// waker wrote before its store is visible), false at the deadline. Signals
// and spurious wake-ups do not end the wait early.
bool wait_while_word_is(const std::atomic<uint32_t>& word, uint32_t value, SteadyTime deadline);

// Wakes every thread waiting on `word`. Called after the store that ends
// their wait.
void wake_word_waiters(std::atomic<uint32_t>& word);
