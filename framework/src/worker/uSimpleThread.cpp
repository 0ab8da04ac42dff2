#include "brisk/framework/uSimpleThread.h"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <utility>

#include "brisk/rtl/Guid.h"
#include "brisk/rtl/SysUtils.h"
#include "worker/uHandOverSlot.h"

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

// The steady clock's ticks now, or 0 when nothing asked for times.
std::int64_t TicksIf(bool ATimed) {
  return ATimed ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
}

std::optional<std::chrono::nanoseconds> Between(std::int64_t AFrom, std::int64_t ATo) {
  if (AFrom == 0 || ATo == 0 || ATo < AFrom) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::duration(ATo - AFrom));
}

// The default debug sink: standard error, a report a line.
void WriteToStandardError(const std::string& AMsg) {
  std::string text;
  text.reserve(AMsg.size() + 1);
  for (std::size_t i = 0; i < AMsg.size(); ++i) {
    if (AMsg[i] == '\r' && i + 1 < AMsg.size() && AMsg[i + 1] == '\n') continue;
    text += AMsg[i];
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Replaced rarely, read only for a failure with no handler: a lock will do.
std::mutex gDefaultSinkLock;
TOnStatusMsg& DefaultSinkLocked() {
  static auto* sink =
      new TOnStatusMsg(&WriteToStandardError);  // never destroyed: threads may outlive main
  return *sink;
}

}  // namespace

TOnStatusMsg SetDefaultDebugSink(TOnStatusMsg ASink) {
  const std::lock_guard guard(gDefaultSinkLock);
  return std::exchange(DefaultSinkLocked(), std::move(ASink));
}

TSimpleThread::TSimpleThread(bool AAllowedActiveX)
    : FEvent(CreateGuid()), FActiveX(AAllowedActiveX) {}

TSimpleThread::~TSimpleThread() {
  // BeforeDestruction ran the shutdown: the worker no longer uses the event or
  // the hand-over slot that go with this object.
  assert(Finished());
  FStallWatch.Unwatch();
  // The stored closure goes here, while the slot can still take a store: its
  // destructor is user code and may hand a closure over once more, which the
  // slot's own destructor would otherwise never release. Taken until none is
  // left.
  while (FHandOver->TakeClosure()) {
  }
}

void TSimpleThread::BeforeDestruction() { WaitThreadStop(); }

// ------------------------------------------------------------ hand-over ---

void TSimpleThread::ExeProcInThread(TGeneralProc AProc, TSourceLocation AWhere) {
  FHandOver->Store(AProc, {TOriginStamp::Here(AWhere), TicksIf(Timed())});
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TObjectProc AProc, TSourceLocation AWhere) {
  FHandOver->Store(AProc, {TOriginStamp::Here(AWhere), TicksIf(Timed())});
  WakeAfterHandOver();
}

void TSimpleThread::ExeProcInThread(TAnonymousProc AProc, TSourceLocation AWhere) {
  const TAnonymousProc replaced =
      FHandOver->Store(std::move(AProc), {TOriginStamp::Here(AWhere), TicksIf(Timed())});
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

void TSimpleThread::RingDoorbell() noexcept {
  // Sequentially consistent, as a store of the procedure is: the ring, then
  // the test of the event, pairs with the worker's reset of the event, then
  // its look at the bell; one of the two sees the other.
  FDoorbell.store(true, std::memory_order_seq_cst);
  WakeAfterHandOver();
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
    try {
      do {
        // The hooks run on the worker, so what they hand over marks FRunAgain
        // rather than setting the event: look at it before every park.
        while (!FRunAgain) {
          const std::uint32_t limit = ParkLimit();
          const std::chrono::steady_clock::time_point deadline = ParkDeadline();
          if (FRunAgain || Park(limit, deadline) != TWaitResult::wrTimeout) break;
          ParkedLong();
        }
        FRunAgain = false;
        // Reset before reading the hand-over: a wake that lands after this
        // point leaves the event set, so its hand-over gets a run of its own.
        // A wake that landed before is merged into this run, as is our own
        // re-arm.
        FEvent.ResetEvent();
        if (!Terminated()) RunPass();
      } while (!Terminated());
    } catch (...) {
      // The thread ends with this failure: tell whoever listens first.
      TFailureReport report;
      report.Failure = std::current_exception();
      ReportThreadEnd(report);
      throw;
    }
  }
  AfterLoop();
}

void TSimpleThread::RunPass() {
  // The bell and the slot are looked at after the reset, so a ring or a
  // store that lands later leaves the event set for the next pass.
  if (FDoorbell.load(std::memory_order_seq_cst) &&
      FDoorbell.exchange(false, std::memory_order_seq_cst)) {
    AnswerDoorbellReported();
    if (Terminated()) return;
  }
  if (FHandOver->StoredSinceTake()) RunHandOver();
}

void TSimpleThread::AnswerDoorbellReported() {
  try {
    AnswerDoorbell();
  } catch (const std::exception& E) {
    // The subclass reports the failures of its own units; what escapes the
    // answer itself is a failure of the worker's run.
    TFailureReport report;
    report.Kind = TFailureKind::fkWorkerRun;
    report.Message = E.what();
    report.Failure = std::current_exception();
    DoOnException(E, report);
  }
}

void TSimpleThread::AnswerDoorbell() {}

void TSimpleThread::RunHandOver() {
  const detail::THandOver handOver = FHandOver->Take();
  const bool timed = Timed();
  const std::int64_t start = TicksIf(timed);
  FStallWatch.BeginUnit(handOver.Origin, std::chrono::steady_clock::time_point(
                                             std::chrono::steady_clock::duration(start)));
  // However the run ends, it has ended before anything is reported.
  const auto endRun = [&](bool AFailed) {
    // Counted before the unit ends: a reader that finds nothing running then
    // finds the run among those that ran.
    FRunCounters.Ran.Bump();
    if (AFailed) FRunCounters.Failed.Bump();
    FStallWatch.EndUnit();
  };
  try {
    handOver.Run();
  } catch (const std::exception& E) {
    endRun(true);
    TFailureReport report;
    report.Kind = TFailureKind::fkWorkerRun;
    report.Message = E.what();
    report.Origin = handOver.Origin.Resolve();
    report.Waited = Between(handOver.HandedAt, start);
    report.Ran = Between(start, TicksIf(timed));
    report.Failure = std::current_exception();
    // A failure inside the report leaves this handler and ends the thread.
    DoOnException(E, report);
    return;
  } catch (...) {
    endRun(true);
    TFailureReport report;
    report.Origin = handOver.Origin.Resolve();
    report.Waited = Between(handOver.HandedAt, start);
    report.Ran = Between(start, TicksIf(timed));
    report.Failure = std::current_exception();
    ReportThreadEnd(report);
    throw;
  }
  endRun(false);
}

void TSimpleThread::DoOnException(const std::exception& E, const TFailureReport& AReport) {
  std::string report;
  report += "ClassName:" + ClassName() + "\r\n";
  report += "TagID:" + std::to_string(TagID()) + "\r\n";
  report += "Param:" + std::to_string(Param()) + "\r\n";
  report += std::string("ErrMsg:") + E.what() + "\r\n";
  DoOnDebugMsg(report);
  TFailureReport structured = AReport;
  ReportFailure(structured);
  HandleException(E);
}

void TSimpleThread::ReportFailure(TFailureReport& AReport) {
  TOnFailure onFailure;
  {
    const std::lock_guard guard(FDiagnosticsLock);
    if (!FOnFailure) return;
    onFailure = FOnFailure;
  }
  AReport.Thread = Name();
  onFailure(AReport);
}

void TSimpleThread::ReportThreadEnd(TFailureReport& AReport) {
  if (FEndReported) return;
  FEndReported = true;
  AReport.Kind = TFailureKind::fkThreadEnd;
  AReport.Message = DescribeFailure(AReport.Failure);
  try {
    ReportFailure(AReport);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // The thread ends with the failure that brought us here, not with this.
  }
}

void TSimpleThread::HandleException(const std::exception& /*E*/) {}
std::uint32_t TSimpleThread::ParkLimit() { return INFINITE; }
std::chrono::steady_clock::time_point TSimpleThread::ParkDeadline() {
  return std::chrono::steady_clock::time_point::max();
}

TWaitResult TSimpleThread::Park(std::uint32_t ALimit,
                                std::chrono::steady_clock::time_point ADeadline) {
  using TClock = std::chrono::steady_clock;
  // A thread that keeps nothing for later parks as it always did.
  if (ADeadline == TClock::time_point::max()) return FEvent.WaitFor(ALimit);
  if (ALimit != INFINITE)
    ADeadline = std::min(ADeadline, TClock::now() + std::chrono::milliseconds(ALimit));
  return FEvent.WaitUntil(ADeadline);
}
void TSimpleThread::ParkedLong() {}
void TSimpleThread::BeforeLoop() {}
void TSimpleThread::AfterLoop() {}
void TSimpleThread::ReleasePending() {}

void TSimpleThread::DoTerminate() { ReleasePendingOnce(); }

void TSimpleThread::ReleasePendingOnce() {
  if (FPendingReleased) return;
  FPendingReleased = true;
  // What was stored after the last take will never run.
  const std::uint64_t taken = FHandOver->Taken();
  const std::uint64_t stored = FHandOver->Stored();
  FRunCounters.Dropped.Raise(stored - taken);
  ReleasePending();
}

// ---------------------------------------------------------- diagnostics ---

void TSimpleThread::SetOnFailure(TOnFailure AOnFailure) {
  TOnFailure replaced;
  {
    const std::lock_guard guard(FDiagnosticsLock);
    replaced = std::exchange(FOnFailure, std::move(AOnFailure));
    UpdateTimed();
  }
  // `replaced` is released here, outside the lock.
}

void TSimpleThread::UpdateTimed() {
  FTimed.store(static_cast<bool>(FOnFailure), std::memory_order_relaxed);
}

TThreadCounters TSimpleThread::Counters() const {
  TThreadCounters counters;
  counters.Failed = FRunCounters.Failed.Get();
  counters.Ran = FRunCounters.Ran.Get();
  counters.Dropped = FRunCounters.Dropped.Get();
  counters.LargestBacklog = FHandOver->LargestBacklog();
  const std::uint64_t taken = FHandOver->Taken();
  counters.Handed = FHandOver->Stored();
  const std::uint64_t settled = taken + counters.Dropped;
  counters.Pending = counters.Handed > settled ? counters.Handed - settled : 0;
  return counters;
}

std::optional<TRunningCall> TSimpleThread::RunningCall() const { return FStallWatch.Running(); }

void TSimpleThread::SetStallWatch(std::chrono::milliseconds ALimit, TOnStall AOnStall) {
  TStallSettings settings;
  settings.Name = Name();
  settings.Limit = ALimit;
  settings.OnStall = std::move(AOnStall);
  settings.Backlog = [this] { return static_cast<std::size_t>(Counters().Pending); };
  settings.OldestPending = [this] { return OldestPending(); };
  // 0 before the thread has started: then its own waits start no chain.
  settings.ThreadID = SystemThreadID();
  // The watch reads no clock on the worker's path: the watchdog times each
  // call from when it first sees it (a lower bound), so that watching costs
  // the worker nothing it does not pay already.
  FStallWatch.Watch(std::move(settings));
}

std::optional<TPendingCall> TSimpleThread::OldestPending() const { return std::nullopt; }

void TSimpleThread::ClearStallWatch() { FStallWatch.Unwatch(); }

// ------------------------------------------------------ owner's controls ---

void TSimpleThread::StartThread() { FWaitStop.store(false, std::memory_order_relaxed); }

void TSimpleThread::StopThread() { FWaitStop.store(true, std::memory_order_relaxed); }

void TSimpleThread::DoOnStatusMsg(const std::string& AMsg) {
  if (FOnStatusMsg) FOnStatusMsg(AMsg);
}

void TSimpleThread::DoOnDebugMsg(const std::string& AMsg) {
  if (FOnDebugMsg) {
    FOnDebugMsg(AMsg);
    return;
  }
  TOnStatusMsg sink;
  {
    const std::lock_guard guard(gDefaultSinkLock);
    sink = DefaultSinkLocked();
  }
  // Called outside the lock: a sink may report through a thread of its own.
  if (sink) sink(AMsg);
}

void TSimpleThread::SleepExceptStopped(std::uint32_t ATimeOut) {
  TThreadClock clock;
  detail::SleepExceptStoppedOn(clock, FWaitStop, ATimeOut);
}

void TSimpleThread::WaitThreadStop() {
  // WaitStop first: a stall report may be waiting for a long call that
  // waits for it, and switching the watch off waits for that report.
  StopThread();
  // The watch's backlog asks the object, which is about to go.
  ClearStallWatch();
  Terminate();
  WakeUp();
  WaitFor();
  // The worker ran it as it ended, unless it was never started.
  ReleasePendingOnce();
}

}  // namespace brisk
