#include "Wait.h"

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

namespace {

// One listed wait (see WaitingThreads). A thread takes a free slot for the
// length of one wait and gives it back; slots sit a cache line apart, so
// that threads waiting at once do not share one.
struct alignas(64) TWaitSlot {
  std::atomic<std::uint32_t> Owner{0};  // the waiting thread's id; 0: free
  std::atomic<const void*> Address{nullptr};
  std::atomic<bool> TimeLimited{false};
};

constinit TWaitSlot gWaitSlots[kWaitSlots];

// Takes a slot for the calling thread's wait on `AWord`; null when every
// slot is taken. The search starts at a place of the thread's own, so that
// it usually ends at its first try.
TWaitSlot* ListWait(const void* AWord, bool ATimeLimited) noexcept {
  const std::uint32_t self = GetCurrentThreadId();
  // Thread ids are multiples of 4.
  const std::size_t start = (std::size_t{self} >> 2) % kWaitSlots;
  for (std::size_t i = 0; i < kWaitSlots; ++i) {
    TWaitSlot& slot = gWaitSlots[(start + i) % kWaitSlots];
    std::uint32_t free = 0;
    if (slot.Owner.load(std::memory_order_relaxed) == 0 &&
        slot.Owner.compare_exchange_strong(free, self, std::memory_order_acquire)) {
      slot.TimeLimited.store(ATimeLimited, std::memory_order_relaxed);
      // Last: a reader that sees the address sees the rest of this wait.
      slot.Address.store(AWord, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

void UnlistWait(TWaitSlot* ASlot) noexcept {
  if (ASlot == nullptr) return;
  // The address first: whoever takes the slot next starts from no address.
  ASlot->Address.store(nullptr, std::memory_order_relaxed);
  ASlot->Owner.store(0, std::memory_order_release);
}

}  // namespace

void FutexWait(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
               std::chrono::nanoseconds ATimeout) {
  TWaitSlot* const listed = ListWait(&AWord, ATimeout.count() >= 0);
  // Returns at once when the word no longer holds AExpected; a time-out and
  // a spurious return look the same to the caller, who reads the word again.
  WaitOnAddress(reinterpret_cast<volatile std::uint32_t*>(&AWord), &AExpected, sizeof AExpected,
                WaitMilliseconds(ATimeout));
  UnlistWait(listed);
}

std::vector<TWaitingThreadReading> WaitingThreads() {
  std::vector<TWaitingThreadReading> readings;
  for (const TWaitSlot& slot : gWaitSlots) {
    const std::uint32_t owner = slot.Owner.load(std::memory_order_acquire);
    if (owner == 0) continue;
    const void* const address = slot.Address.load(std::memory_order_acquire);
    // A slot just taken, its address not yet written, is no wait yet.
    if (address == nullptr) continue;
    const bool limited = slot.TimeLimited.load(std::memory_order_relaxed);
    // Given back and taken by another thread meanwhile: not this owner's.
    if (slot.Owner.load(std::memory_order_acquire) != owner) continue;
    readings.push_back({owner, address, limited});
  }
  return readings;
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
