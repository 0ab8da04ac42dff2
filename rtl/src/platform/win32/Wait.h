// The Windows backend's blocking on a 32-bit word: WaitOnAddress and
// WakeByAddressSingle/All (Windows 8 and later), the system's own futex. The
// contract is the one stated in ../Platform.h, which alone includes this
// file, where the build is for Windows and does not ask for the parking lot
// (BRISK_PLATFORM_WIN32 without BRISK_PORTABLE_WAIT). The calls are made in
// Wait.cpp, so that <windows.h> stays out of the rest of the library.
//
// std::atomic::wait is no substitute: on MinGW-w64's libstdc++ 12 a
// ping-pong on it hangs now and then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisk::platform::win32_backend {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
               std::chrono::nanoseconds ATimeout);
void FutexWakeOne(std::atomic<std::uint32_t>& AWord);
void FutexWakeAll(std::atomic<std::uint32_t>& AWord);

// The milliseconds that WaitOnAddress takes for `ATimeout`: rounded up, so
// that a wait never ends before its time (a part of a millisecond is one);
// INFINITE (0xFFFFFFFF) for a negative time, and at most 0xFFFFFFFE for a
// limited one.
std::uint32_t WaitMilliseconds(std::chrono::nanoseconds ATimeout) noexcept;

// A reading for tests, as the parking lot gives one (what Linux tells
// through /proc/<pid>/task/<tid>/syscall): the threads inside FutexWait
// right now, each with the word it waits on and whether its wait has a time
// limit. A thread is listed from just before it hands its word to
// WaitOnAddress until just after it comes back; in between it sleeps until
// the word changes and a wake comes (or its time-out), or it does not sleep
// at all because the word has changed already. Out of date as soon as it
// returns. Up to kWaitSlots threads are listed; beyond that the waits are
// made unlisted.
struct TWaitingThreadReading {
  std::uint32_t ThreadID;  // GetCurrentThreadId
  const void* Address;
  bool TimeLimited;
};
inline constexpr std::size_t kWaitSlots = 256;
std::vector<TWaitingThreadReading> WaitingThreads();

}  // namespace brisk::platform::win32_backend
