// Synchronisation objects of the platform layer: a manual-reset event and the
// re-entrant lock that an object carries.
//
// Both stay in user space when they can: a wait on a set event, a set that
// nobody waits for, a test with time-out 0 and an uncontended lock or unlock
// make no system call. A waiter may spin for a few microseconds before it
// blocks in the kernel, which catches most hand-overs between two running
// threads (a kernel wake-up costs tens of microseconds on a virtual machine).
// How long it spins it learns from its own recent waits; it does not spin
// when the cores it may run on are one, nor while the machine has more
// runnable threads than those cores, since the thread it waits for would then
// need the core it spins on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisk/rtl/Guid.h"
#include "brisk/rtl/ThreadAnnotations.h"

namespace brisk {

enum class TWaitResult : std::uint8_t {
  wrSignaled,
  wrTimeout,
  wrAbandoned,
  wrError,
  wrIOCompletion
};

// A time-out that never ends.
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

// A manual-reset event: a flag that threads wait on.
//
// State: signalled or not; not signalled at creation. `SetEvent` makes it
// signalled and releases every waiter, present and future, until `ResetEvent`.
// A waiter present at a set is released by it even when a reset follows before
// the waiter has had the processor to look: its wait returns wrSignaled. A wait
// that begins after the reset waits for the next set. The event keeps no count
// of sets for its state: two sets and one reset leave it not signalled.
//
// Limit: a waiter recognises a set by a count of sets kept in 30 bits. A wait
// that is kept off the processor, after the set that released it, for exactly
// a multiple of 2^30 further set-and-reset pairs (one thread doing nothing
// else needs over ten seconds for 2^30) would take itself for not released
// and wait on.
//
// Ordering: what a thread wrote before `SetEvent` is visible to a thread whose
// `WaitFor` returned wrSignaled because of that set. A set and a reset made by
// different threads are not ordered by the event itself.
//
// Thread safety: every operation may be called from any thread at any time.
// Lifetime: the event may be destroyed as soon as no thread waits on it any
// more, even while the thread that set it is still returning from `SetEvent`:
// the setter touches no field of the event after its set is visible (it may
// still pass the event's address to the kernel, which is harmless).
//
// The name is kept for identification only; nothing opens an event by name.
class TEvent {
 public:
  explicit TEvent(std::string AName = {}) : FName(std::move(AName)) {}
  // Named after a GUID; the text is made only when somebody asks for the name,
  // so that an event made per call costs no allocation.
  explicit TEvent(const TGuid& AGuid) : FGuid(AGuid), FNamedByGuid(true) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  // Blocks until the event is signalled or `ATimeout` milliseconds have passed
  // (`INFINITE`: no limit; 0: tests and returns at once). Leaves the state as
  // it is. Gives wrSignaled or wrTimeout.
  TWaitResult WaitFor(std::uint32_t ATimeout = INFINITE) {
    // The wait begins here: a set after this load releases it. Sequentially
    // consistent, as ResetEvent is: a thread that publishes something and
    // then tests the event, against one that resets the event and then reads
    // what was published, must not both miss the other (a store, then a load,
    // on each side). Free on x86; it orders the load on weaker processors.
    const std::uint32_t begun = FState.load(std::memory_order_seq_cst);
    if ((begun & kSignalled) != 0) return TWaitResult::wrSignaled;
    if (ATimeout == 0) return TWaitResult::wrTimeout;
    return WaitSlow(begun, DeadlineAfter(ATimeout));
  }

  // As WaitFor, until the steady clock reaches `ADeadline` (max(): no
  // limit), to the precision the system's timed wait gives. The first call
  // on a thread asks the system to end that thread's timed waits on time,
  // without the slack it may otherwise add (Linux: 50 us).
  TWaitResult WaitUntil(std::chrono::steady_clock::time_point ADeadline) {
    const std::uint32_t begun = FState.load(std::memory_order_seq_cst);
    if ((begun & kSignalled) != 0) return TWaitResult::wrSignaled;
    if (ADeadline <= std::chrono::steady_clock::now()) return TWaitResult::wrTimeout;
    PreciseTimedWaitsOnce();
    return WaitSlow(begun, ADeadline);
  }

  void SetEvent() {
    std::uint32_t state = FState.load(std::memory_order_relaxed);
    // One change of the word makes the set visible, counts it and takes the
    // waiter mark, so a waiter's registration is ordered against it: either
    // the waiter sees the set, or the setter sees the mark and wakes it.
    do {
      if ((state & kSignalled) != 0) return;
    } while (!FState.compare_exchange_weak(state, ((state | kSignalled) & ~kWaiters) + kOneSet,
                                           std::memory_order_release, std::memory_order_relaxed));
    if ((state & kWaiters) != 0) WakeWaiters();
  }

  void ResetEvent() {
    // Sequentially consistent, for the pairing described in WaitFor.
    if ((FState.load(std::memory_order_seq_cst) & kSignalled) != 0)
      FState.fetch_and(~kSignalled, std::memory_order_seq_cst);
  }

  std::string Name() const { return FNamedByGuid ? GuidToString(FGuid) : FName; }

 private:
  static constexpr std::uint32_t kSignalled = 1;
  static constexpr std::uint32_t kWaiters = 2;
  static constexpr int kSetCountShift = 2;
  static constexpr std::uint32_t kOneSet = 1u << kSetCountShift;

  bool IsSet() const { return (FState.load(std::memory_order_acquire) & kSignalled) != 0; }
  static bool Released(std::uint32_t ABegun, std::uint32_t AState);
  using TDeadline = std::chrono::steady_clock::time_point;
  TWaitResult WaitSlow(std::uint32_t ABegun, TDeadline ADeadline);
  TWaitResult WaitBlocking(std::uint32_t ABegun, TDeadline ADeadline);
  static TDeadline DeadlineAfter(std::uint32_t ATimeout) noexcept;
  static void PreciseTimedWaitsOnce() noexcept;
  void WakeWaiters();

  // Bit 0: signalled.
  // Bit 1: a thread may be blocked in the kernel, so the next set must wake.
  //   Set by a waiter before it blocks; taken by the set that wakes it (a
  //   waiter that timed out leaves it behind: one wake for nobody).
  // Bits 2-31: how many sets there have been (modulo 2^30). A reset returns
  //   the word to "not signalled" but not to its old value, so a waiter that
  //   compares the count with the one it began with still sees the set that
  //   came and went, and the kernel does not put it back to sleep on a word
  //   that only looks unchanged.
  std::atomic<std::uint32_t> FState{0};
  std::string FName;
  TGuid FGuid;
  bool FNamedByGuid = false;
};

namespace detail {
struct TObjectLockTestAccess;
}  // namespace detail

// The lock that an object carries (a monitor lock).
//
// Re-entrant: the holder may `Enter` again without waiting and releases the
// lock with one `Exit` for each `Enter`. Another thread's `Enter` waits without
// a time limit, spinning briefly before it blocks (as the event's waiters do). `Exit` by a thread
// that does not hold the lock raises ELockError and releases nothing. The holder may be inside at
// most kMaxEntries times at once; one `Enter` more raises ELockError and changes nothing (the count
// never wraps to leave a held lock free).
//
// Thread safety: any thread may call `Enter`; only the holder may call `Exit`.
// The thread-safety analysis (ThreadAnnotations.h) sees it as a lock that is
// not re-entrant: it reports a second `Enter` by the holder, which is legal
// here, so code that re-enters on purpose turns the analysis off around it.
class BRISK_CAPABILITY("lock") TObjectLock {
 public:
  static constexpr std::uint32_t kMaxEntries = 0xFFFFFFFFu;

  TObjectLock() = default;
  TObjectLock(const TObjectLock&) = delete;
  TObjectLock& operator=(const TObjectLock&) = delete;

  void Enter() BRISK_ACQUIRE();
  void Exit() BRISK_RELEASE();
  bool HeldByCurrentThread() const;

 private:
  friend struct detail::TObjectLockTestAccess;  // starts a test near kMaxEntries

  void AcquireContended();

  // 0: free; 1: held, nobody blocked; 2: held, somebody may be blocked.
  std::atomic<std::uint32_t> FState{0};
  // The holder's token (0: nobody). Only the holder stores its own token, so a
  // thread reading its own token here knows it holds the lock.
  std::atomic<std::uintptr_t> FOwner{0};
  // How many times the holder has entered; touched by the holder only.
  std::uint32_t FRecursion = 0;
};

// Enters on construction and exits on destruction.
class BRISK_SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TObjectLock& ALock) BRISK_ACQUIRE(ALock) : FLock(ALock) { FLock.Enter(); }
  ~TLockGuard() BRISK_RELEASE() { FLock.Exit(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TObjectLock& FLock;
};

// Spins on `ADone` for up to a few microseconds; true as soon as it holds, at
// once false when the calling thread may run on one core only or the machine
// has more runnable threads than it has cores. For a short
// wait that ends in a yield rather than in the kernel; the event and the lock
// spin for as long as their waiters' history says.
template <class Predicate>
bool SpinBriefly(Predicate ADone);

namespace detail {
void CpuRelax();
// Asks at the iteration 0 whether a spin can pay (usable cores, the machine's
// load) and looks at the clock every 16th.
bool SpinBudgetLeft(std::uint64_t AStartNanos, unsigned AIteration);
std::uint64_t NowNanos();
}  // namespace detail

template <class Predicate>
bool SpinBriefly(Predicate ADone) {
  const std::uint64_t start = detail::NowNanos();
  for (unsigned i = 0;; ++i) {
    if (ADone()) return true;
    if (!detail::SpinBudgetLeft(start, i)) return false;
    detail::CpuRelax();
  }
}

}  // namespace brisk
