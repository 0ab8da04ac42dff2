#include "brisk/framework/uBriskThread.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/SysUtils.h"
#include "uRecordPool.h"
#include "uWaitGraph.h"

namespace brisk {

// --------------------------------------------------------- TSyncRecList ---

TSyncRecList::TSyncRecList() = default;

TSyncRecList::~TSyncRecList() {
  // Our FreeItem is gone once the base destructor runs: release here.
  ClearAndFreeAllItems();
}

detail::TRecordPool& TSyncRecList::Pool() { return *FPool; }

PSyncRec TSyncRecList::NewRecord(TSyncRec&& AContents) {
  return Pool().NewLocked(std::move(AContents));
}

void TSyncRecList::FreeItem(PSyncRec AItem) {
  TSimpleList<PSyncRec>::FreeItem(AItem);
  // The waiting caller owns its event and frees it once released; the list
  // only releases it, after the record (and the closure) are gone, as for a
  // call that ran. A record that never ran returns like one that did.
  // A call that its caller withdrew has no caller left to release.
  TSuperEvent* const signal = AItem->FSignal;
  const bool mainWaiter = AItem->FMainWaiter;
  const bool claimed = !AItem->FWithdrawable || detail::TRecordPool::Claim(AItem);
  Pool().DisposeLocked(AItem);
  if (signal == nullptr || !claimed) return;
  signal->SetEvent();
  if (mainWaiter) TThread::NotifyMainThreadWaiter();
}

namespace {

// Waits for the caller's event, serving the main thread's calls when the
// caller is the main thread. A failure of such a call is kept in AFailure
// and the wait counts as over: whether the event was set is looked at again.
bool WaitForSignal(TSuperEvent& ASignal, std::uint32_t ATimeout, std::exception_ptr& AFailure) {
  try {
    return TThread::WaitServingMainThread(ASignal, ATimeout);
  } catch (...) {
    if (!AFailure) AFailure = std::current_exception();
    return ASignal.WaitFor(0) == TWaitResult::wrSignaled;
  }
}

std::uint32_t ToTimeout(std::chrono::milliseconds ALimit) {
  if (ALimit.count() <= 0) return 0;
  constexpr std::chrono::milliseconds::rep kLongest = INFINITE - 1;
  return static_cast<std::uint32_t>(std::min(ALimit.count(), kLongest));
}

}  // namespace

// --------------------------------------------------------- TBriskThread ---

TBriskThread::TBriskThread(bool AAllowedActiveX)
    : TSimpleThread(AAllowedActiveX), FWaitNode(detail::RegisterWaitNode(this)) {}

TBriskThread::~TBriskThread() { detail::UnregisterWaitNode(FWaitNode); }

void TBriskThread::Queue(TThreadMethod AMethod, std::string_view ADebugInfo) {
  Queue(TThreadProcedure(AMethod), ADebugInfo);
}

void TBriskThread::Queue(TThreadProcedure AProcedure, std::string_view ADebugInfo) {
  Append(TSyncRec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo)});
}

void TBriskThread::Synchronize(TThreadMethod AMethod, std::string_view ADebugInfo) {
  Synchronize(TThreadProcedure(AMethod), ADebugInfo);
}

void TBriskThread::Synchronize(TThreadProcedure AProcedure, std::string_view ADebugInfo) {
  TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo)};
  if (IsCurrentThread()) {
    // Once the loop has ended nothing runs here either: the worker is then in
    // AfterLoop or dropping pending calls, whose closures may call back.
    bool closed = false;
    {
      const TListLockGuard guard(FSyncRecList);
      closed = FClosed;
    }
    if (closed || LoopEnded()) throw EThreadEnded(ClassName() + " has ended; the call was not run");
    // Waiting here would wait for ourselves: run the call in place.
    RunCall(rec);
    return;
  }
  SynchronizeAndWait(std::move(rec), ADebugInfo);
}

void TBriskThread::SynchronizeAndWait(TSyncRec&& ARec, std::string_view ADebugInfo) {
  const detail::TWaitEdge edge(FWaitNode, ADebugInfo);
  TSuperEvent signal;
  signal.ResetEvent();
  // A record of our own, which ends with the event it points to.
  TSyncRec rec = std::move(ARec);
  rec.FSignal = &signal;
  rec.FMainWaiter = TThread::IsMainThread();
  Append(std::move(rec));
  std::exception_ptr failure;
  while (!WaitForSignal(signal, INFINITE, failure)) {
  }
  if (failure) std::rethrow_exception(failure);
}

void TBriskThread::RaiseEndedBeforeTheCall() const {
  throw EThreadEnded(ClassName() + " ended before the call ran");
}

bool TBriskThread::SynchronizeFor(TThreadMethod AMethod, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo) {
  return SynchronizeFor(TThreadProcedure(AMethod), ALimit, ADebugInfo);
}

bool TBriskThread::SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo) {
  if (IsCurrentThread()) {
    TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo)};
    RunCall(rec);
    return true;
  }
  // The record carries only references to the caller's closure and flag, so
  // the closure stays with the caller, who releases it however the wait ends.
  bool ran = false;
  TSuperEvent signal;
  signal.ResetEvent();
  TSyncRec rec{[&ran, &AProcedure] {
                 ran = true;
                 if (AProcedure) AProcedure();
               },
               &signal, TDebugText(ADebugInfo)};
  rec.FMainWaiter = TThread::IsMainThread();
  rec.FWithdrawable = true;
  const detail::TWaitEdge edge(FWaitNode, ADebugInfo);
  const PSyncRec queued = Append(std::move(rec));
  std::exception_ptr failure;
  bool done = WaitForSignal(signal, ToTimeout(ALimit), failure);
  if (!done && !Withdraw(queued, signal)) {
    // Claimed as the limit passed: it runs (or is dropped as the thread
    // ends) and may use our frame, so wait for it to finish.
    while (!WaitForSignal(signal, INFINITE, failure)) {
    }
    done = true;
  }
  AProcedure.Reset();
  if (failure) std::rethrow_exception(failure);
  return done && ran;
}

bool TBriskThread::Withdraw(PSyncRec ARec, const TSuperEvent& ASignal) {
  PSyncRec taken = nullptr;
  {
    const TListLockGuard guard(FSyncRecList);
    // Set means released: the record may already hold another call. Unset,
    // the record is still ours (its storage is reused only under this lock,
    // after the set), whether pending in the list, in the worker's batch or
    // running.
    if (const_cast<TSuperEvent&>(ASignal).WaitFor(0) == TWaitResult::wrSignaled) return false;
    if (!detail::TRecordPool::WithdrawLocked(ARec)) return false;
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

PSyncRec TBriskThread::Append(TSyncRec&& ARec) {
  const TListLockGuard guard(FSyncRecList);
  if (FClosed || EndedOnThisThread())
    throw EThreadEnded(ClassName() + " has ended; the call was not run");
  const PSyncRec rec = FSyncRecList.NewRecord(std::move(ARec));
  try {
    FSyncRecList.Add(rec);
  } catch (...) {
    FSyncRecList.Pool().DisposeLocked(rec);
    throw;
  }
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
  GiveBackBurstLocked();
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

void TBriskThread::GiveBackBurstLocked() {
  // Drained: no record is in use and both lists are empty. A steady stream
  // stays within the reserve and pays two compares here; only a backlog that
  // outgrew it is given back, and a later one grows again from the reserve.
  constexpr std::int32_t kListReserve = 4096;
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
  const bool claimed = !rec->FWithdrawable || detail::TRecordPool::Claim(rec);
  if (!rec->Queued()) FCallerWaits = true;
  struct TRelease {
    TBriskThread* Thread;
    PSyncRec Rec;
    bool Claimed;
    ~TRelease() { Thread->ReleaseRecord(Rec, Claimed); }
  } const release{this, rec, claimed};
  if (claimed) RunCall(*rec);
}

void TBriskThread::ReleaseRecord(PSyncRec ARec, bool AClaimed) {
  // The closure and what it captured go before the caller is released: a
  // closure may capture the caller's locals, which end once it returns.
  // A withdrawn call has no caller left: its event may be gone.
  TSuperEvent* const signal = AClaimed ? ARec->FSignal : nullptr;
  const bool mainWaiter = ARec->FMainWaiter;
  FSyncRecList.Pool().Retire(ARec);
  // The caller frees its event as soon as this set is visible; the event is
  // not touched again here.
  if (signal == nullptr) return;
  signal->SetEvent();
  if (mainWaiter) TThread::NotifyMainThreadWaiter();
}

void TBriskThread::RunCall(TSyncRec& ARec) {
  try {
    if (ARec.FCall) ARec.FCall();
  } catch (const std::exception& E) {
    std::string report = "DebugInfo:";
    report += ARec.DebugInfo.View();
    report += "\r\nErrMsg:";
    report += E.what();
    DoOnDebugMsg(report);
  }
}

void TBriskThread::ReleasePending() {
  {
    const TListLockGuard guard(FSyncRecList);
    FClosed = true;
  }
  // Released one by one outside the lock, like records that ran: a closure's
  // destructor is user code.
  while (const PSyncRec rec = PopNextRecord())
    ReleaseRecord(rec, !rec->FWithdrawable || detail::TRecordPool::Claim(rec));
}

namespace detail {

std::size_t RetainedQueueBytes(TBriskThread& AThread) {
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
