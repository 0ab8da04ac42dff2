// TTimerQueue: the calls of one call-queue thread that are to run later, at
// a moment or at a fixed rate, ordered by when they come due.
//
// Like the call queue it knows no thread and no diagnostic: any thread
// schedules, one consumer at a time takes what has come due and runs it. A
// timer's run-or-cancel is decided by one word (TTimerState::FPhase), so that
// `Cancel` says true exactly when the call will never run (again).
//
// Storage: the timer's state is made once, when it is scheduled, and shared
// with its handle; its place in the queue is a node of a std::set that a
// periodic call takes out and puts back as it re-arms, so re-arming
// allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/rtl/Mutex.h"
#include "brisk/rtl/ThreadAnnotations.h"

namespace brisk::detail {

using TSteadyTime = std::chrono::steady_clock::time_point;

// One later call: its closure, its period (zero: once) and where its run
// stands.
class TTimerState {
 public:
  TTimerState(TThreadProcedure ACall, std::chrono::nanoseconds APeriod, TDebugText ADebug,
              std::uint32_t AFromThreadID)
      : FPeriod(APeriod),
        FFromThreadID(AFromThreadID),
        FRecord{std::move(ACall), nullptr, std::move(ADebug)} {}

  // Any thread. True when the call will never run again: it was armed (or
  // dropped with its thread). False when it has run (once) or runs now; a
  // periodic call then starts no further run.
  bool Cancel() noexcept;

  // The consumer: claims the armed call for a run; false once cancelled.
  bool BeginRun() noexcept;
  // The consumer, after the run: true when a periodic call is to be armed
  // again (no cancel came meanwhile).
  bool EndRun() noexcept;
  // The consumer, as the thread ends: an armed call will never run.
  void Drop() noexcept;
  // A stop asked for through AStop cancels the call, as Cancel does. Once,
  // before the call is scheduled.
  void CancelOnStop(const std::stop_token& AStop) { FOnStop.emplace(AStop, TCancelOnStop{this}); }

  bool Periodic() const noexcept { return FPeriod.count() > 0; }
  std::chrono::nanoseconds Period() const noexcept { return FPeriod; }
  // The record the consumer runs each time: the closure stays in it.
  TSyncRec& Record() noexcept { return FRecord; }
  // Who scheduled it (kernel thread id).
  std::uint32_t FromThreadID() const noexcept { return FFromThreadID; }
  // When it comes due next; written under the queue's lock, read by the
  // consumer once it took the call.
  TSteadyTime Due() const noexcept { return FDue; }

 private:
  enum TPhase : std::uint32_t { kArmed, kRunning, kDone, kCancelled };
  // Beside kRunning: a cancel came during the run.
  static constexpr std::uint32_t kStopAfterRun = 4;
  static constexpr std::uint32_t kPhaseMask = 3;

  friend class TTimerQueue;
  struct TCancelOnStop {
    TTimerState* Timer;
    void operator()() const noexcept { Timer->Cancel(); }
  };

  std::atomic<std::uint32_t> FPhase{kArmed};
  const std::chrono::nanoseconds FPeriod;
  const std::uint32_t FFromThreadID;
  TSteadyTime FDue;
  TSyncRec FRecord;
  // Last: it goes first, so a stop that arrives as the timer goes finds it
  // whole.
  std::optional<std::stop_callback<TCancelOnStop>> FOnStop;
};

class TTimerQueue {
 public:
  TTimerQueue() = default;
  TTimerQueue(const TTimerQueue&) = delete;
  TTimerQueue& operator=(const TTimerQueue&) = delete;

  enum class TScheduled : std::uint8_t { scLater, scFirst, scClosed };
  // Any thread: the call comes due at ADue. scFirst: it is now the first to
  // come due, so the consumer must look again at how long it may park;
  // scClosed: the queue is closed and the call will never run.
  TScheduled Schedule(std::shared_ptr<TTimerState> ATimer, TSteadyTime ADue);

  // The consumer: moves the calls due by ANow into ADue, in the order they
  // come due (schedule order among equals), cancelled ones among them; each
  // ends with EndRun or Forget.
  void TakeDue(TSteadyTime ANow, std::vector<std::shared_ptr<TTimerState>>& ADue);
  // The consumer, after the run of a call that TakeDue gave and BeginRun
  // claimed, however the run ended: a periodic call that no cancel stopped
  // is armed again for its next tick after ANow, keeping to its rate (ticks
  // missed meanwhile coalesce); any other call is let go. Allocates nothing.
  void EndRun(std::shared_ptr<TTimerState> ATimer, TSteadyTime ANow) noexcept;
  // The consumer, for a call that TakeDue gave but was cancelled before its
  // run: it is let go.
  void Forget(const TTimerState& ATimer) noexcept;
  // When the first call comes due; max() when none is armed. Lock-free.
  TSteadyTime NextDue() const noexcept {
    return TSteadyTime(TSteadyTime::duration(FFirstDue.load(std::memory_order_acquire)));
  }
  // The consumer, as the thread ends: every armed call is dropped, and every
  // later Schedule refused.
  void DropAll();
  std::size_t SizeForTesting();
  std::size_t SpareNodesForTesting();

 private:
  struct TEntry {
    TSteadyTime Due;
    std::uint64_t Order;  // schedule order, for calls due at one moment
    // The set orders by the key alone; the timer rides along.
    mutable std::shared_ptr<TTimerState> Timer;
    bool operator<(const TEntry& AOther) const {
      return Due != AOther.Due ? Due < AOther.Due : Order < AOther.Order;
    }
  };

  void NoteFirstDueLocked() BRISK_REQUIRES(FLock);

  TMutex FLock;
  std::set<TEntry> FEntries BRISK_GUARDED_BY(FLock);
  bool FClosed BRISK_GUARDED_BY(FLock) = false;
  // The first entry's due time in steady-clock ticks, max() when none;
  // written under the lock, read without it by a consumer about to park.
  std::atomic<TSteadyTime::rep> FFirstDue{TSteadyTime::max().time_since_epoch().count()};
  std::uint64_t FScheduled BRISK_GUARDED_BY(FLock) = 0;
  // Nodes of periodic calls between their take and their end (EndRun or
  // Forget), one per call, kept so that re-arming reuses them.
  std::vector<std::set<TEntry>::node_type> FSpareNodes BRISK_GUARDED_BY(FLock);
};

}  // namespace brisk::detail
