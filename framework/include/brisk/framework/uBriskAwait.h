// Awaiters that move a C++20 coroutine onto a call-queue thread or onto the
// main thread:
//
//   co_await brisk::ResumeOn(*calls);        // goes on as a call on `calls`
//   co_await brisk::ResumeOnMainThread();    // goes on on the main thread
//
// Each suspends the coroutine and hands its resumption over as a queued call:
// `ResumeOn` through TBriskThread::Queue, `ResumeOnMainThread` through
// TThread::Queue. So the coroutine goes on in the same order as any other
// call of that thread: after the calls appended before the hop, before those
// appended after it, never at the same time as another call. What the
// coroutine wrote before the hop is visible where it goes on. The hop always
// goes through the queue, also when the coroutine already runs on the target
// thread: it then lets the calls waiting there run first.
//
// They work with any coroutine type (they need nothing but <coroutine>) and
// are used once each, by the co_await that they appear in.
//
// When the call-queue thread ends first, the coroutine is never destroyed by
// us and never left suspended: it is resumed and its co_await raises
// EThreadEnded,
//  - at once, in the awaiting thread, when the thread's loop had ended already
//    (its Queue refused the call);
//  - otherwise when the thread drops the pending call (it ended, or its owner
//    released it, before the call's turn came), in the thread that drops it:
//    the call-queue thread as it ends, or the owner's thread for a thread
//    that never started. The coroutine then goes on in that thread, where it
//    must not release the call-queue thread object; it would normally just
//    unwind (let the exception travel up, or co_return).
// The main thread's queue drops nothing: a coroutine that hops there waits
// until the main thread runs `CheckSynchronize` (or `WaitFor`).
//
// In a coroutine whose promise carries a stop token (brisk::TTask, given one
// by WithStopToken, uTask.h), each hop heeds it: once a stop is asked for,
// the co_await raises ECancelled at once, in the awaiting thread, without
// suspending; a stop that comes while a ResumeAfter or SleepFor waits for its
// time cuts the wait short, and the coroutine goes on at once as a call on
// the same thread, where the co_await raises ECancelled (or, when the thread
// has stopped taking calls by then, in the thread that asked for the stop).
// A hop that is already queued when the stop comes goes on as usual.
//
// Requires: the call-queue thread object outlives the co_await's hand-over
// (no hand-over once its destruction has begun, as for Queue). The
// coroutine's frame outlives the hop: destroying it (its handle's destroy(),
// or the owner of a task dropping it) while the hop is queued is a use after
// free when the queued call resumes it, as with any awaiter that hands a
// handle to another thread. Resuming the
// coroutine should not raise (a promise whose `unhandled_exception` keeps the
// failure does not); if it does, the failure is that of the call: reported
// through the call-queue thread's `OnDebugMsg` with `ADebugInfo`, raised out
// of `CheckSynchronize` on the main thread, and fatal (std::terminate) when
// the call was being dropped.
//
// Thread safety: `ResumeOn` and `ResumeOnMainThread` may be awaited in any
// thread, by any number of coroutines at once.
#pragma once

#include <chrono>
#include <concepts>
#include <coroutine>
#include <exception>
#include <stop_token>
#include <string_view>

#include "brisk/framework/uBriskThread.h"

namespace brisk {

class TResumeOn;

namespace detail {
// A promise whose coroutine heeds a stop token: TTask's.
template <class Promise>
concept CStoppablePromise = requires(const Promise& APromise) {
  { APromise.StopToken() } -> std::convertible_to<std::stop_token>;
};
}  // namespace detail

// The coroutine goes on as a call on `AThread`. `ADebugInfo` names the call in
// the thread's failure report; it is read before the co_await suspends.
TResumeOn ResumeOn(TBriskThread& AThread, std::string_view ADebugInfo = {});

// The coroutine goes on on the main thread, in `CheckSynchronize`.
TResumeOn ResumeOnMainThread();

// The awaiter that `ResumeOn` and `ResumeOnMainThread` give.
class [[nodiscard]] TResumeOn {
 public:
  static bool await_ready() noexcept { return false; }
  // Hands the resumption over; false (go on at once, and raise from
  // await_resume) when the hand-over was refused or the stop asked for.
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> ACoroutine) {
    if constexpr (detail::CStoppablePromise<Promise>) {
      return Suspend(ACoroutine, ACoroutine.promise().StopToken());
    } else {
      return Suspend(ACoroutine, std::stop_token());
    }
  }
  // Raises EThreadEnded when the thread ended before the coroutine could go
  // on there, ECancelled when its stop came first.
  void await_resume() const;

 private:
  friend TResumeOn ResumeOn(TBriskThread& AThread, std::string_view ADebugInfo);
  friend TResumeOn ResumeOnMainThread();
  friend TResumeOn ResumeAfter(TBriskThread& AThread, std::chrono::nanoseconds ADelay,
                               std::string_view ADebugInfo);
  TResumeOn(TBriskThread* AThread, std::string_view ADebugInfo,
            std::chrono::nanoseconds ADelay = {}) noexcept
      : FThread(AThread), FDebugInfo(ADebugInfo), FDelay(ADelay) {}

  // The queued call that resumes the coroutine; defined in uBriskAwait.cpp.
  class TResumeCall;
  bool Suspend(std::coroutine_handle<> ACoroutine, std::stop_token AStop);

  TBriskThread* const FThread;  // null: the main thread
  const std::string_view FDebugInfo;
  // Zero: at once (Queue); otherwise a later call (QueueAfter).
  const std::chrono::nanoseconds FDelay;
  std::coroutine_handle<> FCoroutine;
  std::stop_token FStop;
  // Written before the coroutine is resumed, by whichever thread resumes it.
  std::exception_ptr FFailure;
};

}  // namespace brisk
