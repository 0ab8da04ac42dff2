// THandOverSlot: the procedure that a TSimpleThread runs next, stored by any
// thread and taken by the worker, without a lock that could block either.
//
// The slot holds one procedure of each kind and the kind that the next run
// uses. A store replaces the procedure of its own kind and sets the kind; the
// other two stay as they are. A take copies the procedure that the kind names,
// the closure with a counted reference of the run's own.
//
// Each store also records where the hand-over was made (its origin), when
// (steady clock ticks, 0 when not timed) and its number: the count of stores
// so far, which the worker keeps as the number it last took. Writers bump the
// count inside the lock, so it has one writer at a time.
//
// Stores are serialised by a small sequence lock: a writer makes `FSeq` odd
// while it stores. Plain procedures and methods are atomic words, so a reader
// copies them without writing and checks that `FSeq` did not move meanwhile;
// only a copy of the closure, which touches its reference count, takes the
// lock as a writer does.
//
// Private to uSimpleThread.cpp; inline, since every hand-over and every run
// goes through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "brisk/framework/uSimpleThread.h"
#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk::detail {

// A copy of the slot's contents, taken by the worker for one run.
struct THandOver {
  using TProcKind = TSimpleThread::TProcKind;

  TProcKind Kind = TProcKind::pkGeneral;
  TSimpleThread::TGeneralProc General = nullptr;
  TSimpleThread::TObjectProc Object;
  TSimpleThread::TAnonymousProc Anonymous;
  // Of the last store: where and when (ticks; 0: not timed) it was made, and
  // its number (0: nothing was ever stored).
  TOriginStamp Origin;
  std::int64_t HandedAt = 0;
  std::uint64_t Number = 0;

  // Runs the procedure that Kind names; an empty one raises Exception.
  void Run() const {
    switch (Kind) {
      case TProcKind::pkGeneral:
        if (General == nullptr) break;
        General();
        return;
      case TProcKind::pkObject:
        if (!Object.Assigned()) break;
        Object();
        return;
      case TProcKind::pkAnonymous:
        if (!Anonymous) break;
        Anonymous();
        return;
    }
    throw Exception("no procedure was handed over");
  }
};

class THandOverSlot {
 public:
  using TProcKind = TSimpleThread::TProcKind;
  using TGeneralProc = TSimpleThread::TGeneralProc;
  using TObjectProc = TSimpleThread::TObjectProc;
  using TAnonymousProc = TSimpleThread::TAnonymousProc;

  THandOverSlot() = default;
  THandOverSlot(const THandOverSlot&) = delete;
  THandOverSlot& operator=(const THandOverSlot&) = delete;

  // Where and when a hand-over was made (AHandedAt: steady clock ticks, 0
  // when not timed).
  struct TStamp {
    TOriginStamp Origin;
    std::int64_t HandedAt = 0;
  };

  // Any thread.
  void Store(TGeneralProc AProc, const TStamp& AStamp) {
    BeginStore();
    FGeneral.store(AProc, std::memory_order_release);
    FKind.store(TProcKind::pkGeneral, std::memory_order_release);
    StampLocked(AStamp);
    EndStore();
  }

  void Store(TObjectProc AProc, const TStamp& AStamp) {
    BeginStore();
    FObjData.store(AProc.Data(), std::memory_order_release);
    FObjCode.store(AProc.Code(), std::memory_order_release);
    FKind.store(TProcKind::pkObject, std::memory_order_release);
    StampLocked(AStamp);
    EndStore();
  }

  // Gives back the closure that it replaced: the caller releases it after
  // the store, since its destructor is user code and may hand something over
  // itself.
  [[nodiscard]] TAnonymousProc Store(TAnonymousProc AProc, const TStamp& AStamp) {
    BeginStore();
    std::swap(FAnonymous, AProc);
    FKind.store(TProcKind::pkAnonymous, std::memory_order_release);
    StampLocked(AStamp);
    EndStore();
    return AProc;
  }

  // Stores made so far, the number of the last one the worker took, and the
  // most stores that waited for a take at one time. Any thread; read Taken
  // before Stored, so that Taken <= Stored.
  std::uint64_t Stored() const noexcept { return FStored.Get(); }
  std::uint64_t Taken() const noexcept { return FTaken.Get(); }
  std::uint64_t LargestBacklog() const noexcept { return FLargestBacklog.Get(); }

  // Takes the stored closure out, leaving none; the kind stays. For the
  // owner once the worker has ended: the caller releases what it got, outside
  // the store.
  [[nodiscard]] TAnonymousProc TakeClosure() {
    TAnonymousProc taken;
    BeginStore();
    std::swap(FAnonymous, taken);
    EndStore();
    return taken;
  }

  // Whether a store has come since the worker's last take. The worker,
  // after it reset its event: the first load is sequentially consistent, so
  // that a store it misses tests the event after that reset and sets it.
  bool StoredSinceTake() const noexcept {
    (void)FSeq.load(std::memory_order_seq_cst);
    return FStored.Get() != FTaken.Get();
  }

  // The worker, for each run.
  THandOver Take() {
    // A thread that re-arms itself takes the same method again and again:
    // copying it without the lock spares two read-modify-writes and keeps
    // `FSeq`'s cache line shared with the threads that hand work over.
    THandOver handOver;
    if (!TryCopyWithoutLock(handOver)) {
      handOver = THandOver{};
      BeginStore();
      Copy(handOver, /*ALockHeld=*/true);
      EndStore();
    }
    FTaken.Raise(handOver.Number);
    return handOver;
  }

 private:
  void BeginStore() {
    // A store lasts a few instructions, so a writer that finds the lock taken
    // spins briefly; if the holder was preempted inside its store, spinning
    // on would keep it off the core, so the writer then yields until it has
    // finished.
    if (TryBeginStore()) return;
    while (!SpinBriefly([this] { return TryBeginStore(); })) std::this_thread::yield();
  }

  bool TryBeginStore() {
    std::uint32_t seq = FSeq.load(std::memory_order_relaxed);
    return (seq & 1) == 0 && FSeq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed);
  }

  // Sequentially consistent, as the first load of a take is: a store that
  // then tests the worker's event pairs with the worker's reset of the event
  // and its take, and one of the two must see the other (TEvent::WaitFor).
  void EndStore() { FSeq.fetch_add(1, std::memory_order_seq_cst); }

  // Inside a store.
  void StampLocked(const TStamp& AStamp) {
    FWhere.Store(AStamp.Origin.Where, std::memory_order_release);
    FFromThreadID.store(AStamp.Origin.ThreadID, std::memory_order_release);
    FHandedAt.store(AStamp.HandedAt, std::memory_order_release);
    FStored.Bump();
    const std::uint64_t stored = FStored.Get();
    const std::uint64_t taken = FTaken.Get();
    if (stored > taken) FLargestBacklog.Raise(stored - taken);
  }

  // Copies the kind and the procedure that it names into AOut. Without the
  // lock it copies only the plain kinds and gives false for the closure.
  // Writers store with release and this reads with acquire: a read that sees
  // a field written inside a store also sees the odd `FSeq` that began it,
  // so the check that follows discards what it read. (Acquire loads rather
  // than a fence, which ThreadSanitizer does not model.)
  bool Copy(THandOver& AOut, bool ALockHeld) const {
    AOut.Kind = FKind.load(std::memory_order_acquire);
    AOut.Origin.Where = FWhere.Load(std::memory_order_acquire);
    AOut.Origin.ThreadID = FFromThreadID.load(std::memory_order_acquire);
    AOut.HandedAt = FHandedAt.load(std::memory_order_acquire);
    AOut.Number = FStored.Get();
    switch (AOut.Kind) {
      case TProcKind::pkGeneral:
        AOut.General = FGeneral.load(std::memory_order_acquire);
        return true;
      case TProcKind::pkObject:
        AOut.Object = TObjectProc::FromParts(FObjData.load(std::memory_order_acquire),
                                             FObjCode.load(std::memory_order_acquire));
        return true;
      case TProcKind::pkAnonymous:
        if (!ALockHeld) return false;
        AOut.Anonymous = FAnonymous;  // the run's own counted reference
        return true;
    }
    return false;
  }

  // False when a store was under way or the stored kind is the closure.
  bool TryCopyWithoutLock(THandOver& AOut) const {
    const std::uint32_t before = FSeq.load(std::memory_order_seq_cst);
    if (before & 1) return false;
    return Copy(AOut, /*ALockHeld=*/false) && FSeq.load(std::memory_order_relaxed) == before;
  }

  std::atomic<std::uint32_t> FSeq{0};
  // The rest is written only between BeginStore and EndStore.
  std::atomic<TProcKind> FKind{TProcKind::pkGeneral};
  std::atomic<TGeneralProc> FGeneral{nullptr};
  std::atomic<void*> FObjData{nullptr};
  std::atomic<TObjectProc::TCode> FObjCode{nullptr};
  TAnonymousProc FAnonymous;  // read, too, only with the lock held
  TAtomicLocation FWhere;
  std::atomic<std::int32_t> FFromThreadID{0};
  std::atomic<std::int64_t> FHandedAt{0};
  TSoleWriterCount FStored;          // written inside a store
  TSoleWriterCount FLargestBacklog;  // written inside a store
  TSoleWriterCount FTaken;           // the worker's
};

}  // namespace brisk::detail
