#include "brisk/framework/uSimpleThread.h"

#include <cassert>
#include <utility>

#include "brisk/rtl/Guid.h"
#include "brisk/rtl/SysUtils.h"
#include "uHandOverSlot.h"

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

TSimpleThread::TSimpleThread(bool AAllowedActiveX)
    : FEvent(CreateGuid()), FActiveX(AAllowedActiveX) {}

TSimpleThread::~TSimpleThread() {
  // BeforeDestruction ran the shutdown: the worker no longer uses the event or
  // the hand-over slot that go with this object.
  assert(Finished());
  // The stored closure goes here, while the slot can still take a store: its
  // destructor is user code and may hand a closure over once more, which the
  // slot's own destructor would otherwise never release. Taken until none is
  // left.
  while (FHandOver->TakeClosure()) {
  }
}

void TSimpleThread::BeforeDestruction() { WaitThreadStop(); }

// ------------------------------------------------------------ hand-over ---

void TSimpleThread::ExeProcInThread(TGeneralProc AProc) {
  FHandOver->Store(AProc);
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TObjectProc AProc) {
  // Subclasses hand over one method again and again (a call queue re-arms on
  // every call); storing an equal value changes nothing, so skip the store.
  if (!FHandOver->Holds(AProc)) FHandOver->Store(AProc);
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TAnonymousProc AProc) {
  const TAnonymousProc replaced = FHandOver->Store(std::move(AProc));
  WakeAfterHandOver();
  // `replaced` is released here, outside the store.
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
  {
    // Marked however the loop is left, a fatal failure included: what runs
    // on the worker afterwards (AfterLoop, ReleasePending and the destructors
    // of what it releases) must be able to tell.
    struct TLoopEndMark {
      bool& Ended;
      ~TLoopEndMark() { Ended = true; }
    } const mark{FLoopEnded};
    do {
      if (!FRunAgain) FEvent.WaitFor(INFINITE);
      FRunAgain = false;
      // Reset before reading the hand-over: a wake that lands after this point
      // leaves the event set, so its hand-over gets a run of its own. A wake
      // that landed before is merged into this run, as is our own re-arm.
      FEvent.ResetEvent();
      if (!Terminated()) RunHandOver();
    } while (!Terminated());
  }
  AfterLoop();
}

void TSimpleThread::RunHandOver() {
  const detail::THandOver handOver = FHandOver->Take();
  try {
    handOver.Run();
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
void TSimpleThread::ReleasePending() {}

void TSimpleThread::DoTerminate() { ReleasePendingOnce(); }

void TSimpleThread::ReleasePendingOnce() {
  if (FPendingReleased) return;
  FPendingReleased = true;
  ReleasePending();
}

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
  Terminate();
  WakeUp();
  WaitFor();
  // The worker ran it as it ended, unless it was never started.
  ReleasePendingOnce();
}

}  // namespace brisk
