// TSimpleThread: a worker thread that parks on its own event and runs the
// procedure that another thread (or the worker itself) hands it.
//
// State: the thread holds three stored procedures (a plain function, a bound
// method and a counted closure), the kind that says which one the next run
// uses, a wake-up event, two message callbacks, two integers for its owner
// (`TagID`, `Param`) and the cooperative stop flag `WaitStop`. A stored
// procedure stays until a later hand-over of its own kind replaces it; the
// closure stays referenced, and so alive, until then or until the object goes.
//
// Runs: one wake-up gives at most one run, of the hand-over stored at the
// moment the run starts. Wake-ups merge: any number of hand-overs before a run
// gives one run, of the last; a hand-over made while a procedure runs gives
// exactly one further run after it. No hand-over is lost: the worker resets
// its event before it reads the stored procedure, so a wake that arrives after
// the read leaves the event set for the next pass.
//
// Failures: a std::exception raised by a run is reported through the debug
// callback (without one, to the default debug sink, standard error unless the
// program replaced it: see SetDefaultDebugSink) as four lines, each ended by
// CR LF:
//   ClassName:<most-derived class>  TagID:<n>  Param:<n>  ErrMsg:<what()>
// then passed to `HandleException`; the worker parks again and goes on. The
// thread that handed the procedure over learns nothing. Anything else thrown,
// or a failure while a failure is reported, ends the thread without
// `AfterLoop` (`ReleasePending` still runs): it is kept as the thread's
// `FatalException`; later hand-overs are stored and run nothing.
//
// Diagnostics (uDiagnostics.h, uStallWatch.h), all off until asked for and
// readable from any thread while the worker runs:
//   - each hand-over records where it was made (a defaulted TSourceLocation
//     argument: callers write nothing) and the handing thread; a run carries
//     the origin of the hand-over it runs;
//   - `SetOnFailure`: a structured report of each failure, next to the text
//     report, which keeps its form and goes out first (fkWorkerRun); a failure
//     that ends the thread is reported (fkThreadEnd) before the thread ends;
//   - `Counters`: Handed counts hand-overs, Ran and Failed count runs,
//     Pending the hand-overs stored since the worker last took one, Dropped
//     those still stored when the worker ended. Since wake-ups merge, runs and
//     hand-overs need not pair one to one here (many hand-overs, one run);
//   - `RunningCall`, and `SetStallWatch`: the run under way, and the watchdog
//     for runs longer than a limit.
// Waited and Ran of a failure report, and a run's exact start, are measured
// only while a failure callback is set: otherwise nothing reads the clock, and
// Waited and Ran are left empty. A stall watch alone reads no clock on the
// worker's path either: the watchdog times a run from when it first sees it,
// which is a lower bound short by at most a quarter of the limit (reports say
// so: ElapsedExact is false).
//
// Thread safety: `ExeProcInThread`, `StartThread`, `StopThread`, `WaitStop`,
// `SetOnFailure`, `Counters`, `RunningCall`, `SetStallWatch` and
// `ClearStallWatch` may be called from any thread. The callbacks, `TagID` and `Param` carry no
// guard: set them before the first hand-over and leave them alone while the
// worker may use them. No hand-over may be made once destruction has begun.
// `WaitThreadStop` and destruction belong to the owner's thread.
//
// Destruction (through the TThreadPtr that `TThread::Create` gave) runs one
// shutdown, `WaitThreadStop`, from the owner's thread and before any
// destructor runs (`BeforeDestruction`):
//   1. `StopThread`: sets `WaitStop`, which a long procedure watches;
//   2. `Terminate`;
//   3. wake the worker: parked, it resets its event, sees `Terminated`, runs
//      nothing and leaves its loop (`AfterLoop` runs);
//   4. wait until the worker has ended: a running procedure is waited for
//      (one that sleeps in `SleepExceptStopped` returns within one 50 ms
//      step), and nothing runs after it;
//   5. `ReleasePending`, the descendants' hook for what was handed over and
//      will now never run, has run exactly once by then: in the worker as its
//      last act, however its loop ended (or if it never began), or here for a
//      thread that was never started.
// A descendant may call `WaitThreadStop` earlier; later calls only find the
// worker ended. The destructors then free memory; nothing waits in them. The
// stored closure is released with the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "brisk/framework/detail/InPlace.h"
#include "brisk/framework/uDiagnostics.h"
#include "brisk/framework/uStallWatch.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/Procs.h"
#include "brisk/rtl/SyncObjs.h"

namespace brisk {

namespace detail {
class THandOverSlot;  // framework/src/worker/uHandOverSlot.h

// What ExeProcInThread stores as a closure: a callable without parameters that
// is neither a function pointer (the plain form) nor a bound method or a
// closure already.
template <class F>
concept CHandOverClosure = CCallableOtherThan<F, TProcRef> && !std::is_pointer_v<std::decay_t<F>> &&
                           !std::is_same_v<std::decay_t<F>, TMethod>;
}  // namespace detail

// A message callback: status and debug messages of a worker thread. Called
// synchronously in the thread that produces the message.
using TOnStatusMsg = std::function<void(const std::string& AMsg)>;

// Where a thread's debug report (a failure's text report) goes when the
// thread has no `OnDebugMsg` handler, so that no failure vanishes unseen:
// standard error, one report a line (its CR LF breaks written as line
// breaks), unless the program replaced it here. An empty sink drops such
// reports. Process-wide; any thread; gives the sink it replaces. A thread with
// a handler never uses it.
TOnStatusMsg SetDefaultDebugSink(TOnStatusMsg ASink);

class TSimpleThread : public TThread {
 public:
  using TGeneralProc = void (*)();
  using TObjectProc = TMethod;
  using TAnonymousProc = TProcRef;
  enum class TProcKind : std::uint8_t { pkGeneral, pkObject, pkAnonymous };

  // Store the procedure as the one to run next and wake the worker. Return at
  // once; the run happens in the worker thread. A null procedure is accepted
  // and fails, with an Exception, when its run comes. `AWhere` is the caller's
  // line, kept as the origin of the run.
  void ExeProcInThread(TGeneralProc AProc, TSourceLocation AWhere = TSourceLocation::current());
  void ExeProcInThread(TObjectProc AProc, TSourceLocation AWhere = TSourceLocation::current());
  void ExeProcInThread(TAnonymousProc AProc, TSourceLocation AWhere = TSourceLocation::current());
  // Any other callable without parameters (a lambda, with captures or
  // without, a std::function) is stored as a closure. Without this form a
  // lambda without captures would convert to the plain procedure as well as
  // to the closure, and the call would not compile.
  template <detail::CHandOverClosure F>
  void ExeProcInThread(F&& AProc, TSourceLocation AWhere = TSourceLocation::current()) {
    ExeProcInThread(TAnonymousProc(std::forward<F>(AProc)), AWhere);
  }

  // ---- Diagnostics (see the top of this file) ----

  // Receives each failure of this thread, in the worker, right after its
  // text report; an empty callback switches it off. What the callback raises
  // is handled as a failing text report is.
  void SetOnFailure(TOnFailure AOnFailure);
  // What the thread has done so far; lock-free.
  virtual TThreadCounters Counters() const;
  // The run (on a call-queue thread: the call) under way; empty when none is.
  std::optional<TRunningCall> RunningCall() const;
  // Puts the thread under the stall watchdog: a run (a call) longer than
  // ALimit, or a caller waiting for this thread longer than that, is reported
  // to AOnStall, on the watchdog thread (see uStallWatch.h). Named as Name()
  // is at this moment. Raises Exception when ALimit is not positive or
  // AOnStall is empty. Set it before destruction begins: the shutdown
  // switches it off.
  void SetStallWatch(std::chrono::milliseconds ALimit, TOnStall AOnStall);
  // The oldest run (call) handed over and not yet begun, for the stall
  // watchdog's reports; empty when none waits or the thread cannot tell (a
  // signalled worker keeps no more than one, and does not tell). Safe from
  // any thread.
  virtual std::optional<TPendingCall> OldestPending() const;
  // Switches the watch off; once it returns no report of it runs. On the
  // main thread it serves the main thread's hand-overs while it waits for a
  // report under way. Not from inside a report of this watch that another
  // thread waits for.
  void ClearStallWatch();

  // Clears `WaitStop`. Overrides call this first, then hand their work over.
  virtual void StartThread();
  // Sets `WaitStop`; wakes nothing and ends nothing.
  virtual void StopThread();

  bool WaitStop() const { return FWaitStop.load(std::memory_order_relaxed); }

  const TOnStatusMsg& OnStatusMsg() const { return FOnStatusMsg; }
  void SetOnStatusMsg(TOnStatusMsg AValue) { FOnStatusMsg = std::move(AValue); }
  const TOnStatusMsg& OnDebugMsg() const { return FOnDebugMsg; }
  void SetOnDebugMsg(TOnStatusMsg AValue) { FOnDebugMsg = std::move(AValue); }
  std::int32_t TagID() const { return FTagID; }
  void SetTagID(std::int32_t AValue) {
    FTagID = AValue;
    SetNameTag(std::to_string(AValue));
  }
  std::int32_t Param() const { return FParam; }
  void SetParam(std::int32_t AValue) { FParam = AValue; }

 protected:
  // `AAllowedActiveX` asks for COM around the worker's loop; false unless
  // given. There is no COM on this platform: the flag is kept and passed on,
  // and the bracket is empty.
  explicit TSimpleThread(bool AAllowedActiveX = false);
  // The worker has ended by now (see Destruction above).
  ~TSimpleThread() override;

  void Execute() override;

  // Receives a failure that the loop has just reported. Must not keep it.
  virtual void HandleException(const std::exception& E);
  // Run once in the worker thread, before the first wait and after the loop.
  // A thread terminated before it starts runs neither. A loop ended by a
  // fatal failure (see Failures above) skips `AfterLoop`: the failure left
  // the thread in a state the loop could not handle, so no further hook of
  // the subclass runs on it. What must be released however the loop ended
  // belongs in `ReleasePending`, which runs in every case.
  virtual void BeforeLoop();
  virtual void AfterLoop();
  // Releases what was handed over and will now never run. Runs exactly once,
  // when the worker can run nothing more: in the worker thread as its last
  // act (after `AfterLoop`, or after the failure that ended the loop), or, for
  // a thread that was never started, in `WaitThreadStop`. Empty here.
  virtual void ReleasePending();
  // For what a subclass keeps a while after work and then lets go (storage a
  // burst grew, say). Asked in the worker each time it is about to park: the
  // longest it may stay parked, in ms, before `ParkedLong` runs in the worker
  // and the question is asked again; INFINITE (the default) parks until the
  // next hand-over. A hand-over ends the park at once whatever the limit, so
  // the limit never delays work; only a thread that keeps something has a
  // timed park, so one at rest still costs nothing.
  virtual std::uint32_t ParkLimit();
  virtual void ParkedLong();
  // The same with a moment instead of a span, for what is due at a time (a
  // timer): the park ends by then too, to the precision of the system's timed
  // wait, and `ParkedLong` runs. max() (the default): no such moment.
  virtual std::chrono::steady_clock::time_point ParkDeadline();

  // Call the callback, if set, in the calling thread; otherwise drop the
  // status message, and hand the debug message to the default debug sink
  // (SetDefaultDebugSink). A failure of the callback goes to the caller.
  void DoOnStatusMsg(const std::string& AMsg);
  void DoOnDebugMsg(const std::string& AMsg);

  // Sleeps in 50 ms steps until more than `ATimeOut` ms have passed or
  // `WaitStop` is set; `StopThread` ends it within one step.
  void SleepExceptStopped(std::uint32_t ATimeOut);

  // The shutdown (see Destruction above): StopThread, Terminate, wake, wait
  // until the worker has ended, and `ReleasePending` if the worker did not
  // run it. The second time it finds the worker ended and returns at once.
  // From the owner's thread, never from the worker itself.
  void WaitThreadStop();

  // Runs WaitThreadStop.
  void BeforeDestruction() override;

  // True once the worker has left its loop, however it left it. Worker only.
  bool LoopEnded() const { return FLoopEnded; }

  // ---- For subclasses that drain work of their own ----

  // Wakes the worker for work that the subclass keeps itself (a call
  // queue's pending calls), apart from the stored procedure: the worker's
  // next pass runs `AnswerDoorbell` once, ahead of the stored procedure when
  // that is due too. Rings merge as hand-overs do: any number before a pass
  // give one answer; one made while the answer runs gives one more pass.
  // The stored procedure is untouched, so a hand-over through
  // `ExeProcInThread` and the subclass's own work never displace each
  // other. Any thread; on the worker it marks the next pass without
  // touching the event.
  void RingDoorbell() noexcept;
  // What a ring runs, on the worker; nothing here. A std::exception that
  // escapes it is reported as a failing run is (four lines, then
  // fkWorkerRun); anything else ends the thread.
  virtual void AnswerDoorbell();

  TStallWatch& StallWatch() { return FStallWatch; }
  const TStallWatch& StallWatch() const { return FStallWatch; }
  // True while a failure callback is set: then runs and hand-overs are
  // timed. One relaxed load.
  bool Timed() const noexcept { return FTimed.load(std::memory_order_relaxed); }
  // Hands `AReport` to the failure callback, if one is set, filling in the
  // thread's name. Worker only.
  void ReportFailure(TFailureReport& AReport);
  // Reports, as fkThreadEnd, the failure in AReport.Failure that is about to
  // end the thread, once: the first report wins, so the loop's own catch as
  // the failure leaves it adds nothing to a report made closer to where it
  // was raised. What the callback raises is dropped. Worker only.
  void ReportThreadEnd(TFailureReport& AReport);

  std::atomic<bool> FWaitStop{false};

 private:
  void ThreadLoop();
  TWaitResult Park(std::uint32_t ALimit, std::chrono::steady_clock::time_point ADeadline);
  void RunPass();
  void RunHandOver();
  void AnswerDoorbellReported();
  void DoOnException(const std::exception& E, const TFailureReport& AReport);
  void UpdateTimed();
  void WakeUp();
  void WakeAfterHandOver();
  // Runs ReleasePending in the worker, whatever ended its loop.
  void DoTerminate() final;
  void ReleasePendingOnce();

  // The procedure to run next, and its kind.
  detail::TInPlace<detail::THandOverSlot, 16 * sizeof(void*)> FHandOver;
  TEvent FEvent;
  // Rung by RingDoorbell, taken by the worker's next pass.
  std::atomic<bool> FDoorbell{false};
  // The worker handed itself something: run again without waiting on the
  // event. Worker only.
  bool FRunAgain = false;
  // The worker has left its loop. Worker only.
  bool FLoopEnded = false;
  // `ReleasePending` has run. Worker only, or the owner once the worker has
  // ended.
  bool FPendingReleased = false;
  const bool FActiveX;
  TOnStatusMsg FOnStatusMsg;
  TOnStatusMsg FOnDebugMsg;
  std::int32_t FTagID = 0;
  std::int32_t FParam = 0;

  TStallWatch FStallWatch;
  std::atomic<bool> FTimed{false};
  // Guards FOnFailure, for SetOnFailure from any thread; the worker takes it
  // only to report.
  mutable std::mutex FDiagnosticsLock;
  TOnFailure FOnFailure;
  // Worker only: the hand-over number that the worker last took, a run's
  // count of runs and failures, and whether the thread-ending report has gone.
  detail::TSoleWriterCount FTakenUpTo;
  detail::TCallCounters FRunCounters;
  bool FEndReported = false;
};

namespace detail {

// The sleep of SleepExceptStopped on any clock with `GetTickCount()` and
// `Sleep(ms)`, so that it can be checked on a clock that a test drives.
template <class Clock>
void SleepExceptStoppedOn(Clock& AClock, const std::atomic<bool>& AStop, std::uint32_t ATimeOut) {
  constexpr std::uint32_t kStep = 50;
  // Elapsed time adds up step by step in 64 bits: a total kept in 32 bits
  // wraps before it can exceed a time-out within one step of 2^32 ms, and the
  // sleep would never end. Each step's own difference is unsigned 32-bit, so
  // it is right across the wrap of the counter.
  std::uint64_t elapsed = 0;
  std::uint32_t last = AClock.GetTickCount();
  while (!AStop.load(std::memory_order_relaxed)) {
    AClock.Sleep(kStep);
    const std::uint32_t now = AClock.GetTickCount();
    elapsed += static_cast<std::uint32_t>(now - last);
    last = now;
    if (elapsed > ATimeOut) break;
  }
}

}  // namespace detail

}  // namespace brisk
