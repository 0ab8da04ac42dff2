// The Linux backend's blocking on a 32-bit word: the futex itself. The
// contract is the one stated in ../Platform.h, which alone includes this
// file, and only where the build waits on the futex (BRISK_WAIT_BACKEND).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace brisk::platform::linux_backend {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
                      std::chrono::nanoseconds ATimeout) {
  timespec relative{};
  timespec* limit = nullptr;
  if (ATimeout.count() >= 0) {
    relative.tv_sec = static_cast<time_t>(ATimeout.count() / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(ATimeout.count() % 1'000'000'000);
    limit = &relative;
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAIT_PRIVATE, AExpected, limit,
          nullptr, 0);
}

inline void FutexWakeOne(std::atomic<std::uint32_t>& AWord) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

inline void FutexWakeAll(std::atomic<std::uint32_t>& AWord) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace brisk::platform::linux_backend
