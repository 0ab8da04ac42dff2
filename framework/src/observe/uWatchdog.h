// The stall watchdog: one thread of the process that looks at every watched
// TStallWatch and every published wait, and reports what has run or waited
// too long. Private to the framework; TStallWatch is its public face, and its
// header states what the watchdog promises.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "brisk/framework/uStallWatch.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/Mutex.h"
#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/ThreadAnnotations.h"

namespace brisk::detail {

using TSteadyClock = std::chrono::steady_clock;

// The wait that one thread publishes while it is in a TWaitScope. The thread
// writes the first four fields, with the same protocol as TStallWatch's unit:
// odd numbers while it waits, the other fields belong to the wait whose number
// a reader saw before and after reading them. Owned jointly by its thread and
// the watchdog, so that either may go first.
//
// The main thread's waits serve the main thread's hand-overs, which are its
// own work: their clocks stop while it serves, at the depth of nesting where
// the wait began (TThread::MainThreadServedTime).
struct TWaitSlot {
  TWaitSlot(std::int32_t AThreadID, bool AMainThread)
      : ThreadID(AThreadID), MainThread(AMainThread) {}

  // The waiting thread only.
  void Begin(std::uint64_t ATarget, TSourceLocation AWhere) noexcept;
  void End() noexcept;

  // The time the waiting thread has spent serving at the depth of a wait
  // begun at `ADepth`; zero for any thread but the main thread.
  std::chrono::nanoseconds Served(std::uint32_t ADepth) const noexcept {
    return MainThread ? TThread::MainThreadServedTime(ADepth) : std::chrono::nanoseconds(0);
  }

  std::atomic<std::uint64_t> Wait{0};
  std::atomic<std::uint64_t> Target{0};  // the watch waited for, by its id
  TAtomicLocation Where;
  std::atomic<std::uint32_t> Depth{0};  // the main thread's serving depth as the wait began
  // As for TStallWatch: the wait last reported, and the end of a reported
  // wait, with the time served by then.
  std::atomic<std::uint64_t> ReportedWait{0};
  std::atomic<std::uint64_t> EndedWait{0};
  std::atomic<std::int64_t> EndedAt{0};
  std::atomic<std::int64_t> EndedServed{0};
  // Set as the thread ends; the watchdog lets go of the slot once it has
  // reported the end of any wait it reported.
  std::atomic<bool> Retired{false};
  const std::int32_t ThreadID;
  const bool MainThread;

  // The watchdog only.
  std::uint64_t SeenWait = 0;
  TSteadyClock::time_point SeenAt;
  std::chrono::nanoseconds SeenServed{0};  // Served() when the wait was first seen
  std::uint64_t Awaiting = 0;              // a reported wait whose end is still to be reported
  std::uint64_t AwaitTarget = 0;
  TSteadyClock::time_point AwaitSince;
  std::chrono::nanoseconds AwaitServed{0};
  std::uint32_t AwaitDepth = 0;
  TSourceLocation AwaitWhere;  // where the reported wait waited
};

class TWatchdog {
 public:
  // The process's watchdog, made on first use and never destroyed: watched
  // threads may outlive main. Its thread starts with the first Add.
  static TWatchdog& Instance();

  // Puts `AWatch` under watch with `ASettings` and marks it watching, or
  // changes its settings; does nothing while an Unwatch of AWatch is under
  // way. Raises what starting the watchdog's thread raised.
  void Add(TStallWatch& AWatch, TStallSettings ASettings) BRISK_EXCLUDES(FMutex);
  // Takes `AWatch` off; then, unless called on the watchdog thread, waits
  // until no callback of it is being delivered, serving the main thread's
  // hand-overs meanwhile when called on the main thread. Gives the failure of
  // a queued hand-over served so. Allocates nothing, so that a destructor may
  // call it.
  std::exception_ptr Remove(TStallWatch& AWatch) noexcept BRISK_EXCLUDES(FMutex);
  // A wait slot for the calling thread, registered with the watchdog.
  std::shared_ptr<TWaitSlot> NewWaitSlot(std::int32_t AThreadID, bool AMainThread)
      BRISK_EXCLUDES(FMutex);
  // Makes the watchdog look now.
  void Nudge() noexcept { FChanged.SetEvent(); }
  TWatchdogStatus Status() BRISK_EXCLUDES(FMutex);

  // The body of the watchdog thread; never returns.
  void Run() BRISK_EXCLUDES(FMutex);

 private:
  struct TEntry {
    TStallWatch* Watch = nullptr;
    std::uint64_t ID = 0;
    TStallSettings Settings;
    // The watchdog's own notes, kept under FMutex.
    std::uint64_t Reported = 0;  // the last unit reported as running too long
    std::uint64_t Awaiting = 0;  // a reported unit whose end is still to be reported
    TSteadyClock::time_point AwaitSince;
    bool AwaitExact = false;
    TOriginStamp AwaitOrigin;  // the reported unit's origin, for its skFinished
    // The last stretch of the main thread's unserved calls reported to it.
    std::uint64_t UnservedReported = 0;
  };

  // A stretch in which calls wait for the main thread and it takes none, as
  // the watchdog has seen it; numbered from 1.
  struct TUnserved {
    bool Stuck = false;
    std::uint64_t Left = 0;  // TMainQueueCounts::Left all through the stretch
    std::uint64_t Stretch = 0;
    TSteadyClock::time_point Since;      // when first seen
    std::chrono::nanoseconds Served{0};  // MainThreadServedTime(0) then
  };

  // A report gathered under FMutex and delivered after it is released.
  struct TWaiterStamp {
    TOriginStamp Origin;
    std::size_t Depth = 1;
    std::int32_t WaitsFor = 0;
  };
  struct TDelivery {
    std::uint64_t WatchID = 0;
    TStallReport Report;
    TOriginStamp Origin;
    // A running report: asks the settings' Backlog and OldestPending.
    bool AskBacklog = false;
    std::vector<TWaiterStamp> Waiters;
  };

  TWatchdog() = default;

  // All need FMutex held. Each gathers reports into `AOut` and brings
  // `ANextLook` forward to the moment it next needs a look.
  TEntry* FindLocked(std::uint64_t AWatchID) BRISK_REQUIRES(FMutex);
  bool RemovalUnderWayLocked(std::uint64_t AWatchID) const BRISK_REQUIRES(FMutex);
  void LookAtWatchLocked(TEntry& AEntry, std::vector<TDelivery>& AOut,
                         TSteadyClock::time_point& ANextLook) BRISK_REQUIRES(FMutex);
  // The threads blocked on AEntry's thread now, nearest first.
  std::vector<TWaiterStamp> WaitersLocked(const TEntry& AEntry) const BRISK_REQUIRES(FMutex);
  void LookAtWaitLocked(TWaitSlot& ASlot, std::vector<TDelivery>& AOut,
                        TSteadyClock::time_point& ANextLook) BRISK_REQUIRES(FMutex);
  void LookAtMainQueueLocked(TSteadyClock::time_point ANow, std::vector<TDelivery>& AOut,
                             TSteadyClock::time_point& ANextLook) BRISK_REQUIRES(FMutex);
  std::chrono::milliseconds IntervalLocked() const BRISK_REQUIRES(FMutex);

  // A Remove under way; lives on its stack. Once it is listed, the remover
  // touches nothing of the watch: another remover's caller may let the watch
  // go as soon as its own Remove has returned.
  struct TRemoval {
    std::uint64_t WatchID = 0;
    bool Waits = false;  // for the delivery under way; guarded by FMutex
    TEvent Delivered;
    TRemoval* Next = nullptr;
  };

  // Takes FMutex for each report.
  void Deliver(std::vector<TDelivery>& AReports) BRISK_EXCLUDES(FMutex);
  // A delivery has returned: releases the Remove calls waiting for it.
  void EndDelivery() noexcept BRISK_EXCLUDES(FMutex);

  TMutex FMutex;
  std::vector<std::unique_ptr<TEntry>> FEntries BRISK_GUARDED_BY(FMutex);
  std::vector<std::shared_ptr<TWaitSlot>> FWaits BRISK_GUARDED_BY(FMutex);
  TThreadPtr<TThread> FThread BRISK_GUARDED_BY(FMutex);  // set once
  std::chrono::milliseconds FInterval BRISK_GUARDED_BY(FMutex){0};
  TUnserved FUnserved BRISK_GUARDED_BY(FMutex);
  // The watch whose callback (or Backlog) runs now, 0 while none does, and
  // the Remove calls under way (Watch adds nothing to a watch among them).
  // A Remove waits for a callback of its own watch, not for the watchdog: a
  // callback of another watch may wait for the remover.
  std::uint64_t FDeliveringTo BRISK_GUARDED_BY(FMutex) = 0;
  TRemoval* FRemovals BRISK_GUARDED_BY(FMutex) = nullptr;
  // Set by every change that may need an earlier look; reset by the
  // watchdog before it looks.
  TEvent FChanged;
  std::atomic<std::uint64_t> FWakeups{0};  // written by the watchdog thread only
};

}  // namespace brisk::detail
