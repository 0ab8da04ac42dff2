#include "brisk/framework/uBriskThread.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/SysUtils.h"
#include "queue/uRecordPool.h"
#include "uTestAccess.h"
#include "wait/uWaitGraph.h"

namespace brisk {

// ----------------------------------------------------------- TDebugText ---

struct TDebugText::TBlock {
  std::string Text;
  TSourceLocation Where;
};

TDebugText::TBlock* TDebugText::NewBlock(std::string_view AText, TSourceLocation AWhere) {
  // Aligned for pointers, so the low bit of its address is free for the tag.
  static_assert(alignof(TBlock) >= 2);
  return new TBlock{std::string(AText), AWhere};
}

void TDebugText::FreeBlock(TBlock* ABlock) noexcept { delete ABlock; }

std::string_view TDebugText::TextOf(const TBlock* ABlock) noexcept { return ABlock->Text; }

TSourceLocation TDebugText::WhereOf(const TBlock* ABlock) noexcept { return ABlock->Where; }

TSourceLocation TDebugText::Where() const {
  if (const TBlock* const block = Block()) return WhereOf(block);
#if defined(__cpp_lib_source_location)
  return std::bit_cast<TSourceLocation>(FBits);
#else
  return FWhere;
#endif
}

// A pending call, with its list slot, stays within 64 bytes; on a 64-bit
// system, 56. (With the stand-in for std::source_location, three words in
// each record, it does not.)
#if defined(__cpp_lib_source_location)
static_assert(sizeof(detail::TRecordNode) + sizeof(PSyncRec) <= 64,
              "a pending call takes more than 64 bytes");
static_assert(sizeof(void*) != 8 || sizeof(detail::TRecordNode) == 48,
              "a record node has grown beyond six words");
#endif

// --------------------------------------------------------- TSyncRecList ---

TSyncRecList::TSyncRecList() = default;

TSyncRecList::~TSyncRecList() {
  // Our FreeItem is gone once the base destructor runs: release here.
  ClearAndFreeAllItems();
}

detail::TRecordPool& TSyncRecList::Pool() { return *FPool; }

const detail::TRecordPool& TSyncRecList::Pool() const { return *FPool; }

PSyncRec TSyncRecList::NewRecord(TSyncRec&& AContents) {
  return Pool().NewLocked(std::move(AContents), detail::TCallStamp{});
}

void TSyncRecList::FreeItem(PSyncRec AItem) {
  TSimpleList<PSyncRec>::FreeItem(AItem);
  // The waiting caller owns its event and frees it once released; the list
  // only releases it, after the record (and the closure) are gone, as for a
  // call that ran. A record that never ran returns like one that did.
  // A call that its caller withdrew has no caller left to release.
  detail::TCallWait* const signal = AItem->FSignal;
  const detail::TCallStamp stamp = detail::TRecordPool::StampOf(AItem);
  const bool claimed = !stamp.Withdrawable || detail::TRecordPool::Claim(AItem);
  Pool().DisposeLocked(AItem);
  if (signal == nullptr || !claimed) return;
  signal->Complete(stamp.MainWaiter, detail::TCallEnd::ceDropped);
}

// ------------------------------------------------------------ TCallWait ---

namespace detail {

void TCallWait::Begin(TWaitNode ATarget, const TStallWatch& AWatch, std::string_view ADebugInfo,
                      TSourceLocation AWhere) {
  BeginWait(FEdge, ATarget, ADebugInfo, AWhere);
  ResetEvent();
  // Begun before the append: once the call is in the queue, the thread may
  // end, release us and go, and nothing of it may be touched again.
  FStallScope.emplace(AWatch, AWhere);
}

bool TCallWait::Await(std::uint32_t ATimeout) {
  try {
    return TThread::WaitServingMainThread(*this, ATimeout);
  } catch (...) {
    // A failure of a hand-over served meanwhile: the wait counts as over,
    // and whether we were released is looked at again.
    if (!FServedFailure) FServedFailure = std::current_exception();
    return WaitFor(0) == TWaitResult::wrSignaled;
  }
}

void TCallWait::Finish() {
  End();
  if (FServedFailure) std::rethrow_exception(std::exchange(FServedFailure, nullptr));
}

void TCallWait::End() noexcept {
  FStallScope.reset();
  EndWait(FEdge);
}

void TCallWait::Complete(bool AMainWaiter, TCallEnd AEnd) noexcept {
  FOutcome = AEnd;
  CompleteWait(FEdge);
  // The caller frees us as soon as this set is visible.
  SetEvent();
  if (AMainWaiter) TThread::NotifyMainThreadWaiter();
}

}  // namespace detail

namespace {

std::uint32_t ToTimeout(std::chrono::milliseconds ALimit) {
  if (ALimit.count() <= 0) return 0;
  constexpr std::chrono::milliseconds::rep kLongest = INFINITE - 1;
  return static_cast<std::uint32_t>(std::min(ALimit.count(), kLongest));
}

using TSteadyClock = std::chrono::steady_clock;

// A record's hand-over time: microseconds of the steady clock in 32 bits,
// wrapping; 0 is kept for "not timed".
std::uint32_t HandOverMicros(TSteadyClock::time_point ANow) {
  const auto micros = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(ANow.time_since_epoch()).count());
  return micros == 0 ? 1 : micros;
}

// From a hand-over time to a later instant, across the wrap; empty when the
// hand-over was not timed.
std::optional<std::chrono::nanoseconds> WaitedSince(std::uint32_t AHandedAt,
                                                    TSteadyClock::time_point ANow) {
  if (AHandedAt == 0) return std::nullopt;
  const std::uint32_t elapsed = HandOverMicros(ANow) - AHandedAt;
  return std::chrono::microseconds(elapsed);
}

// The stamp of a call that runs in place, on the thread that hands it over.
detail::TCallStamp InPlaceStamp() {
  return detail::TCallStamp{static_cast<std::uint32_t>(detail::CurrentThreadID())};
}

}  // namespace

// --------------------------------------------------------- TBriskThread ---

// Open while the thread object lives.
struct TBriskThread::TWithdrawGate {
  std::mutex Lock;
  bool Open = true;  // guarded by Lock
};

TBriskThread::TBriskThread(bool AAllowedActiveX)
    : TSimpleThread(AAllowedActiveX, TUnitMarking::umBySubclass),
      FWaitNode(detail::RegisterWaitNode(this)),
      FWithdrawGate(std::make_shared<TWithdrawGate>()) {}

TBriskThread::~TBriskThread() {
  {
    // Every caller was released before we got here; one whose limit passed
    // meanwhile may be taking its call back now. Later ones find it shut.
    const std::lock_guard guard(FWithdrawGate->Lock);
    FWithdrawGate->Open = false;
  }
  // The watch asks for the backlog, which is about to go.
  ClearStallWatch();
  detail::UnregisterWaitNode(FWaitNode);
}

void TBriskThread::Queue(TThreadMethod AMethod, std::string_view ADebugInfo,
                         TSourceLocation AWhere) {
  // Built in the record at once: one move of the closure fewer on the way.
  Append(TSyncRec{TThreadProcedure(AMethod), nullptr, TDebugText(ADebugInfo, AWhere)});
}

void TBriskThread::Queue(TThreadProcedure AProcedure, std::string_view ADebugInfo,
                         TSourceLocation AWhere) {
  Append(TSyncRec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)});
}

void TBriskThread::Synchronize(TThreadMethod AMethod, std::string_view ADebugInfo,
                               TSourceLocation AWhere) {
  Synchronize(TThreadProcedure(AMethod), ADebugInfo, AWhere);
}

void TBriskThread::Synchronize(TThreadProcedure AProcedure, std::string_view ADebugInfo,
                               TSourceLocation AWhere) {
  TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)};
  if (IsCurrentThread()) {
    HandInPlace();
    // Waiting here would wait for ourselves: run the call in place.
    RunCall<TRunFrom::InPlace>(rec, InPlaceStamp());
    return;
  }
  detail::TCallWait signal;
  SynchronizeAndWait(std::move(rec), signal, typeid(*this), ADebugInfo, AWhere);
}

void TBriskThread::HandInPlace() {
  // Once the loop has ended nothing runs here either: the worker is then in
  // AfterLoop or dropping pending calls, whose closures may call back.
  bool closed = false;
  {
    const TListLockGuard guard(FSyncRecList);
    FCounters.Handed.Bump();
    closed = FClosed || LoopEnded();
    if (closed) FCounters.Refused.fetch_add(1, std::memory_order_release);
  }
  if (closed) RaiseHasEnded();
}

void TBriskThread::RaiseHasEnded() const {
  throw EThreadEnded(ClassName() + " has ended; the call was not run");
}

void TBriskThread::SynchronizeAndWait(TSyncRec&& ARec, detail::TCallWait& ASignal,
                                      const std::type_info& AThreadType,
                                      std::string_view ADebugInfo, TSourceLocation AWhere) {
  // A record of our own, which ends before the event it points to.
  TSyncRec rec = std::move(ARec);
  rec.FSignal = &ASignal;
  ASignal.Begin(FWaitNode, StallWatch(), ADebugInfo, AWhere);
  Append(std::move(rec), detail::TCallStamp{.MainWaiter = TThread::IsMainThread()});
  while (!ASignal.Await(INFINITE)) {
  }
  ASignal.Finish();
  RaiseUnlessRan(ASignal.Outcome(), AThreadType);
}

void TBriskThread::RaiseUnlessRan(detail::TCallEnd AEnd, const std::type_info& AThreadType) {
  switch (AEnd) {
    case detail::TCallEnd::ceRan:
      return;
    case detail::TCallEnd::ceDropped:
      throw EThreadEnded(ClassNameOf(AThreadType) + " ended before the call ran");
    case detail::TCallEnd::ceEndedTheThread:
      throw EThreadEnded(
          ClassNameOf(AThreadType) +
          " ended during the call: something other than a std::exception was raised");
  }
}

bool TBriskThread::SynchronizeFor(TThreadMethod AMethod, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo, TSourceLocation AWhere) {
  return SynchronizeFor(TThreadProcedure(AMethod), ALimit, ADebugInfo, AWhere);
}

bool TBriskThread::SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo, TSourceLocation AWhere) {
  if (IsCurrentThread()) {
    TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)};
    HandInPlace();
    RunCall<TRunFrom::InPlace>(rec, InPlaceStamp());
    return true;
  }
  // The record carries only references to the caller's closure and flag, so
  // the closure stays with the caller, who releases it however the wait ends.
  bool ran = false;
  const std::type_info& threadType = typeid(*this);
  detail::TCallWait signal;
  TSyncRec rec{[&ran, &AProcedure] {
                 ran = true;
                 if (AProcedure) AProcedure();
               },
               &signal, TDebugText(ADebugInfo, AWhere)};
  signal.Begin(FWaitNode, StallWatch(), ADebugInfo, AWhere);
  // Taken while the thread surely lives.
  const std::shared_ptr<TWithdrawGate> gate = FWithdrawGate;
  const PSyncRec queued =
      Append(std::move(rec),
             detail::TCallStamp{.MainWaiter = TThread::IsMainThread(), .Withdrawable = true});
  bool done = signal.Await(ToTimeout(ALimit));
  bool withdrawn = false;
  if (!done) {
    const std::lock_guard guard(gate->Lock);
    // Shut, the thread has gone, and released us before it went.
    withdrawn = gate->Open && Withdraw(queued, signal);
  }
  if (!done && !withdrawn) {
    // Claimed as the limit passed: it runs (or is dropped as the thread
    // ends) and may use our frame, so wait for it to finish.
    while (!signal.Await(INFINITE)) {
    }
    done = true;
  }
  AProcedure.Reset();
  signal.Finish();
  // A call that began and ended the thread is no silent "not run".
  if (done && ran) RaiseUnlessRan(signal.Outcome(), threadType);
  return done && ran;
}

bool TBriskThread::Withdraw(PSyncRec ARec, const detail::TCallWait& ASignal) {
  PSyncRec taken = nullptr;
  {
    const TListLockGuard guard(FSyncRecList);
    // Set means released: the record may already hold another call. Unset,
    // the record is still ours (its storage is reused only under this lock,
    // after the set), whether pending in the list, in the worker's batch or
    // running.
    if (const_cast<detail::TCallWait&>(ASignal).WaitFor(0) == TWaitResult::wrSignaled) return false;
    if (!detail::TRecordPool::WithdrawLocked(ARec)) return false;
    FCounters.Withdrawn.Bump();
    // Still in the list: take it out now. In the worker's batch it stays; the
    // worker finds it withdrawn and drops it without a word to us.
    for (std::int32_t i = 0; i < FSyncRecList.Count(); ++i) {
      if (FSyncRecList[i] == ARec) {
        FSyncRecList.Delete(i);
        taken = ARec;
        break;
      }
    }
    if (taken != nullptr) FSyncRecList.Pool().DisposeLocked(taken);
  }
  return true;
}

PSyncRec TBriskThread::Append(TSyncRec&& ARec, const detail::TCallStamp& AWaiting) {
  // Field by field: the caller wrote only the two flags, and a wider read of
  // them with the bytes beside would wait for its stores to reach the cache.
  detail::TCallStamp stamp{
      .FromThreadID = static_cast<std::uint32_t>(detail::CurrentThreadID()),
      .MainWaiter = AWaiting.MainWaiter,
      .Withdrawable = AWaiting.Withdrawable,
  };
  // The clock only for those who asked for times.
  if (Timed()) stamp.HandedAt = HandOverMicros(TSteadyClock::now());
  const TListLockGuard guard(FSyncRecList);
  FCounters.Handed.Bump();
  if (FClosed || EndedOnThisThread()) {
    FCounters.Refused.fetch_add(1, std::memory_order_release);
    RaiseHasEnded();
  }
  PSyncRec rec = nullptr;
  try {
    rec = FSyncRecList.Pool().NewLocked(std::move(ARec), stamp);
    FSyncRecList.Add(rec);
  } catch (...) {
    if (rec != nullptr) {
      // The closure goes back to the caller's record, to be released with it
      // once the lock is let go: its destructor is user code, which may hand
      // a call to this very thread.
      ARec = std::move(*rec);
      FSyncRecList.Pool().DisposeLocked(rec);
    }
    FCounters.Refused.fetch_add(1, std::memory_order_release);
    throw;
  }
  FCounters.LargestBacklog.Raise(static_cast<std::uint64_t>(FSyncRecList.Count()));
  // Tells a worker that waits briefly before it parks that there is work.
  // Written under the lock alone, so a load and a store do.
  FAppends.store(FAppends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The wake stays inside the lock hold: a worker that looks at the list
  // later finds the record; one that looked earlier and found it empty has
  // cleared FDraining, reset its event already, and finds it set again.
  if (!FDraining) {
    FDraining = true;
    ScheduleSyncProc();
  }
  return rec;
}

void TBriskThread::ScheduleSyncProc() {
  TSimpleThread::ExeProcInThread(TObjectProc::Of<&TBriskThread::ProcessSyncRec>(this));
}

namespace {

// The list room a steady stream keeps; a backlog beyond it is a burst.
constexpr std::int32_t kListReserve = 4096;
// How long a drained queue keeps a burst's storage while its backlog stays
// within the reserve, idle or not. Long enough for bursts that follow each
// other (a frame's worth of work, a batch job's next step) to reuse it, short
// enough that a thread soon holds no more than its reserve.
constexpr std::uint32_t kKeepBurstMs = 250;
constexpr std::uint64_t kKeepBurstNanos = std::uint64_t{kKeepBurstMs} * 1000 * 1000;

}  // namespace

PSyncRec TBriskThread::PopNextRecord() {
  if (FBatch.Count() == 0) TakeBatch();
  if (FBatch.Count() == 0) return nullptr;
  const PSyncRec rec = FBatch[0];
  FBatch.Delete(0);
  return rec;
}

void TBriskThread::TakeBatch() {
  if (FGatherNanos != 0) LetCallsGather();
  std::uint32_t seen = 0;
  {
    const TListLockGuard guard(FSyncRecList);
    seen = FAppends.load(std::memory_order_relaxed);
    if (TakePendingLocked()) {
      FTakenAppends = seen;
      return;
    }
    // A closed queue takes no more calls: nothing to wait for.
    if (FClosed) {
      FDraining = false;
      return;
    }
  }
  // Still draining, so producers append without waking us: when a steady
  // stream leaves the list empty for a moment, the next append is caught here
  // instead of costing it the wake and us the park. Whatever the wait saw, the
  // list decides, under the lock: an append after this last look finds
  // FDraining clear and wakes us.
  AwaitAppendBriefly(seen);
  const TListLockGuard guard(FSyncRecList);
  FTakenAppends = FAppends.load(std::memory_order_relaxed);
  if (TakePendingLocked()) return;
  FDraining = false;
  // The stream has stopped: the call that wakes us next runs at once.
  FGatherNanos = 0;
  FHoldsBurst = HoldsBurstLocked();
  if (FHoldsBurst) GiveBackBurstIfCalmLocked();
}

void TBriskThread::GiveBackBurstIfCalmLocked() {
  // Drained, holding a burst's storage. Idle, the timed park gives it back;
  // but a periodic call (a timer, a UI tick) ends every such park before it
  // times out. So it also goes once the backlog has stayed within the
  // reserve for as long, counted from the first drain after the burst.
  const std::uint64_t now = detail::NowNanos();
  if (FCalmSince == 0) {
    FCalmSince = now;
    return;
  }
  if (now - FCalmSince < kKeepBurstNanos) return;
  GiveBackBurstLocked();
  FHoldsBurst = HoldsBurstLocked();
  FCalmSince = 0;
}

bool TBriskThread::TakePendingLocked() {
  // One lock hold takes every pending call and hands back the storage of the
  // calls that ran.
  FSyncRecList.Pool().ReclaimRetiredLocked();
  // Nothing pending: no exchange. Swapping two empty lists would hand the one
  // storage block back and forth, and a producer that appended between two
  // swaps would find the other, unallocated list: a stray allocation on a
  // steady stream.
  if (FSyncRecList.Count() != 0) FSyncRecList.Exchange(FBatch);
  // A backlog beyond the reserve: the burst's storage is in use again.
  if (FBatch.Count() > kListReserve) FCalmSince = 0;
  return FBatch.Count() != 0;
}

void TBriskThread::AwaitAppendBriefly(std::uint32_t ASeen) {
  // The wait adapts to what the last ones found: an append that came while
  // we waited keeps the full wait, one that did not halves it, so a thread
  // whose calls come far apart spends next to nothing before it parks. The
  // platform's own spin limit (none on one core) bounds it as well.
  constexpr std::uint64_t kLongest = 2000;
  constexpr std::uint64_t kShortest = 125;
  const std::uint64_t start = detail::NowNanos();
  for (unsigned i = 0;; ++i) {
    if (FAppends.load(std::memory_order_relaxed) != ASeen) {
      FIdleSpinNanos = kLongest;
      return;
    }
    if (!detail::SpinBudgetLeft(start, i)) break;
    if ((i & 15) == 15 && detail::NowNanos() - start >= FIdleSpinNanos) break;
    detail::CpuRelax();
  }
  FIdleSpinNanos = std::max(FIdleSpinNanos / 2, kShortest);
}

bool TBriskThread::HoldsBurstLocked() const {
  // A steady stream stays within the reserve and pays three compares here.
  return FSyncRecList.Pool().HoldsBeyondReserveLocked() || FSyncRecList.Capacity() > kListReserve ||
         FBatch.Capacity() > kListReserve;
}

std::uint32_t TBriskThread::ParkLimit() { return FHoldsBurst ? kKeepBurstMs : INFINITE; }

void TBriskThread::ParkedLong() {
  FHoldsBurst = false;
  FCalmSince = 0;
  const TListLockGuard guard(FSyncRecList);
  // An append since we parked has set FDraining and our event: the queue is
  // at work again, and its next drain decides anew.
  if (!FDraining) GiveBackBurstLocked();
}

void TBriskThread::GiveBackBurstLocked() {
  // Drained: no record is in use and both lists are empty. Only a backlog
  // that outgrew the reserve is given back; a later one grows again from it.
  FSyncRecList.Pool().TrimLocked();
  if (FSyncRecList.Capacity() > kListReserve) FSyncRecList.Clear();
  if (FBatch.Capacity() > kListReserve) FBatch.Clear();
}

void TBriskThread::ProcessSyncRec() {
  std::int32_t taken = 0;
  if (FBatch.Count() == 0) {
    TakeBatch();
    taken = FBatch.Count();
  }
  if (FBatch.Count() == 0) return;  // drained: park until the next append wakes us
  detail::MarkWorkerThread(FWaitNode);

  // The whole batch runs in this one pass: the loop's hand-over copy, event
  // reset and re-arm are paid once per batch, not once per call. The stop
  // test still falls between any two calls; what is left of the batch then
  // stays for ReleasePending. However the pass ends, a failure included, the
  // queue is re-armed, so that the calls behind are not stranded.
  struct TRearm {
    TBriskThread* Thread;
    ~TRearm() { Thread->ScheduleSyncProc(); }
  } const rearm{this};
  FCallerWaits = false;
  do {
    RunFirstOfBatch();
  } while (FBatch.Count() != 0 && !Terminated());
  if (taken != 0) AdaptGathering(taken);
}

void TBriskThread::AdaptGathering(std::int32_t ATaken) {
  // A worker that keeps pace with its producers takes their calls one or a
  // few at a time, while the records are still hot in the producers' caches:
  // each call then moves its lines between the cores twice, and the list's
  // lock with them. It does better to let a stream of queued calls gather a
  // while, longer each time that the batch was still small, and take them
  // together. A caller that waits for its call adds nothing meanwhile, so a
  // batch with one in it ends the gathering.
  constexpr std::int32_t kSmallBatch = 256;
  constexpr std::uint64_t kFirstGather = 1000;
  constexpr std::uint64_t kLongestGather = 16000;
  if (FCallerWaits) {
    FGatherNanos = 0;
  } else if (ATaken < kSmallBatch) {
    FGatherNanos = std::min(std::max(FGatherNanos * 2, kFirstGather), kLongestGather);
  }
}

void TBriskThread::LetCallsGather() {
  // Until enough calls have come since the last take, or the time is up;
  // looking at the count of appends rarely, so as to leave its cache line
  // with the producers.
  constexpr std::uint32_t kEnough = 1024;
  const std::uint64_t start = detail::NowNanos();
  for (unsigned i = 1;; ++i) {
    detail::CpuRelax();
    if ((i & 15) != 0) continue;
    if (FAppends.load(std::memory_order_relaxed) - FTakenAppends >= kEnough) return;
    if (detail::NowNanos() - start >= FGatherNanos) return;
  }
}

void TBriskThread::RunFirstOfBatch() {
  const PSyncRec rec = FBatch[0];
  FBatch.Delete(0);
  // However the call ends, its caller is released and its record disposed
  // of before anything else runs.
  const detail::TCallStamp stamp = detail::TRecordPool::StampOf(rec);
  const bool claimed = !stamp.Withdrawable || detail::TRecordPool::Claim(rec);
  if (!rec->Queued()) FCallerWaits = true;
  struct TRelease {
    TBriskThread* Thread;
    PSyncRec Rec;
    bool Claimed;
    // What the caller hears if RunCall does not return: what escapes it
    // ends the thread, unless it is a std::exception raised by the report,
    // after the call ran.
    detail::TCallEnd End;
    ~TRelease() { Thread->ReleaseRecord(Rec, Claimed, End); }
  } release{this, rec, claimed, detail::TCallEnd::ceEndedTheThread};
  if (!claimed) return;
  try {
    RunCall<TRunFrom::Queue>(*rec, stamp);
  } catch (const std::exception&) {
    release.End = detail::TCallEnd::ceRan;
    throw;
  }
  release.End = detail::TCallEnd::ceRan;
}

void TBriskThread::ReleaseRecord(PSyncRec ARec, bool AClaimed, detail::TCallEnd AEnd) {
  // The closure and what it captured go before the caller is released: a
  // closure may capture the caller's locals, which end once it returns.
  // A withdrawn call has no caller left: its event may be gone.
  detail::TCallWait* const signal = AClaimed ? ARec->FSignal : nullptr;
  const bool mainWaiter = detail::TRecordPool::StampOf(ARec).MainWaiter;
  FSyncRecList.Pool().Retire(ARec);
  if (signal != nullptr) signal->Complete(mainWaiter, AEnd);
}

template <TBriskThread::TRunFrom AFrom>
void TBriskThread::RunCall(TSyncRec& ARec, const detail::TCallStamp& AStamp) {
  // The clock only for those who asked for times; the unit is marked either
  // way, for RunningCall.
  const bool timed = Timed();
  const TSteadyClock::time_point start = timed ? TSteadyClock::now() : TSteadyClock::time_point{};
  const TOriginStamp origin{ARec.DebugInfo.Where(), static_cast<std::int32_t>(AStamp.FromThreadID)};
  // A call run in place from inside a running one (a Synchronize the running
  // call makes to its own thread) is part of that call's unit: the watch goes
  // on timing the outer call, and RunningCall goes on naming it.
  const bool nested = (AFrom == TRunFrom::InPlace) && StallWatch().InUnit();
  if (nested) {
    FNestedRuns.store(FNestedRuns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    StallWatch().BeginUnit(origin, start);
  }
  const auto endRun = [&] {
    if (nested) {
      FNestedRuns.store(FNestedRuns.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      StallWatch().EndUnit();
    }
  };
  // The call is over, and counted, before anybody hears of its failure.
  const auto failed = [&] {
    // Counted before the run ends: a reader that finds it no longer running
    // then finds it among those that ran.
    FCounters.Ran.Bump();
    FCounters.Failed.Bump();
    endRun();
    TFailureReport report;
    report.DebugInfo = ARec.DebugInfo.View();
    report.Origin = origin.Resolve();
    if (timed) {
      const TSteadyClock::time_point now = TSteadyClock::now();
      report.Waited = WaitedSince(AStamp.HandedAt, start);
      report.Ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    }
    report.Failure = std::current_exception();
    return report;
  };
  try {
    if (ARec.FCall) ARec.FCall();
  } catch (const std::exception& E) {
    TFailureReport failure = failed();
    std::string report = "DebugInfo:";
    report += ARec.DebugInfo.View();
    report += "\r\nErrMsg:";
    report += E.what();
    DoOnDebugMsg(report);
    failure.Kind = TFailureKind::fkCall;
    failure.Message = E.what();
    ReportFailure(failure);
    return;
  } catch (...) {
    if (nested) {
      // Raised into the call that made this one in place, which may catch
      // it; if it does not, the thread's end is reported with that call.
      FCounters.Ran.Bump();
      endRun();
      throw;
    }
    // Ends the thread; reported here, where the call's details are known.
    TFailureReport failure = failed();
    ReportThreadEnd(failure);
    throw;
  }
  FCounters.Ran.Bump();
  endRun();
}

TThreadCounters TBriskThread::Counters() const {
  const bool running = StallWatch().InUnit();
  return FCounters.Snapshot(running ? 1 + FNestedRuns.load(std::memory_order_acquire) : 0);
}

void TBriskThread::AssertWorkerThread(TSourceLocation AWhere) const {
  if (!IsCurrentThread()) RaiseWrongThread(true, AWhere);
}

void TBriskThread::AssertNotWorkerThread(TSourceLocation AWhere) const {
  if (IsCurrentThread()) RaiseWrongThread(false, AWhere);
}

void TBriskThread::RaiseWrongThread(bool AWorkerExpected, TSourceLocation AWhere) const {
  // The kernel id is known from the moment the start returns: 0 means no
  // start has returned yet.
  const std::int32_t tid = SystemThreadID();
  const std::string thread =
      Name() + (tid != 0 ? " (tid " + std::to_string(tid) + ")" : " (not yet started)");
  const std::string caller = TCallOrigin::Here(AWhere).ToString();
  throw EWrongThread(AWorkerExpected
                         ? "must run on the worker of " + thread + "; called at " + caller
                         : "must not run on the worker of " + thread + "; called at " + caller);
}

void TBriskThread::ReleasePending() {
  {
    const TListLockGuard guard(FSyncRecList);
    FClosed = true;
  }
  // Released one by one outside the lock, like records that ran: a closure's
  // destructor is user code. A withdrawn record was counted by its caller.
  while (const PSyncRec rec = PopNextRecord()) {
    const bool claimed =
        !detail::TRecordPool::StampOf(rec).Withdrawable || detail::TRecordPool::Claim(rec);
    if (claimed) FCounters.Dropped.Bump();
    ReleaseRecord(rec, claimed, detail::TCallEnd::ceDropped);
  }
}

namespace detail {

std::size_t TTestAccess::RetainedQueueBytesForTesting(TBriskThread& AThread) {
  // The batch's capacity changes only with the list's lock held (exchange and
  // give-back), so it is read under that lock as well.
  const TListLockGuard guard(AThread.FSyncRecList);
  const auto listSlots = static_cast<std::size_t>(AThread.FSyncRecList.Capacity()) +
                         static_cast<std::size_t>(AThread.FBatch.Capacity());
  // A list slot holds one record pointer.
  return AThread.FSyncRecList.Pool().SlabBytesLocked() + listSlots * sizeof(void*);
}

}  // namespace detail

}  // namespace brisk
