// The portable backend's blocking on a 32-bit word: the parking lot of
// ParkingLot.h behind the three operations of the futex. The contract is the
// one stated in ../Platform.h, which alone includes this file, where the
// build waits on the parking lot (BRISK_PORTABLE_WAIT). The standard library
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "ParkingLot.h"

namespace brisk::platform::portable_backend {

inline void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
                      std::chrono::nanoseconds ATimeout) {
  detail::ParkWhile(AWord, AExpected, ATimeout);
}

// The wakes use the word's address only, as the futex does.
inline void FutexWakeOne(std::atomic<std::uint32_t>& AWord) { detail::UnparkOne(&AWord); }

inline void FutexWakeAll(std::atomic<std::uint32_t>& AWord) { detail::UnparkAll(&AWord); }

}  // namespace brisk::platform::portable_backend
