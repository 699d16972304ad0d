#include "futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

namespace {

// The word's address as the kernel sees it: the atomic holds nothing else.
uint32_t* word_address(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

bool wait_while_word_is(const std::atomic<uint32_t>& word, uint32_t value, SteadyTime deadline) {
    for (;;) {
        if (word.load(std::memory_order_acquire) != value) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // Returns at once (EAGAIN) when the word no longer holds `value`;
        // EINTR and spurious returns go round again.
        syscall(SYS_futex, word_address(word), FUTEX_WAIT_PRIVATE, value, &relative, nullptr, 0);
    }
}

void wake_word_waiters(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, word_address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
