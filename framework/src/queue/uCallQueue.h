// TCallQueue: the pending calls of one call-queue thread, their records and
// the records' storage, run-or-withdraw, and the closed state.
//
// It knows no thread, no wait and no diagnostics. Producers append from any
// thread; one consumer at a time (a call-queue thread's worker, or its owner
// once the worker has ended) takes what is pending in one lock hold, runs or
// drops each call and releases its record. Whoever calls it brings the rest:
// how the consumer is woken (a callable that Append runs under the lock),
// what a caller waits on (the record's TCallCompletion), and what is counted
// or watched around each step.
//
// Order: calls are taken in the order of their appends, which the list's
// lock orders.
//
// Run-or-withdraw: a call appended as withdrawable runs only if the consumer
// claims it (`Claim`) before its caller takes it back (`Withdraw`); one
// compare-and-swap each way decides, so exactly one of the two happens.
//
// Wake-ups: an append wakes the consumer only when it had drained (found
// nothing more and said so, `TakePendingOrDrain`); while it drains it is
// bound to look at the list again, so further appends leave it alone.
//
// Storage: a steady stream allocates nothing; once a burst has drained and
// the queue has then stayed idle, or its backlog within the reserve, for
// kKeepBurstMs, what the burst grew beyond the reserve is given back.
//
// Closed: after `Close`, every append is refused (Rec null). What was
// pending stays for the consumer to release (`TakeNextToRelease`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/rtl/Generics.h"
#include "brisk/rtl/ThreadAnnotations.h"
#include "queue/uRecordPool.h"

namespace brisk::detail {

// A pending call as a stall report names it: where and by whom it was handed
// over, and when (TCallStamp::HandedAt; 0 when not timed).
struct TPendingStamp {
  TSourceLocation Where;
  std::int32_t FromThreadID = 0;
  std::uint32_t HandedAt = 0;
};

class TCallQueue {
 public:
  // How long a drained queue keeps a burst's storage while its backlog stays
  // within the reserve, idle or not. Long enough for bursts that follow each
  // other (a frame's worth of work, a batch job's next step) to reuse it,
  // short enough that a thread soon holds no more than its reserve.
  static constexpr std::uint32_t kKeepBurstMs = 250;

  TCallQueue() = default;
  TCallQueue(const TCallQueue&) = delete;
  TCallQueue& operator=(const TCallQueue&) = delete;
  // Pending records are released by the list (TSyncRecList::FreeItem).
  ~TCallQueue() = default;

  // ---- Producers: any thread ----

  struct TAppended {
    // The record now in the queue; null when the queue is closed, and the
    // call then stays in the caller's record.
    PSyncRec Rec = nullptr;
  };
  // Appends the call in ARec, moved into a record stamped AStamp. Runs
  // AWakeConsumer, under the lock, when the consumer had drained. When no
  // storage can be had, raises what the allocation raised, and the call is
  // back in ARec, to be released by the caller outside the lock: a closure's
  // destructor is user code.
  template <class FWake>
  TAppended Append(TSyncRec& ARec, const TCallStamp& AStamp, FWake&& AWakeConsumer,
                   TCallPriority APriority = TCallPriority::cpNormal) {
    const TListLockGuard guard(FList);
    if (FClosed) return {};
    PSyncRec rec = nullptr;
    try {
      rec = FPool.NewLocked(std::move(ARec), AStamp);
      if (APriority == TCallPriority::cpNormal) [[likely]] {
        FList.Add(rec);
      } else {
        AddAside(rec, APriority);
      }
    } catch (...) {
      if (rec != nullptr) {
        ARec = std::move(*rec);
        FPool.DisposeLocked(rec);
      }
      throw;
    }
    const auto backlog = static_cast<std::uint64_t>(FList.Count()) + FHigh.Count() + FIdle.Count();
    if (backlog > FLargestBacklog.load(std::memory_order_relaxed))
      FLargestBacklog.store(backlog, std::memory_order_release);
    // Written under the lock alone, so a load and a store do.
    FAppends.store(FAppends.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // The wake stays inside the lock hold: a consumer that looks at the list
    // later finds the record; one that looked earlier and found it empty has
    // drained already, and is woken.
    if (!FDraining) {
      FDraining = true;
      AWakeConsumer();
    }
    return {rec};
  }

  // Takes a withdrawable call back unless the consumer claimed it first;
  // true when taken back (it never runs; its closure is released now, or by
  // the consumer as it meets it). AWaiter is what the record's caller waits
  // on: once it is completed, the record's storage may hold another call
  // already, so nothing is touched.
  bool Withdraw(PSyncRec ARec, const TCallCompletion& AWaiter);

  // Whether Close has been called.
  bool Closed() const;
  // The oldest call in the list that its caller has not taken back; empty
  // when there is none. Calls the consumer has taken already are not in the
  // list. Any thread; takes the lock.
  std::optional<TPendingStamp> OldestListed() const;

  // ---- The consumer ----

  enum class TTake : std::uint8_t { tkTook, tkEmpty, tkClosed };
  // Moves every pending call into the batch, in one lock hold, and hands
  // back the storage of the calls released since. tkClosed: nothing was
  // pending and the queue is closed; it has drained.
  TTake TakePending();
  // The last look before the consumer parks: takes what came meanwhile, or
  // else drains (the next append wakes the consumer) and gives back a
  // burst's storage once calm. False: drained.
  bool TakePendingOrDrain();
  // Appends counted so far (modulo 2^64); for a consumer that watches for
  // an append without the lock before it parks.
  std::uint64_t Appends() const noexcept { return FAppends.load(std::memory_order_acquire); }
  // The appends counted at the last take.
  std::uint64_t AppendsAtTake() const noexcept { return FAppendsAtTake; }

  // The next call of the batch, taken out of it: the oldest high one, else
  // the oldest normal one, else the oldest idle one unless calls of another
  // priority have come since the take (then null: take them first). Null
  // when nothing is left to run now.
  PSyncRec NextInBatch() {
    if (FHighBatch.Count() != 0) [[unlikely]]
      return PopFront(FHighBatch);
    if (FBatch.Count() != 0) [[likely]]
      return PopFront(FBatch);
    if (FIdleBatch.Count() != 0 && !OthersCameSinceTake()) return PopFront(FIdleBatch);
    return nullptr;
  }
  // Whether the consumer must take calls before it can run one.
  bool NeedsTake() const noexcept {
    return FHighBatch.Count() == 0 && FBatch.Count() == 0 &&
           (FIdleBatch.Count() == 0 || OthersCameSinceTake());
  }
  bool BatchEmpty() const {
    return FBatch.Count() == 0 && FHighBatch.Count() == 0 && FIdleBatch.Count() == 0;
  }
  std::size_t BatchSize() const {
    return static_cast<std::size_t>(FBatch.Count()) + static_cast<std::size_t>(FHighBatch.Count()) +
           static_cast<std::size_t>(FIdleBatch.Count());
  }
  // The call of the batch that runs next, left in it; null when none is.
  PSyncRec PeekBatch() const {
    if (FHighBatch.Count() != 0) return FHighBatch[0];
    if (FBatch.Count() != 0) return FBatch[0];
    return FIdleBatch.Count() != 0 ? FIdleBatch[0] : nullptr;
  }

  // Decides a call taken from the batch: true when it is the consumer's to
  // run (or drop), false when its caller withdrew it first.
  static bool Claim(PSyncRec ARec) {
    return !TRecordPool::StampOf(ARec).Withdrawable || TRecordPool::Claim(ARec);
  }
  static TCallStamp StampOf(PSyncRec ARec) { return TRecordPool::StampOf(ARec); }
  // After the call ran or was dropped: releases its closure, then completes
  // its caller (if claimed) with AEnd. A withdrawn call has no caller left.
  void Release(PSyncRec ARec, bool AClaimed, TCallEnd AEnd) {
    // The closure and what it captured go before the caller is released: a
    // closure may capture the caller's locals, which end once it returns.
    TCallCompletion* const signal = AClaimed ? ARec->FSignal : nullptr;
    FPool.Retire(ARec);
    if (signal != nullptr) signal->Complete(AEnd);
  }

  // Refuses every later append.
  void Close();
  // Once closed: the next call that will never run, from the batch or the
  // list, oldest first; null when none is left. The caller claims and
  // releases it.
  PSyncRec TakeNextToRelease();

  // Whether a drained queue holds a burst's storage, and for how long it may
  // wait idle before `GiveBackIdleBurst`.
  bool HoldsBurst() const noexcept { return FHoldsBurst; }
  void GiveBackIdleBurst();

  // The queue's own counts: the calls taken back, and the most calls pending
  // at once. Any thread; each read sees every change made before the lock
  // hold that the reader's thread last saw.
  std::uint64_t Withdrawn() const noexcept { return FWithdrawn.load(std::memory_order_acquire); }
  std::uint64_t LargestBacklog() const noexcept {
    return FLargestBacklog.load(std::memory_order_acquire);
  }

  // The bytes kept for records and lists, in use or not.
  std::size_t RetainedBytesForTesting();

 private:
  static PSyncRec PopFront(TList<PSyncRec>& AList) {
    const PSyncRec rec = AList[0];
    AList.Delete(0);
    return rec;
  }
  void AddAside(PSyncRec ARec, TCallPriority APriority) BRISK_REQUIRES(FList);
  bool OthersCameSinceTake() const noexcept {
    return FAppends.load(std::memory_order_relaxed) - FAppendsAtTake !=
           FIdleAppends.load(std::memory_order_relaxed) - FIdleAppendsAtTake;
  }
  bool TakePendingLocked() BRISK_REQUIRES(FList);
  bool HoldsBurstLocked() const BRISK_REQUIRES(FList);
  void GiveBackBurstLocked() BRISK_REQUIRES(FList);
  void GiveBackBurstIfCalmLocked() BRISK_REQUIRES(FList);

  // The appends: producers write these under the lock.
  TSyncRecList FList;
  // The list's record storage, named once.
  TRecordPool& FPool = FList.Pool();
  bool FClosed BRISK_GUARDED_BY(FList) = false;
  // Set by the append that wakes the consumer, cleared when it drains.
  bool FDraining BRISK_GUARDED_BY(FList) = false;
  // Changed only under the lock; read without it by a consumer that waits
  // briefly for an append. (Not marked guarded: the analysis would then ask
  // for the lock on that read too.)
  std::atomic<std::uint64_t> FAppends{0};
  // The high and idle calls, oldest first; normal ones are in FList.
  TList<PSyncRec> FHigh BRISK_GUARDED_BY(FList);
  TList<PSyncRec> FIdle BRISK_GUARDED_BY(FList);
  // Idle appends, counted as FAppends is.
  std::atomic<std::uint64_t> FIdleAppends{0};
  // Written under the lock.
  std::atomic<std::uint64_t> FLargestBacklog{0};
  std::atomic<std::uint64_t> FWithdrawn{0};

  // The consumer's own, on cache lines apart from the producers' fields.
  //
  // The calls taken in one lock hold, oldest first. Its capacity changes
  // only under the lock (exchange and give-back).
  alignas(64) TList<PSyncRec> FBatch;
  TList<PSyncRec> FHighBatch;
  TList<PSyncRec> FIdleBatch;
  std::uint64_t FAppendsAtTake = 0;
  std::uint64_t FIdleAppendsAtTake = 0;
  // Drained holding storage beyond the reserve, given back once idle, or
  // calm, for kKeepBurstMs; FCalmSince is when the calm began (NowNanos,
  // 0: not yet).
  bool FHoldsBurst = false;
  std::uint64_t FCalmSince = 0;
};

}  // namespace brisk::detail
