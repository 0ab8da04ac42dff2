// The portable way to block on a 32-bit word until another thread changes it:
// a parking lot keyed by the word's address, on std::mutex and
// std::condition_variable alone. Private to the platform layer; Wait.h puts
// it behind the same three operations as the Linux futex, and ../Platform.h
// takes those where the build asks for it (BRISK_PORTABLE_WAIT) or the
// system has no futex.
//
// What it promises, as the futex does:
//  - `ParkWhile` looks at the word and queues the thread under one lock of the
//    lot, so a thread that changes the word and then calls `UnparkOne` or
//    `UnparkAll` on its address always finds the parked thread or keeps it
//    from parking: no wake-up is lost between the look and the sleep.
//  - `UnparkOne` and `UnparkAll` use the address as a key only; they never read
//    or write the word. A waker may therefore pass the address of an object
//    that has just been destroyed (the event's lifetime promise relies on it):
//    at worst a thread parked on a new object at that address wakes early.
//  - Returns may be early or spurious; callers look at the word again.
//
// Threads: every operation from any thread. Parked threads are released
// oldest first by `UnparkOne`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace brisk::detail {

// Blocks while `AWord` holds `AExpected`, until an unpark on its address or
// for at most `ATimeout` (negative: no limit).
void ParkWhile(const std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
               std::chrono::nanoseconds ATimeout);

// Releases the oldest thread parked on `AAddress`, if any.
void UnparkOne(const void* AAddress);

// Releases every thread parked on `AAddress`.
void UnparkAll(const void* AAddress);

// Readings for tests; they may be out of date as soon as they return.
//
// The threads parked right now, and on which address. A thread is listed from
// the moment it has queued itself: from then on it sleeps until an unpark (or
// its time-out), whatever the word does.
struct TParkedThreadReading {
  const void* Address;
  std::thread::id Thread;
  std::int32_t SystemThreadID;  // as Platform.h's CurrentThreadID gives it
  bool TimeLimited;             // parked with a time-out
};
std::vector<TParkedThreadReading> ParkedThreads();
// Whether threads parked on the two addresses share one queue and its lock.
bool ShareABucket(const void* AFirst, const void* ASecond);

}  // namespace brisk::detail
