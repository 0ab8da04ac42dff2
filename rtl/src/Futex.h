// Blocking on a 32-bit word until another thread changes it: the Linux futex,
// or the portable parking lot of ParkingLot.h when the build defines
// BRISK_PORTABLE_WAIT (the CMake option of that name, and every system
// without the futex). The event and the object lock use nothing else of the
// system. Private to the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(BRISK_PORTABLE_WAIT)
#include "ParkingLot.h"
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

namespace brisk {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

#if defined(BRISK_PORTABLE_WAIT)

// Blocks while `AWord` holds `AExpected`, for at most `ATimeout` (negative:
// no limit). May return early or spuriously; callers look at the word again.
inline void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
                      std::chrono::nanoseconds ATimeout) {
  detail::ParkWhile(AWord, AExpected, ATimeout);
}

// The wakes use the word's address only, as the futex does.
inline void FutexWakeOne(std::atomic<std::uint32_t>& AWord) { detail::UnparkOne(&AWord); }

inline void FutexWakeAll(std::atomic<std::uint32_t>& AWord) { detail::UnparkAll(&AWord); }

#else

// Blocks while `AWord` holds `AExpected`, for at most `ATimeout` (negative:
// no limit). May return early or spuriously; callers look at the word again.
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

#endif

}  // namespace brisk
