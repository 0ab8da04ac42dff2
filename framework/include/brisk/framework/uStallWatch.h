// TStallWatch: what one thread is running now, published for other threads to
// look at, and the switch that puts the thread under the stall watchdog.
//
// State: the number of units of work that the owning thread has begun and
// ended (a unit is a call, a worker's run, whatever the owner marks), the
// origin of the unit that runs now and, if the owner noted it, its start; and,
// while the watch is on, a limit and a callback.
//
// The owner marks each unit with BeginUnit and EndUnit. Both cost a few plain
// stores, whether the watch is on or off: they lock nothing, wait for nothing
// and wake nobody (the one exception: ending a unit that the watchdog has
// reported wakes the watchdog, so that it reports the end at once).
//
// The watchdog: one thread serves every watch of the process. It starts with
// the first Watch and parks, without a time limit and without using the CPU,
// whenever nothing is watched. While something is watched it looks at the
// watched threads at an interval of a quarter of the smallest limit (1 ms to
// 1 s), and at the moment a unit that it has seen would pass its limit.
//
// Reports go to the callback given to Watch:
//   skRunning   a unit has run longer than the limit: once per unit, while it
//               still runs, with its origin, how long it has run, how many
//               calls wait behind it and the oldest of them (the answers of
//               the settings' Backlog and OldestPending), and the threads
//               blocked on the watched thread (Waiters);
//   skFinished  a unit reported as skRunning has ended: once, with its total;
//   skWaiting   a thread has waited for this one (a TWaitScope on this watch)
//               longer than the limit: once per wait, naming the waiting
//               thread and where it waits;
//   skWaitOver  such a wait has ended: once, with its total;
//   skUnserved  calls handed to the main thread have waited while the main
//               thread took none of them for longer than the limit: once per
//               such stretch, to every watch that is on (one main thread
//               serves them all), with how long. The usual cause is an event
//               loop that nobody asked to serve them (TThread::
//               SetWakeMainThread), which leaves the handing threads blocked.
//               Time in which the main thread runs a hand-over (serving, if
//               slowly) does not count.
// A unit or a wait that ends within the limit is never reported. Times run
// from the start that BeginUnit was given; without one, from when the unit or
// wait was first seen (by the watchdog, or by Running), which is at most one
// interval after it began: the time reported is then a lower bound, short of
// the true time by at most one interval. A unit already running when the
// watch goes on counts from the watchdog's first look. The end of a unit is
// noted by its owner; only a unit that ends in the very instant the watchdog
// reports it is taken to end when the watchdog sees it ended.
//
// A wait of the main thread serves the main thread's hand-overs meanwhile
// (TThread::WaitServingMainThread), and running them is the main thread's
// own work, not waiting: the wait's clock stops while the main thread runs a
// hand-over that it took during the wait (TThread::MainThreadServedTime), so
// that a short call is not blamed for a long hand-over served while it ran.
// A wait made inside a hand-over stops only for hand-overs nested deeper.
//
// Callbacks run on the watchdog thread, one at a time: a slow callback delays
// the reports of every watch, and an Unwatch of its watch made meanwhile on
// another thread waits for it. On the main thread that wait serves the main
// thread's hand-overs, as TThread::WaitServingMainThread does: a callback may
// hand a call to the main thread (TThread::Synchronize, Invoke) and wait for
// it, even while the main thread releases the watched thread. A callback may
// call Watch and Unwatch, of any watch, its own included. A failure raised by
// a callback is dropped: the watchdog goes on serving the other watches.
//
// Thread safety: BeginUnit and EndUnit belong to the owning thread. Running,
// Watching, Watch and Unwatch may be called from any thread.
//
// Destruction: Unwatch, then the watch goes; it may go as soon as any Unwatch
// has returned, even while another thread's Unwatch of it is still on its way
// out. The owner ends its last unit first. A TWaitScope reads the watch only
// as it begins: it names the watch by a number that is never reused, so it
// may end after the watch has gone (a wait on a watch that is gone is not
// reported). A wait that a thread makes after its thread_local storage has
// gone (from a destructor at the thread's or the program's end) is not
// reported either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisk/framework/uDiagnostics.h"

namespace brisk {

enum class TStallKind : std::uint8_t { skRunning, skFinished, skWaiting, skWaitOver, skUnserved };

// A call that waits behind a running one.
struct TPendingCall {
  // Where it was handed over, and by whom.
  TCallOrigin Origin;
  // How long ago it was handed over; empty when the thread did not note
  // when (a call-queue thread notes it while a failure callback is set).
  std::optional<std::chrono::nanoseconds> Age;
};

// A thread that waits, in a call it handed over, for the watched thread, or
// for a thread that does (and so on).
struct TStallWaiter {
  // Where it waits (the line of its Synchronize, Invoke or SynchronizeFor),
  // and the thread.
  TCallOrigin Origin;
  // 1: it waits for the watched thread; 2: for a thread that waits for it;
  // and so on.
  std::size_t Depth = 1;
  // The kernel id of the thread it waits for.
  std::int32_t WaitsFor = 0;
};

struct TStallReport {
  TStallKind Kind = TStallKind::skRunning;
  // The watched thread, as the settings name it.
  std::string Thread;
  // skRunning, skFinished: where the unit was handed over, and by whom.
  // skWaiting, skWaitOver: where the waiting thread waits, and that thread.
  // skUnserved: empty.
  TCallOrigin Origin;
  // The unit's number on the watched thread (for a wait: the wait's number on
  // the waiting thread; for skUnserved: the stretch's number in the process);
  // pairs a skFinished with its skRunning.
  std::uint64_t Unit = 0;
  // How long it has run or waited (skUnserved: how long the main thread has
  // left its calls waiting); in total for skFinished and skWaitOver.
  std::chrono::nanoseconds Elapsed{0};
  // True when timed from a start that the owner noted; otherwise Elapsed is
  // a lower bound (see the header comment).
  bool ElapsedExact = false;
  // skRunning: calls waiting behind the unit, as Backlog answered; 0 without.
  std::size_t Backlog = 0;
  // skRunning: the oldest of them, as OldestPending answered; empty without,
  // or when none waits.
  std::optional<TPendingCall> Oldest;
  // skRunning: the threads blocked on the watched thread as the unit was
  // reported: those that wait for it (depth 1), then those that wait for
  // these, each listed after the one it waits for. Only waits on threads
  // whose watch is on, and whose thread id the watch knows, are followed.
  std::vector<TStallWaiter> Waiters;

  // One line for a log, in English.
  std::string ToString() const;
};

// Called on the watchdog thread with each report.
using TOnStall = std::function<void(const TStallReport& AReport)>;

struct TStallSettings {
  // How reports name the watched thread.
  std::string Name;
  // Longer than this is a stall; more than zero.
  std::chrono::milliseconds Limit{0};
  // Receives the reports; required.
  TOnStall OnStall;
  // How many calls wait behind the running one; optional. Called on the
  // watchdog thread, so it must be safe from any thread.
  std::function<std::size_t()> Backlog;
  // The oldest call waiting behind the running one, if any; optional, and
  // called as Backlog is.
  std::function<std::optional<TPendingCall>()> OldestPending;
  // The watched thread's kernel id, so that its own waits for another
  // watched thread extend the chain of waiters; 0 when not known.
  std::int32_t ThreadID = 0;
};

// The watchdog's state, for those who wonder whether it is there at all.
struct TWatchdogStatus {
  std::int32_t ThreadID = 0;  // its kernel id; 0 until the first Watch started it
  std::size_t Watched = 0;    // watches that are on
  std::uint64_t Wakeups = 0;  // how many times it has woken since it started
  // Its interval now; zero while it parks.
  std::chrono::milliseconds Interval{0};
};

namespace detail {
class TWatchdog;
struct TWaitSlot;
}  // namespace detail

class TStallWatch {
 public:
  TStallWatch();
  ~TStallWatch();
  TStallWatch(const TStallWatch&) = delete;
  TStallWatch& operator=(const TStallWatch&) = delete;

  // ---- The owning thread ----

  // A unit of work begins: handed over at `AOrigin`, begun at `AStartedAt`
  // when the owner noted it (the default, the clock's epoch, means it did
  // not). Units do not nest.
  void BeginUnit(const TOriginStamp& AOrigin,
                 std::chrono::steady_clock::time_point AStartedAt = {}) noexcept {
    const std::uint64_t unit = FUnit.load(std::memory_order_relaxed) + 1;
    // Release: a reader that sees one of these fields of a later unit also
    // sees the even number that EndUnit stored before it, and drops its read.
    FWhere.Store(AOrigin.Where, std::memory_order_release);
    FFromThreadID.store(AOrigin.ThreadID, std::memory_order_release);
    FStartedAt.store(AStartedAt.time_since_epoch().count(), std::memory_order_release);
    FUnit.store(unit, std::memory_order_release);
  }

  // The running unit has ended.
  void EndUnit() noexcept {
    const std::uint64_t unit = FUnit.load(std::memory_order_relaxed);
    FUnit.store(unit + 1, std::memory_order_release);
    if (FReportedUnit.load(std::memory_order_acquire) == unit) [[unlikely]]
      EndReportedUnit(unit);
  }

  // ---- Any thread ----

  // The unit that runs now; empty when none does.
  std::optional<TRunningCall> Running() const;
  // Whether a unit runs now: one load, for counts that leave the running
  // unit out.
  bool InUnit() const noexcept { return (FUnit.load(std::memory_order_acquire) & 1U) != 0; }

  // Switches the watch on, or changes its settings while it is on. Raises
  // Exception when the limit is not positive or OnStall is empty. Does
  // nothing while an Unwatch of this watch is under way on another thread
  // (waiting for a callback that calls Watch, say): the Unwatch wins.
  void Watch(TStallSettings ASettings);
  // Switches the watch off. Once it returns, no callback of this watch runs
  // or will run, also when it found the watch off already (another thread
  // switching it off at the same time): it waits for a callback under way
  // either way. Called from inside a callback, only that callback still
  // finishes. On the main thread it serves the main thread's hand-overs
  // while it waits for a callback; a queued call that fails meanwhile is
  // raised once the wait is over. Must not be called while holding something
  // that a callback of this watch waits for.
  void Unwatch();
  bool Watching() const noexcept { return FWatching.load(std::memory_order_relaxed); }

  static TWatchdogStatus Watchdog();

  // Marks the calling thread as waiting for the thread that `ATarget`
  // watches, from construction to destruction; where the watch is off, it
  // does nothing (one load). Scopes nest: an inner wait is reported as the
  // thread's wait while it lasts; the outer one then counts as a new wait.
  class TWaitScope {
   public:
    explicit TWaitScope(const TStallWatch& ATarget,
                        TSourceLocation AWhere = TSourceLocation::current()) noexcept;
    ~TWaitScope();
    TWaitScope(const TWaitScope&) = delete;
    TWaitScope& operator=(const TWaitScope&) = delete;

   private:
    detail::TWaitSlot* FSlot = nullptr;  // null: the watch was off
    std::uint64_t FOuterTarget = 0;
    TSourceLocation FOuterWhere;
  };

 private:
  friend class detail::TWatchdog;

  // A unit was seen running `AUnit` (the raw odd number): when it began,
  // noted or first seen by now.
  std::chrono::steady_clock::time_point StartOf(std::uint64_t AUnit,
                                                std::chrono::steady_clock::time_point ANow,
                                                bool& AExact) const;
  void EndReportedUnit(std::uint64_t AUnit) noexcept;

  static constexpr std::size_t kCacheLine = 64;

  // Written by the owning thread; odd while a unit runs. The fields below it
  // belong to the unit whose number a reader saw before and after reading them.
  // On a cache line of their own: the owner writes them for every call, and
  // the threads that hand calls over read FWatching.
  alignas(kCacheLine) std::atomic<std::uint64_t> FUnit{0};
  detail::TAtomicLocation FWhere;
  std::atomic<std::int32_t> FFromThreadID{0};
  std::atomic<std::int64_t> FStartedAt{0};  // steady clock ticks; 0: not noted
  // Written by the watchdog: the last unit it reported as running too long.
  alignas(kCacheLine) std::atomic<std::uint64_t> FReportedUnit{0};
  // Written by the owner when it ends a reported unit: which, and when.
  std::atomic<std::uint64_t> FEndedUnit{0};
  std::atomic<std::int64_t> FEndedAt{0};

  const std::uint64_t FID;  // names this watch to waiting threads; never reused
  std::atomic<bool> FWatching{false};
  // Set by the first Watch: before it, Unwatch has nothing to wait for.
  std::atomic<bool> FEverWatched{false};
  // When a unit without a noted start was first seen, shared by every look.
  mutable std::mutex FSeenLock;
  mutable std::uint64_t FSeenUnit = 0;                    // guarded by FSeenLock
  mutable std::chrono::steady_clock::time_point FSeenAt;  // guarded by FSeenLock
};

}  // namespace brisk
