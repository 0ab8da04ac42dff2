// TBriskThread: a worker thread that runs calls handed to it by any number of
// other threads, one at a time, in the order in which they were appended.
//
//   Queue(call, debugInfo)        appends the call and returns at once;
//   Synchronize(call, debugInfo)  appends the call and returns once it has run;
//   Invoke(function, debugInfo)   the same, and gives back what the function
//                                 returned or raises what it raised;
//   SynchronizeFor(call, limit, debugInfo)
//                                 Synchronize that gives up when the call has
//                                 not started within the limit, and says so.
//
// A call is a bound method (TThreadMethod) or a closure (TThreadProcedure).
//
// Ordering: calls never overlap. If Queue(a) or Synchronize(a) returns before
// Queue(b) or Synchronize(b) is called, a runs before b; so calls handed over
// by one thread run in that thread's order. (A Synchronize made inside a call
// is the one exception: it runs at once, see below.) What a call wrote is visible to
// the caller when Synchronize returns, and the call's closure (with what it
// captured) has been released by then. A call may Queue further calls: they
// run after the calls already waiting.
//
// Failures: a call that raises a std::exception is reported through
// `OnDebugMsg` as "DebugInfo:<text>" CR LF "ErrMsg:<what()>" (no line break at
// the end); its Synchronize caller returns normally and the next call runs.
// A debug callback that raises a std::exception while it reports is handled
// like a failing procedure of the worker loop (its four-line report goes to
// the same callback) and the queue goes on. A call that raises anything else,
// or a report that fails twice, ends the thread; the failing call's
// Synchronize caller is released all the same, and so is every caller of the
// calls behind it (those never run). A caller whose call did not run to its
// end is never told it did: Synchronize and Invoke raise EThreadEnded
// ("... ended before the call ran", or "... ended during the call" when the
// call or its report ended the thread), and SynchronizeFor gives false for a
// call that never started and raises EThreadEnded for one that ended the
// thread.
//
// Thread safety: Queue and Synchronize may be called from any thread.
// Synchronize called on the call-queue thread itself (from inside a call)
// runs the call at once, in place, with the same failure report, instead of
// waiting for itself. Queue or Synchronize on a thread whose loop has ended
// runs nothing and raises EThreadEnded, on the call-queue thread too (from
// `AfterLoop`, or from the destructor of a closure that is being dropped).
// The raw hand-over of TSimpleThread (`ExeProcInThread`) is not offered
// here; reached through a TSimpleThread& it is a run of the worker like any
// other, between two calls, and leaves the queue alone: the queue wakes its
// worker through a doorbell of its own.
//
// Memory: records come from slabs that grow with the backlog, and the list
// grows with it too. Once a backlog has drained and the thread has then
// stayed idle, or kept its backlog within the reserve, for a quarter of a
// second, what is beyond a reserve of 4032 records (about 190 KiB) and list
// room for 4096 calls is given back, so a burst does not keep its peak, even
// under periodic calls, and one that follows sooner reuses it; a steady
// stream within the reserve allocates nothing.
//
// No wait closes a cycle: a wait on a call-queue thread that would close a
// cycle of waits is refused before anything is appended, with EDeadlock (see
// uCallErrors.h for which waits take part and what the message names).
//
// The main thread serves while it waits: blocked in Synchronize, Invoke or
// SynchronizeFor it keeps running the calls handed to the main thread
// (TThread::Synchronize, TThread::Queue), one at a time and in their order,
// so a call that itself waits for the main thread completes. Like a nested
// event loop, a wait inside a hand-over lets later hand-overs run. A queued
// call of the main thread that fails meanwhile is raised once the wait is
// over (the first, if several fail; the call waited for has run or been
// released by then); when the wait is inside a hand-over, that failure is the
// hand-over's runner's instead: it leaves the CheckSynchronize that runs the
// hand-over once the hand-over has returned, as if it had run after it.
//
// Diagnostics (uDiagnostics.h, uStallWatch.h), as for the worker thread
// (uSimpleThread.h) but call by call:
//   - every call records where it was handed over (a defaulted
//     TSourceLocation argument: no caller writes anything) and the handing
//     thread;
//   - `SetOnFailure`: a failing call is reported (fkCall) right after its
//     "DebugInfo:"/"ErrMsg:" text, with its debug text, origin, and, while the
//     thread is timed, how long it waited from the hand-over to its start
//     (Waited) and how long it ran (Ran). A call that ends the thread is
//     reported (fkThreadEnd) before the thread ends; one run in place inside
//     another call raises into that call, which is reported if it lets the
//     failure through. An Invoke's failure goes to its caller, not here;
//   - `Counters`: Handed counts hand-overs, refused ones included; each ends
//     as Ran (its run ended; Failed counts those that raised into the
//     report), Dropped (still pending when the thread ended), Withdrawn
//     (SynchronizeFor gave up on it) or Refused (raised EThreadEnded, or the
//     queue could not take it); once nothing more is handed over and nothing
//     runs, Handed = Ran + Dropped + Withdrawn + Refused + Pending. A
//     Synchronize or SynchronizeFor run in place on the worker counts as
//     handed and ran; an Invoke made there is a plain call and counts as
//     nothing;
//   - `RunningCall` and `SetStallWatch`: the call under way, and the watchdog
//     for a call that runs longer than the limit and for a caller that waits
//     in Synchronize, Invoke or SynchronizeFor longer than that;
//   - `AssertWorkerThread`, `AssertNotWorkerThread`: for code that must (or
//     must not) run on this thread's worker.
// The hand-over time is read from the clock only while a failure callback is
// set; otherwise Waited and Ran are empty.
//
// Destruction follows the worker thread's (uSimpleThread.h): the call in
// progress finishes first; no further call runs. The queue is then closed
// (`ReleasePending`): pending queued calls are dropped and their closures
// released; callers still blocked in Synchronize or Invoke are released with
// EThreadEnded (SynchronizeFor gives false). None of
// them needs the object once released, so its destruction waits for none of
// them; nothing leaks.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/framework/detail/CallWait.h"
#include "brisk/framework/detail/InPlace.h"
#include "brisk/framework/detail/Invoke.h"
#include "brisk/framework/detail/StopToken.h"
#include "brisk/framework/uCallErrors.h"
#include "brisk/framework/uCallTimer.h"
#include "brisk/framework/uSimpleThread.h"
#include "brisk/rtl/Procs.h"

namespace brisk {

// The call-queue thread: its contract is at the top of this file.
class TBriskThread : public TSimpleThread {
 public:
  // The call goes to the end of the queue; Queue returns at once, Synchronize
  // once the call has run (see the top of this file). `ADebugInfo` is kept
  // only for the failure report, `AWhere` (the caller's line) for the
  // diagnostics. Both raise EThreadEnded once the loop has ended.
  void Queue(TThreadMethod AMethod, std::string_view ADebugInfo = {},
             TSourceLocation AWhere = TSourceLocation::current());
  void Queue(TThreadProcedure AProcedure, std::string_view ADebugInfo = {},
             TSourceLocation AWhere = TSourceLocation::current());
  void Synchronize(TThreadMethod AMethod, std::string_view ADebugInfo = {},
                   TSourceLocation AWhere = TSourceLocation::current());
  void Synchronize(TThreadProcedure AProcedure, std::string_view ADebugInfo = {},
                   TSourceLocation AWhere = TSourceLocation::current());

  // With a priority (TCallPriority): a high call runs before the normal
  // calls pending when the worker next takes calls; an idle one only once
  // no high or normal call is pending, so a steady stream of those starves
  // it. Calls of one priority keep their order. A call run in place ignores
  // its priority.
  void Queue(TThreadProcedure AProcedure, TCallPriority APriority, std::string_view ADebugInfo = {},
             TSourceLocation AWhere = TSourceLocation::current());
  void Synchronize(TThreadProcedure AProcedure, TCallPriority APriority,
                   std::string_view ADebugInfo = {},
                   TSourceLocation AWhere = TSourceLocation::current());

  // Synchronize that gives back the call's outcome:
  //   int n = calls->Invoke([&] { return ledger.size(); });
  // Returns what AFunction returned (void too); whatever it raised, any
  // thrown object, is raised again here instead of going to OnDebugMsg, and
  // the thread goes on. On the call-queue thread itself it runs at once, in
  // place. Raises EThreadEnded when the loop has ended or ends before the
  // call ran, EDeadlock when the wait would close a cycle.
  //
  // Which object is called, the same from any thread and in place: a
  // function object the caller names (an lvalue) is called itself, by
  // reference, so what the call changes in it (a `mutable` member, a
  // non-const operator()) is there once Invoke returns. So is a temporary
  // (an rvalue, std::move(f) too), unless it is of a pointer's size,
  // trivially copyable, and its result cannot point into it (none, a number,
  // an enumeration): then a copy moved into the call is called, with the
  // temporary's constness, and f keeps its own state. A function, named
  // with `&` or without, is called through its pointer.
  //
  // Allocates nothing beyond Synchronize: the closure handed over holds a
  // reference to the caller's outcome and one to AFunction, or the copy.
  template <class F>
  std::invoke_result_t<F&> Invoke(F&& AFunction, std::string_view ADebugInfo = {},
                                  TSourceLocation AWhere = TSourceLocation::current()) {
    return InvokeWith(std::forward<F>(AFunction), nullptr, ADebugInfo, AWhere);
  }

  // Synchronize with a limit on the wait for the call to start. True when the
  // call ran (a failure goes to OnDebugMsg as for Synchronize). False when it
  // had not started once ALimit passed: it is then taken back, never runs,
  // and its closure is released before SynchronizeFor returns; false too when
  // the thread ended before it ran. Once started, a call is waited for to the
  // end however long it takes, since it may use what the caller's frame
  // holds. A call is either run or withdrawn, never both. On the call-queue
  // thread itself it runs at once and gives true. Raises EThreadEnded when the
  // loop has already ended, EDeadlock when the wait would close a cycle.
  [[nodiscard]] bool SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                    std::string_view ADebugInfo = {},
                                    TSourceLocation AWhere = TSourceLocation::current());
  [[nodiscard]] bool SynchronizeFor(TThreadMethod AMethod, std::chrono::milliseconds ALimit,
                                    std::string_view ADebugInfo = {},
                                    TSourceLocation AWhere = TSourceLocation::current());

  // Later and periodic calls: QueueAfter runs the call once ADelay has
  // passed, QueueAt once ADue has come, QueueEvery every APeriod (the first
  // time after one period) at a fixed rate: a tick that comes late runs
  // late, and the ticks it missed fold into it instead of following in a
  // burst. Time is the steady clock's; a zero or past time means at once,
  // as Queue. A call that comes due joins the queue when the worker next
  // takes calls (at once when it is idle), ahead of the calls it takes with
  // it; calls due at one moment run in the order they were scheduled. The
  // worker parks until the first comes due. The handle cancels (uCallTimer.h);
  // the thread's end drops what has not run. Each run counts as a call
  // handed over and run. Raise EThreadEnded once the loop has ended;
  // QueueEvery raises Exception for a period that is not positive.
  TTimerHandle QueueAfter(std::chrono::nanoseconds ADelay, TThreadProcedure ACall,
                          std::string_view ADebugInfo = {},
                          TSourceLocation AWhere = TSourceLocation::current());
  TTimerHandle QueueAt(std::chrono::steady_clock::time_point ADue, TThreadProcedure ACall,
                       std::string_view ADebugInfo = {},
                       TSourceLocation AWhere = TSourceLocation::current());
  TTimerHandle QueueEvery(std::chrono::nanoseconds APeriod, TThreadProcedure ACall,
                          std::string_view ADebugInfo = {},
                          TSourceLocation AWhere = TSourceLocation::current());

  // Cancellation: these forms take a std::stop_token. A stop asked for
  // before the call starts withdraws it, once: it never runs, its closure is
  // released (a waited-for call's at once, a queued call's when the worker
  // reaches it), it counts as Withdrawn, Synchronize and Invoke raise
  // ECancelled and SynchronizeFor gives false. A stop asked for already
  // appends nothing to wait for. Asked for once the call has started, the
  // stop is the call's to heed: CurrentStopToken gives it. A queued closure
  // of one pointer's size travels with its token without allocating.
  template <class F>
  requires std::invocable < std::decay_t<F>
  & > void Queue(F&& ACall, std::stop_token AStop, std::string_view ADebugInfo = {},
                 TSourceLocation AWhere = TSourceLocation::current()) {
    using TCall = std::decay_t<F>;
    if constexpr (detail::kMayBeEmpty<TCall> || std::is_same_v<TCall, TThreadProcedure>) {
      // Holding nothing, it runs nothing, as without a token.
      if (!ACall) {
        Queue(TThreadProcedure(), ADebugInfo, AWhere);
        return;
      }
    }
    Append(TSyncRec{detail::TStoppable<TCall>{std::move(AStop), std::forward<F>(ACall)}, nullptr,
                    TDebugText(ADebugInfo, AWhere)});
  }
  void Synchronize(TThreadProcedure AProcedure, const std::stop_token& AStop,
                   std::string_view ADebugInfo = {},
                   TSourceLocation AWhere = TSourceLocation::current());
  template <class F>
  std::invoke_result_t<F&> Invoke(F&& AFunction, std::stop_token AStop,
                                  std::string_view ADebugInfo = {},
                                  TSourceLocation AWhere = TSourceLocation::current()) {
    return InvokeWith(std::forward<F>(AFunction), &AStop, ADebugInfo, AWhere);
  }
  [[nodiscard]] bool SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                    const std::stop_token& AStop, std::string_view ADebugInfo = {},
                                    TSourceLocation AWhere = TSourceLocation::current());
  TTimerHandle QueueAfter(std::chrono::nanoseconds ADelay, TThreadProcedure ACall,
                          const std::stop_token& AStop, std::string_view ADebugInfo = {},
                          TSourceLocation AWhere = TSourceLocation::current());
  TTimerHandle QueueEvery(std::chrono::nanoseconds APeriod, TThreadProcedure ACall,
                          const std::stop_token& AStop, std::string_view ADebugInfo = {},
                          TSourceLocation AWhere = TSourceLocation::current());
  // The token of the call running on the calling thread, when it was handed
  // over with one; an empty token otherwise.
  static std::stop_token CurrentStopToken() noexcept;

  // The queue's counts (see the top of this file); lock-free.
  TThreadCounters Counters() const override;
  // The oldest call waiting in the queue; its age is known while the thread
  // times its calls (a failure callback is set).
  std::optional<TPendingCall> OldestPending() const override;

  // True on the worker while it still runs calls, where a Synchronize or an
  // Invoke runs in place. False on any other thread, and on the worker once
  // its queue has closed (in AfterLoop, or while pending calls are dropped),
  // where they raise EThreadEnded instead. For code that may run either way.
  bool RunsCallsInPlace() const noexcept;

  // Raise EWrongThread unless the caller is (or is not) this thread's worker,
  // naming the thread, the calling thread and the caller's line.
  void AssertWorkerThread(TSourceLocation AWhere = TSourceLocation::current()) const;
  void AssertNotWorkerThread(TSourceLocation AWhere = TSourceLocation::current()) const;

 protected:
  // `AAllowedActiveX` as for TSimpleThread: false unless given.
  explicit TBriskThread(bool AAllowedActiveX = false);
  // By the time it runs the worker has ended and every pending call has been
  // released (`ReleasePending`, see the Destruction paragraph of
  // uSimpleThread.h): what is left is memory. It waits only for a
  // SynchronizeFor caller that is taking its call back at that moment, or for
  // a coroutine's cancelled sleep that is handing its resumption over (one
  // hold of the list's lock, no user code).
  ~TBriskThread() override;

  // Closes the queue to further calls, then releases the calls that will
  // never run: each closure is released and each waiting caller returns.
  void ReleasePending() override;
  // A burst's storage is given back once the drained queue has stayed idle
  // a while, not as it drains: bursts that come close together then do not
  // each fault it in again.
  std::uint32_t ParkLimit() override;
  void ParkedLong() override;
  // The first later call's due time (QueueAfter and its kin).
  std::chrono::steady_clock::time_point ParkDeadline() override;
  // Drains the queue: runs what is pending, in order, batch by batch.
  void AnswerDoorbell() override;

 private:
  friend class TThread;
  friend class TResumeOn;
  friend struct detail::TTestAccess;
  // The queue, its diagnostics and the worker's pace (uBriskThread.cpp).
  struct TState;
  struct TStopWithdrawal;
  struct TWithdrawGate;
  enum class TRunFrom : std::uint8_t { Queue, InPlace };

  using TSimpleThread::ExeProcInThread;

  // The caller's half of Synchronize and Invoke: appends a call that ASignal
  // waits for and waits. AThreadType is read while the object surely lives:
  // a thread that ends before the call ran releases us and may be gone by
  // the time we raise.
  void SynchronizeAndWait(TSyncRec&& ARec, detail::TCallWait& ASignal,
                          const std::type_info& AThreadType, std::string_view ADebugInfo,
                          TSourceLocation AWhere, const std::stop_token* AStop = nullptr,
                          TCallPriority APriority = TCallPriority::cpNormal);
  template <class F>
  std::invoke_result_t<F&> InvokeWith(F&& AFunction, const std::stop_token* AStop,
                                      std::string_view ADebugInfo, TSourceLocation AWhere) {
    using R = std::invoke_result_t<F&>;
    using TCopy = detail::TInvokeCopy<F>;
    if (IsCurrentThread()) {
      // As for Synchronize: once the loop has ended nothing runs here.
      if (!RunsCallsInPlace()) RaiseHasEnded();
      if (AStop != nullptr && AStop->stop_requested()) RaiseCancelled();
      const std::optional<detail::TStopScope> scope =
          AStop != nullptr ? std::optional<detail::TStopScope>(std::in_place, *AStop)
                           : std::nullopt;
      if constexpr (detail::kInvokeCarriesCopy<F>) {
        // The copy, as from another thread.
        TCopy function(std::forward<F>(AFunction));
        return function();
      } else {
        return AFunction();
      }
    }
    detail::TInvokeWait<R> wait;
    TSyncRec rec{nullptr, nullptr, TDebugText(ADebugInfo, AWhere)};
    if constexpr (detail::kInvokeCarriesCopy<F>) {
      rec.FCall = [&wait, function = TCopy(std::forward<F>(AFunction))]() mutable {
        wait.Outcome.RunFrom(static_cast<TCopy&>(function));
      };
    } else {
      rec.FCall = [&wait, &AFunction] { wait.Outcome.RunFrom(AFunction); };
    }
    SynchronizeAndWait(std::move(rec), wait.Signal, typeid(*this), ADebugInfo, AWhere, AStop);
    return wait.Outcome.Take();
  }
  [[noreturn]] static void RaiseCancelled();
  // Takes a waited-for call back from AThread unless the worker claimed it
  // first or the thread object has gone (the gate is shut; AThread is not
  // touched then); AByStop: its stop token asked for it (a cancellation).
  static bool WithdrawBehindGate(TWithdrawGate& AGate, TBriskThread* AThread, PSyncRec ARec,
                                 detail::TCallWait& ASignal, bool AByStop);
  // For a coroutine whose sleep its stop cut short (uBriskAwait.cpp): the
  // gate, taken while the object surely lives, and a Queue to AThread that
  // happens only while the gate is open, that is while the object lives.
  std::shared_ptr<TWithdrawGate> CallGate() const;
  static bool QueueBehindGate(TWithdrawGate& AGate, TBriskThread* AThread, TThreadProcedure&& ACall,
                              std::string_view ADebugInfo);
  [[noreturn]] void RaiseHasEnded() const;
  void SynchronizeWith(TThreadProcedure&& AProcedure, const std::stop_token* AStop,
                       TCallPriority APriority, std::string_view ADebugInfo,
                       TSourceLocation AWhere);
  PSyncRec Append(TSyncRec&& ARec, bool AWithdrawable = false,
                  TCallPriority APriority = TCallPriority::cpNormal);
  void HandInPlace();
  void TakeBatch();
  void AwaitAppendBriefly(std::uint64_t ASeen);
  void LetCallsGather();
  bool RunFirstOfBatch();
  void RunDueTimers();
  TTimerHandle Schedule(std::chrono::steady_clock::time_point ADue,
                        std::chrono::nanoseconds APeriod, TThreadProcedure&& ACall,
                        std::string_view ADebugInfo, TSourceLocation AWhere,
                        const std::stop_token* AStop = nullptr);
  bool SynchronizeForWith(TThreadProcedure& AProcedure, std::chrono::milliseconds ALimit,
                          const std::stop_token* AStop, std::string_view ADebugInfo,
                          TSourceLocation AWhere);
  template <TRunFrom AFrom>
  detail::TCallEnd RunCall(TSyncRec& ARec, const detail::TCallStamp& AStamp);

  static constexpr std::size_t kStateBytes = 1024;
  detail::TInPlace<TState, kStateBytes, 64> FState;
};

}  // namespace brisk
