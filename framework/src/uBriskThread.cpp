#include "brisk/framework/uBriskThread.h"

#include <utility>

#include "brisk/rtl/SysUtils.h"
#include "uRecordPool.h"

namespace brisk {

// --------------------------------------------------------- TSyncRecList ---

TSyncRecList::TSyncRecList() = default;

TSyncRecList::~TSyncRecList() {
  // Our FreeItem is gone once the base destructor runs: release here.
  ClearAndFreeAllItems();
}

PSyncRec TSyncRecList::NewRecord(TSyncRec&& AContents) {
  return Pool().NewLocked(std::move(AContents));
}

void TSyncRecList::FreeItem(PSyncRec AItem) {
  TSimpleList<PSyncRec>::FreeItem(AItem);
  // The waiting caller owns its event and frees it once released; the list
  // only releases it, after the record (and the closure) are gone, as for a
  // call that ran. A record that never ran returns like one that did.
  TSuperEvent* const signal = AItem->FSignal;
  Pool().DisposeLocked(AItem);
  if (signal != nullptr) signal->SetEvent();
}

// --------------------------------------------------------- TBriskThread ---

TBriskThread::TBriskThread(bool AAllowedActiveX) : TSimpleThread(AAllowedActiveX) {}

TBriskThread::~TBriskThread() = default;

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
  TSuperEvent signal;
  signal.ResetEvent();
  rec.FSignal = &signal;
  Append(std::move(rec));
  signal.WaitFor(INFINITE);
}

void TBriskThread::Append(TSyncRec&& ARec) {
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
  // The wake stays inside the lock hold: a worker that looks at the list
  // later finds the record; one that looked earlier and found it empty has
  // cleared FDraining, reset its event already, and finds it set again.
  if (!FDraining) {
    FDraining = true;
    ScheduleSyncProc();
  }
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
  // One lock hold takes every pending call, hands back the storage of the
  // calls that ran, and says whether there is anything left to drain.
  const TListLockGuard guard(FSyncRecList);
  FSyncRecList.Pool().ReclaimRetiredLocked();
  FSyncRecList.Exchange(FBatch);
  if (FBatch.Count() == 0) {
    FDraining = false;
    GiveBackBurstLocked();
  }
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
  const PSyncRec rec = PopNextRecord();
  if (rec == nullptr) return;  // drained: park until the next append wakes us

  // However the call ends, its caller is released, its record disposed of
  // and the queue re-armed, so that the calls behind it are not stranded.
  struct TFinisher {
    TBriskThread* Thread;
    PSyncRec Rec;
    ~TFinisher() {
      Thread->ReleaseRecord(Rec);
      Thread->ScheduleSyncProc();
    }
  } finisher{this, rec};
  RunCall(*rec);
}

void TBriskThread::ReleaseRecord(PSyncRec ARec) {
  // The closure and what it captured go before the caller is released: a
  // closure may capture the caller's locals, which end once it returns.
  TSuperEvent* const signal = ARec->FSignal;
  FSyncRecList.Pool().Retire(ARec);
  // The caller frees its event as soon as this set is visible; the event is
  // not touched again here.
  if (signal != nullptr) signal->SetEvent();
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
  while (const PSyncRec rec = PopNextRecord()) ReleaseRecord(rec);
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
