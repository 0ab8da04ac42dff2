#include "brisk/rtl/SyncObjs.h"

#include <chrono>
#include <string>
#include <thread>

#include "SpinPolicy.h"
#include "brisk/rtl/SysUtils.h"
#include "platform/Platform.h"

// x86 as GCC and Clang name it, or as MSVC does.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define BRISK_X86 1
#include <immintrin.h>
#endif

namespace brisk {

namespace detail {

namespace {

// Long enough to catch a hand-over from a thread that is running on another
// core, short enough not to steal much from a thread that is not.
constexpr std::uint64_t kSpinNanos = 4000;

}  // namespace

void CpuRelax() {
#if defined(BRISK_X86)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  std::this_thread::yield();
#endif
}

std::uint64_t NowNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool SpinBudgetLeft(std::uint64_t AStartNanos, unsigned AIteration) {
  // On one core, or on a machine with more runnable threads than cores, a
  // spin only delays the thread that would end it.
  if (AIteration == 0) return SpinCanPay();
  // Reading the clock costs more than a pause; look at it every 16 rounds.
  if ((AIteration & 15) != 15) return true;
  return NowNanos() - AStartNanos < kSpinNanos;
}

}  // namespace detail

// ---------------------------------------------------------------- TEvent ---

bool TEvent::Released(std::uint32_t ABegun, std::uint32_t AState) {
  // Released by a set that came after the wait began, even if a reset has
  // followed it: the count of sets has moved on.
  return (AState & kSignalled) != 0 || (AState >> kSetCountShift) != (ABegun >> kSetCountShift);
}

TEvent::TDeadline TEvent::DeadlineAfter(std::uint32_t ATimeout) noexcept {
  if (ATimeout == INFINITE) return TDeadline::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
}

void TEvent::PreciseTimedWaitsOnce() noexcept {
  thread_local bool precise = false;
  if (precise) return;
  precise = true;
  platform::PreciseTimedWaits();
}

TWaitResult TEvent::WaitSlow(std::uint32_t ABegun, TDeadline ADeadline) {
  const std::uint64_t spin = detail::BeginSpin(detail::TWaitKind::Event);
  const std::uint64_t start = spin != 0 ? detail::NowNanos() : 0;
  std::uint64_t caughtAfter = 0;
  if (spin != 0 &&
      detail::SpinFor(
          spin, start, [&] { return Released(ABegun, FState.load(std::memory_order_acquire)); },
          caughtAfter)) {
    detail::EndSpinCaught(detail::TWaitKind::Event, spin, caughtAfter);
    return TWaitResult::wrSignaled;
  }
  detail::BeforeBlocking();
  const TWaitResult result = WaitBlocking(ABegun, ADeadline);
  if (spin != 0) {
    detail::EndSpinBlocked(detail::TWaitKind::Event, spin, detail::NowNanos() - start);
  }
  return result;
}

TWaitResult TEvent::WaitBlocking(std::uint32_t ABegun, TDeadline ADeadline) {
  using Clock = std::chrono::steady_clock;
  const bool limited = ADeadline != TDeadline::max();
  const Clock::time_point deadline = ADeadline;

  for (;;) {
    std::uint32_t state = FState.load(std::memory_order_acquire);
    if (Released(ABegun, state)) return TWaitResult::wrSignaled;
    std::chrono::nanoseconds remaining{-1};
    if (limited) {
      remaining = deadline - Clock::now();
      if (remaining <= std::chrono::nanoseconds::zero()) return TWaitResult::wrTimeout;
    }
    // Mark that somebody may block before blocking; the compare-exchange
    // fails, and we look again, if a set slipped in after the load above.
    if ((state & kWaiters) == 0) {
      if (!FState.compare_exchange_weak(state, state | kWaiters, std::memory_order_relaxed)) {
        continue;
      }
      state |= kWaiters;
    }
    // Returns at once if the word is no longer `state`: any set since the
    // load changed it, and a reset cannot change it back.
    platform::FutexWait(FState, state, remaining);
  }
}

void TEvent::WakeWaiters() { platform::FutexWakeAll(FState); }

// ----------------------------------------------------------- TObjectLock ---

namespace {

// A token per thread that is never 0: the address of a thread-local object.
std::uintptr_t CurrentThreadToken() {
  thread_local const char token = 0;
  return reinterpret_cast<std::uintptr_t>(&token);
}

}  // namespace

void TObjectLock::Enter() {
  const std::uintptr_t self = CurrentThreadToken();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    // One more would wrap the count, and the next exit would free a lock that
    // is still held.
    if (FRecursion == kMaxEntries) {
      throw ELockError("object lock entered more than " + std::to_string(kMaxEntries) +
                       " times by its holder");
    }
    ++FRecursion;
    return;
  }
  std::uint32_t expected = 0;
  if (!FState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    AcquireContended();
  }
  FOwner.store(self, std::memory_order_relaxed);
  FRecursion = 1;
}

void TObjectLock::AcquireContended() {
  const std::uint64_t spin = detail::BeginSpin(detail::TWaitKind::Lock);
  const std::uint64_t start = spin != 0 ? detail::NowNanos() : 0;
  std::uint64_t caughtAfter = 0;
  // Even without a spin, one look: a lock freed meanwhile is taken without
  // the mark that would cost its next exit a wake for nobody.
  if (detail::SpinFor(
          spin, start,
          [this] {
            std::uint32_t expected = 0;
            return FState.load(std::memory_order_relaxed) == 0 &&
                   FState.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed);
          },
          caughtAfter)) {
    detail::EndSpinCaught(detail::TWaitKind::Lock, spin, caughtAfter);
    return;
  }
  // State 2 tells the holder that somebody may sleep, so its exit must wake.
  if (FState.exchange(2, std::memory_order_acquire) == 0) {
    // Freed just after the spin gave up (now marked: the next exit makes one
    // wake for nobody); a little more spin would have caught it.
    detail::EndSpinCaught(detail::TWaitKind::Lock, spin, detail::NowNanos() - start);
    return;
  }
  detail::BeforeBlocking();
  do {
    platform::FutexWait(FState, 2, std::chrono::nanoseconds{-1});
  } while (FState.exchange(2, std::memory_order_acquire) != 0);
  if (spin != 0) {
    detail::EndSpinBlocked(detail::TWaitKind::Lock, spin, detail::NowNanos() - start);
  }
}

void TObjectLock::Exit() {
  if (!HeldByCurrentThread()) {
    throw ELockError("object lock released by a thread that does not hold it");
  }
  if (--FRecursion != 0) return;
  FOwner.store(0, std::memory_order_relaxed);
  if (FState.exchange(0, std::memory_order_release) == 2) platform::FutexWakeOne(FState);
}

bool TObjectLock::HeldByCurrentThread() const {
  return FOwner.load(std::memory_order_relaxed) == CurrentThreadToken();
}

}  // namespace brisk
