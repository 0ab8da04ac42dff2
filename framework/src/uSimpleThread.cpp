#include "brisk/framework/uSimpleThread.h"

#include <utility>

#include "brisk/rtl/Guid.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {

namespace {

// What `ATimeOut`-style sleeps use outside tests.
struct TThreadClock {
  static std::uint32_t GetTickCount() { return TThread::GetTickCount(); }
  static void Sleep(std::uint32_t AMilliseconds) { TThread::Sleep(AMilliseconds); }
};

// The bracket that would initialise COM around the worker's loop; this
// platform has no COM, so it does nothing either way.
class TComScope {
 public:
  explicit TComScope(bool /*AActive*/) {}
};

}  // namespace

// A copy of the stored hand-over, taken by the worker for one run.
struct TSimpleThread::THandOver {
  TProcKind Kind = TProcKind::pkGeneral;
  TGeneralProc General = nullptr;
  TObjectProc Object;
  TAnonymousProc Anonymous;
};

TSimpleThread::TSimpleThread(bool AAllowedActiveX)
    : FEvent(CreateGuid()), FActiveX(AAllowedActiveX) {}

TSimpleThread::~TSimpleThread() {
  // Normally done already by BeforeDestruction; the second time returns at once.
  EndWorker();
}

void TSimpleThread::BeforeDestruction() {
  StopThread();
  WaitThreadStop();
}

// ------------------------------------------------------------ hand-over ---

// Writers store the fields with release, readers load them with acquire: a
// reader that sees a field written inside a store therefore also sees the odd
// sequence that began the store, and discards what it read.
void TSimpleThread::BeginStoreHandOver() {
  std::uint32_t seq = FHandOverSeq.load(std::memory_order_relaxed);
  for (;;) {
    if ((seq & 1) == 0 && FHandOverSeq.compare_exchange_weak(
                              seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    detail::CpuRelax();
    seq = FHandOverSeq.load(std::memory_order_relaxed);
  }
}

void TSimpleThread::EndStoreHandOver() { FHandOverSeq.fetch_add(1, std::memory_order_release); }

bool TSimpleThread::HoldsObjectProc(const TObjectProc& AProc) const {
  THandOver stored;
  return TryReadPlainHandOver(stored) && stored.Kind == TProcKind::pkObject &&
         stored.Object == AProc;
}

void TSimpleThread::ExeProcInThread(TGeneralProc AProc) {
  BeginStoreHandOver();
  FGeneralProc.store(AProc, std::memory_order_release);
  FProcKind.store(TProcKind::pkGeneral, std::memory_order_release);
  EndStoreHandOver();
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TObjectProc AProc) {
  // Subclasses hand over one method again and again (a call queue re-arms on
  // every call); storing an equal value changes nothing, so skip the store.
  if (!HoldsObjectProc(AProc)) {
    BeginStoreHandOver();
    FObjData.store(AProc.Data(), std::memory_order_release);
    FObjCode.store(AProc.Code(), std::memory_order_release);
    FProcKind.store(TProcKind::pkObject, std::memory_order_release);
    EndStoreHandOver();
  }
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TAnonymousProc AProc) {
  BeginStoreHandOver();
  std::swap(FAnoProc, AProc);
  FProcKind.store(TProcKind::pkAnonymous, std::memory_order_release);
  EndStoreHandOver();
  WakeAfterHandOver();
  // AProc now holds the replaced closure; it is released here, outside the
  // store, since its destructor may hand something over itself.
}

bool TSimpleThread::TryReadPlainHandOver(THandOver& AHandOver) const {
  const std::uint32_t before = FHandOverSeq.load(std::memory_order_acquire);
  if (before & 1) return false;
  // Acquire loads keep the second look at the sequence after the field reads
  // (a fence would do the same, but ThreadSanitizer does not model fences).
  AHandOver.Kind = FProcKind.load(std::memory_order_acquire);
  switch (AHandOver.Kind) {
    case TProcKind::pkGeneral:
      AHandOver.General = FGeneralProc.load(std::memory_order_acquire);
      break;
    case TProcKind::pkObject:
      AHandOver.Object = TObjectProc::FromParts(FObjData.load(std::memory_order_acquire),
                                                FObjCode.load(std::memory_order_acquire));
      break;
    case TProcKind::pkAnonymous:
      return false;
  }
  return FHandOverSeq.load(std::memory_order_relaxed) == before;
}

TSimpleThread::THandOver TSimpleThread::TakeHandOver() {
  THandOver handOver;
  // A call queue takes a hand-over for every call it runs. A plain procedure
  // or a method is a copy of atomic words, valid if no store began meanwhile:
  // reading it that way spares the two read-modify-writes of the lock and
  // keeps the sequence's cache line shared with the handing threads. Only the
  // counted closure needs the lock, since its copy touches a reference count.
  if (TryReadPlainHandOver(handOver)) return handOver;
  handOver = THandOver{};
  BeginStoreHandOver();
  handOver.Kind = FProcKind.load(std::memory_order_relaxed);
  switch (handOver.Kind) {
    case TProcKind::pkGeneral:
      handOver.General = FGeneralProc.load(std::memory_order_relaxed);
      break;
    case TProcKind::pkObject:
      handOver.Object = TObjectProc::FromParts(FObjData.load(std::memory_order_relaxed),
                                               FObjCode.load(std::memory_order_relaxed));
      break;
    case TProcKind::pkAnonymous:
      handOver.Anonymous = FAnoProc;  // the run's own counted reference
      break;
  }
  EndStoreHandOver();
  return handOver;
}

void TSimpleThread::WakeAfterHandOver() {
  // A hand-over by the worker itself (a procedure that re-arms, or a hook)
  // marks the next run directly: the same one further run that setting our
  // own event would give, without the two read-modify-writes of a set and the
  // reset that follows.
  if (IsCurrentThread()) {
    FRunAgain = true;
  } else {
    WakeUp();
  }
}

void TSimpleThread::WakeUp() {
  // A set event stays set; testing first keeps a merged wake to one load.
  if (FEvent.WaitFor(0) != TWaitResult::wrSignaled) FEvent.SetEvent();
}

// --------------------------------------------------------------- worker ---

void TSimpleThread::Execute() {
  const TComScope com(FActiveX);
  ThreadLoop();
}

void TSimpleThread::ThreadLoop() {
  BeforeLoop();
  do {
    if (!FRunAgain) FEvent.WaitFor(INFINITE);
    FRunAgain = false;
    // Reset before reading the hand-over: a wake that lands after this point
    // leaves the event set, so its hand-over gets a run of its own. A wake
    // that landed before is merged into this run, as is our own re-arm.
    FEvent.ResetEvent();
    if (!Terminated()) RunHandOver();
  } while (!Terminated());
  AfterLoop();
}

void TSimpleThread::RunHandOver() {
  const THandOver handOver = TakeHandOver();
  try {
    switch (handOver.Kind) {
      case TProcKind::pkGeneral:
        if (handOver.General == nullptr) throw Exception("no procedure was handed over");
        handOver.General();
        break;
      case TProcKind::pkObject:
        if (!handOver.Object.Assigned()) throw Exception("no procedure was handed over");
        handOver.Object();
        break;
      case TProcKind::pkAnonymous:
        if (!handOver.Anonymous) throw Exception("no procedure was handed over");
        handOver.Anonymous();
        break;
    }
  } catch (const std::exception& E) {
    // A failure inside the report leaves this handler and ends the thread.
    DoOnException(E);
  }
}

void TSimpleThread::DoOnException(const std::exception& E) {
  std::string report;
  report += "ClassName:" + ClassName() + "\r\n";
  report += "TagID:" + std::to_string(TagID()) + "\r\n";
  report += "Param:" + std::to_string(Param()) + "\r\n";
  report += std::string("ErrMsg:") + E.what() + "\r\n";
  DoOnDebugMsg(report);
  HandleException(E);
}

void TSimpleThread::HandleException(const std::exception& /*E*/) {}
void TSimpleThread::BeforeLoop() {}
void TSimpleThread::AfterLoop() {}

// ------------------------------------------------------ owner's controls ---

void TSimpleThread::StartThread() { FWaitStop.store(false, std::memory_order_relaxed); }

void TSimpleThread::StopThread() { FWaitStop.store(true, std::memory_order_relaxed); }

void TSimpleThread::DoOnStatusMsg(const std::string& AMsg) {
  if (FOnStatusMsg) FOnStatusMsg(AMsg);
}

void TSimpleThread::DoOnDebugMsg(const std::string& AMsg) {
  if (FOnDebugMsg) FOnDebugMsg(AMsg);
}

void TSimpleThread::SleepExceptStopped(std::uint32_t ATimeOut) {
  TThreadClock clock;
  detail::SleepExceptStoppedOn(clock, FWaitStop, ATimeOut);
}

void TSimpleThread::WaitThreadStop() {
  StopThread();
  EndWorker();
}

void TSimpleThread::EndWorker() {
  // Destructors come here directly: the virtual StopThread would reach only
  // this class's version there, and BeforeDestruction has called it already.
  FWaitStop.store(true, std::memory_order_relaxed);
  Terminate();
  WakeUp();
  WaitFor();
}

}  // namespace brisk
