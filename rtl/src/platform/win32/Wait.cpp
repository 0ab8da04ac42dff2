#include "Wait.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace brisk::platform::win32_backend {

std::uint32_t WaitMilliseconds(std::chrono::nanoseconds ATimeout) noexcept {
  if (ATimeout.count() < 0) return INFINITE;
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kLongest = INFINITE - 1;
  const std::int64_t nanos = ATimeout.count();
  const std::int64_t millis = nanos / kNanosPerMilli + (nanos % kNanosPerMilli != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(millis < kLongest ? millis : kLongest);
}

void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
               std::chrono::nanoseconds ATimeout) {
  // Returns at once when the word no longer holds AExpected; a time-out and
  // a spurious return look the same to the caller, who reads the word again.
  WaitOnAddress(reinterpret_cast<volatile std::uint32_t*>(&AWord), &AExpected, sizeof AExpected,
                WaitMilliseconds(ATimeout));
}

// The wakes use the address as a key only, as the futex does: the word may
// belong to an object that has just been destroyed.
void FutexWakeOne(std::atomic<std::uint32_t>& AWord) {
  WakeByAddressSingle(reinterpret_cast<std::uint32_t*>(&AWord));
}

void FutexWakeAll(std::atomic<std::uint32_t>& AWord) {
  WakeByAddressAll(reinterpret_cast<std::uint32_t*>(&AWord));
}

}  // namespace brisk::platform::win32_backend
