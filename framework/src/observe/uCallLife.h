// The fixed points of a call's life on a call-queue thread, where the
// diagnostics attach: appended, refused, started, finished, dropped,
// withdrawn, and a caller's wait begun and ended.
//
// The call-queue thread and the caller's wait call these points and nothing
// else of the diagnostics. Behind them:
//   - TCallLife, one per call-queue thread: its counters, and the units of
//     its stall watch (RunningCall and the watchdog read those);
//   - the wait graph and the stall watch's wait scopes, behind the wait
//     points (TCallWait);
//   - at most one process-wide observer (`AttachCallObserver`), for a
//     recorder that sees every call of every thread. Detached, each point
//     costs one relaxed load and a branch that predicts.
//
// Private to the framework.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/framework/uDiagnostics.h"
#include "brisk/framework/uStallWatch.h"
#include "queue/uCallQueue.h"

namespace brisk::detail {

// What a process-wide observer is told. Every point runs on the thread
// named beside it and must not block or call back into the thread it
// observes. `AQueue` names the call-queue thread (its object's address); a
// record's address names its call from its append until its run or its
// withdrawal, and is reused afterwards.
class ICallObserver {
 public:
  // What a note is about (`Noted`).
  enum class TNote : std::uint8_t {
    nStall,           // a stall report: something ran or waited too long
    nStallOver,       // the end of a reported stall
    nDeadlockRefused  // a wait that would have closed a cycle was refused
  };

  // The producer, as it begins a hand-over, before the append; `Appended`
  // follows unless the append is refused. ARec is the call as the caller
  // built it, still the caller's: what a recorder wants of it is read here,
  // since by `Appended` the call may have run and its record be reused. Lets
  // a recorder time the hand-over itself.
  virtual void Handing(const void* /*AQueue*/, const TSyncRec& /*ARec*/) noexcept {}
  // The producer, after the append; the record may already be running, or
  // gone: only its address is to be used.
  virtual void Appended(const void* AQueue, const TSyncRec& ARec) noexcept = 0;
  // The worker, as the call starts and as it has finished (its closure not
  // yet released). AOrigin is the hand-over's line and thread; AInPlace: run
  // in place on the worker, never appended.
  virtual void Started(const void* AQueue, const TSyncRec& ARec, const TOriginStamp& AOrigin,
                       bool AInPlace) noexcept = 0;
  virtual void Finished(const void* AQueue, const TSyncRec& ARec, bool AFailed) noexcept = 0;
  // The worker, as it drops a call that will never run; the caller, once it
  // has taken its call back (named by its record's address alone: the
  // record may be gone).
  virtual void Dropped(const void* AQueue, const TSyncRec& ARec) noexcept = 0;
  virtual void Withdrawn(const void* AQueue, const void* ACall) noexcept = 0;
  // A pending call was cancelled by its stop token and will not run: on the
  // worker as it meets a queued call whose stop came first (after Started
  // and Finished for that call), or on the stopping thread as it takes a
  // waited-for call back (then in place of Withdrawn).
  virtual void Cancelled(const void* /*AQueue*/, const void* /*ACall*/) noexcept {}
  // The caller, as its wait for a call on AQueue begins (before the append)
  // and as it has ended, however it ended. AWait names the wait: the record
  // of the call waited for points to it (TSyncRec::FSignal). ADebugInfo is
  // the call's debug text, valid for the duration of the point only.
  virtual void WaitBegun(const void* AQueue, const void* AWait, TSourceLocation AWhere,
                         std::string_view ADebugInfo) noexcept = 0;
  virtual void WaitEnded(const void* AQueue, const void* AWait) noexcept = 0;
  // Something worth marking on the calling thread's time line, outside any
  // one call: a stall report (on the watchdog thread) or a refused wait (on
  // the refused thread). AText is valid for the duration of the point only.
  virtual void Noted(TNote /*AKind*/, std::string_view /*AText*/) noexcept {}

 protected:
  ~ICallObserver() = default;
};

// Attaches AObserver to every call-queue thread of the process, or detaches
// with null; gives the one it replaces. The observer must outlive every
// point that may still be under way on another thread as it is detached.
ICallObserver* AttachCallObserver(ICallObserver* AObserver) noexcept;

namespace observe_detail {
extern std::atomic<ICallObserver*> gObserver;
}

// The attached observer, or null: one relaxed load. The observer was
// published with release, and its points read only what it set up before.
inline ICallObserver* CallObserver() noexcept {
  return observe_detail::gObserver.load(std::memory_order_acquire);
}

// The points of one call-queue thread.
class TCallLife {
 public:
  // The first one made also starts the trace that the environment asks for
  // (BRISK_TRACE, see uTrace.h).
  explicit TCallLife(TStallWatch& AWatch) noexcept;
  TCallLife(const TCallLife&) = delete;
  TCallLife& operator=(const TCallLife&) = delete;

  // ---- Producers: any thread ----

  // The hand-over of ARec begins, before the append.
  void Handing(const TSyncRec& ARec) noexcept {
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Handing(this, ARec);
  }
  void Appended(const TSyncRec& ARec) noexcept {
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Appended(this, ARec);
  }
  // The hand-over was refused: the queue had closed or could not take it.
  void Refused() noexcept { FRefused.fetch_add(1, std::memory_order_release); }
  // The caller took its call back; ACall names the call that was (its
  // record may be gone already).
  void Withdrawn(const void* ACall) noexcept {
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Withdrawn(this, ACall);
  }
  // A waited-for call was taken back by its stop token (in place of
  // Withdrawn); ACall names it as for Withdrawn.
  void Cancelled(const void* ACall) noexcept {
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Cancelled(this, ACall);
  }

  // ---- The worker ----

  // A call made on the worker itself, to run in place.
  void HandedInPlace() noexcept { FInPlace.Bump(); }

  // The call begins, handed over at AOrigin; AStart is its start when the
  // thread is timed. A call run in place inside a running one belongs to
  // that call's unit (the watch goes on timing the outer call, RunningCall
  // goes on naming it): then it is nested, and Finished must be told.
  bool Started(const TSyncRec& ARec, const TOriginStamp& AOrigin,
               std::chrono::steady_clock::time_point AStart, bool AInPlace) noexcept {
    const bool nested = AInPlace && FWatch.InUnit();
    if (nested) {
      FNestedRuns.store(FNestedRuns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      FWatch.BeginUnit(AOrigin, AStart);
    }
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Started(this, ARec, AOrigin, AInPlace);
    return nested;
  }
  // The call has ended (AFailed: it raised). Counted before its unit ends: a
  // reader that finds it no longer running then finds it among those that
  // ran.
  void Finished(const TSyncRec& ARec, bool AFailed, bool ANested) noexcept {
    FRan.Bump();
    if (AFailed) FFailed.Bump();
    if (ANested) {
      FNestedRuns.store(FNestedRuns.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      FWatch.EndUnit();
    }
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Finished(this, ARec, AFailed);
  }
  // The call's stop was asked for before it started: it did not run. Ends
  // what Started began, and counts it among the withdrawn.
  void StoppedBeforeStart(const TSyncRec& ARec, bool ANested) noexcept {
    FStopped.Bump();
    if (ANested) {
      FNestedRuns.store(FNestedRuns.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      FWatch.EndUnit();
    }
    // The observer saw it start: it ends, and is marked cancelled.
    if (ICallObserver* const observer = CallObserver()) [[unlikely]] {
      observer->Finished(this, ARec, /*AFailed=*/false);
      observer->Cancelled(this, &ARec);
    }
  }
  // A pending call that will never run: the thread has ended.
  void Dropped(const TSyncRec& ARec) noexcept {
    FDropped.Bump();
    if (ICallObserver* const observer = CallObserver()) [[unlikely]]
      observer->Dropped(this, ARec);
  }

  // The worker, as it takes a call from its batch: ANext is the call that
  // waits next in the batch (null: none). While the watch is on, it is
  // published for the stall report's oldest pending call, which no other
  // thread could find (the batch is the worker's alone); off, this costs a
  // load and a branch.
  void NextInBatch(PSyncRec ANext) noexcept {
    if (!FWatch.Watching() && !FAheadShown) [[likely]]
      return;
    ShowAhead(FWatch.Watching() ? ANext : nullptr);
  }

  // ---- Any thread ----

  // The call published by NextInBatch, if any; it may have started since.
  std::optional<TPendingStamp> AheadInBatch() const noexcept;

  // The counts, with the queue's own (its appends, the calls taken back and
  // its largest backlog). Lock-free.
  TThreadCounters Snapshot(const TCallQueue& AQueue) const noexcept;

 private:
  TStallWatch& FWatch;
  // The call next in the batch, as NextInBatch published it: the worker
  // writes with a sequence number, odd while it writes; readers take what
  // they read between two equal even numbers. On the line of FWatch, which
  // it otherwise leaves unused: the state of a call-queue thread has a
  // fixed size.
  void ShowAhead(PSyncRec ANext) noexcept;
  bool FAheadShown = false;  // the worker's: something is published
  std::atomic<std::uint64_t> FAheadSeq{0};
  std::atomic<bool> FAheadAny{false};
  TAtomicLocation FAheadWhere;
  std::atomic<std::int32_t> FAheadFrom{0};
  std::atomic<std::uint32_t> FAheadHandedAt{0};
  // Written by any thread.
  alignas(64) std::atomic<std::uint64_t> FRefused{0};
  // The worker's.
  alignas(64) TSoleWriterCount FInPlace;
  TSoleWriterCount FRan;
  TSoleWriterCount FFailed;
  TSoleWriterCount FDropped;
  TSoleWriterCount FStopped;
  // Calls run in place from inside a running call.
  std::atomic<std::uint32_t> FNestedRuns{0};
};

}  // namespace brisk::detail
