// Coroutines that need no promise type of the user's:
//
//   brisk::TTask<int> Count(TBriskThread& AThread) {
//     co_await brisk::ResumeOn(AThread);     // go on as a call on AThread
//     co_await brisk::SleepFor(10ms);        // on AThread's timers
//     co_return 42;
//   }
//   int n = brisk::SyncWait(Count(*thread));  // block for the result
//
// TTask<T> is lazy: the coroutine starts when it is awaited (or handed to
// SyncWait), in the awaiting thread, and when it ends the awaiting coroutine
// goes on at once in the thread where it ended (symmetric transfer: in an
// optimised build no stack grows however long a chain of tasks; builds that
// turn tail calls off, sanitizer builds among them, grow it). What it returns, or raises,
// comes out of the co_await. A task is awaited once; it owns its frame and
// destroys it as it goes.
//
// SyncWait(task) runs the task and blocks until it has ended, then gives its
// result or raises its failure. On the main thread it serves the main
// thread's hand-overs meanwhile (as TBriskThread::Synchronize does), so a
// task that hops to the main thread completes.
//
// SleepFor(d) goes on after d, as a call on the call-queue thread that runs
// the coroutine (a timer of that thread; Exception where no call-queue
// thread runs it); ResumeAfter(thread, d) goes on after d on the thread
// given. Both are ResumeOn with a delay (uBriskAwait.h): when the thread
// ends first, the coroutine goes on with EThreadEnded.
//
// Cancellation: WithStopToken(task, token) gives a task a std::stop_token,
// and a task awaited by one that has a token takes that token unless it was
// given its own. The task reads it with `co_await TaskStopToken()`. Its hops
// heed it (uBriskAwait.h): once the stop is asked for, each ResumeOn,
// ResumeAfter or SleepFor raises ECancelled, and a sleep under way ends at
// once, on its thread, with ECancelled. Code between hops is not
// interrupted: a long stretch of it looks at the token itself.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brisk/framework/uBriskAwait.h"
#include "brisk/framework/uSyncObjs.h"
#include "brisk/rtl/Classes.h"

namespace brisk {

template <class T = void>
class [[nodiscard]] TTask;

namespace detail {

struct TSyncWaitDriver;
template <class T>
TSyncWaitDriver DriveTask(TTask<T>& ATask);

// What a task's promise keeps of its end, for each kind of result.
template <class T>
struct TTaskResult {
  std::optional<T> Value;
  void return_value(T AValue) { Value.emplace(std::move(AValue)); }
  T Take() { return std::move(*Value); }
};
template <>
struct TTaskResult<void> {
  void return_void() noexcept {}
  void Take() noexcept {}
};

template <class T>
struct TTaskPromise : TTaskResult<T> {
  std::exception_ptr Failure;
  std::coroutine_handle<> Awaiting = std::noop_coroutine();
  std::stop_token Stop;

  const std::stop_token& StopToken() const noexcept { return Stop; }

  TTask<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct TBackToAwaiting {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<TTaskPromise> AFrame) noexcept {
        return AFrame.promise().Awaiting;
      }
      void await_resume() noexcept {}
    };
    return TBackToAwaiting{};
  }
  void unhandled_exception() noexcept { Failure = std::current_exception(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] TTask {
 public:
  using promise_type = detail::TTaskPromise<T>;

  TTask(TTask&& AOther) noexcept : FFrame(std::exchange(AOther.FFrame, nullptr)) {}
  TTask& operator=(TTask&& AOther) noexcept {
    if (this != &AOther) {
      if (FFrame) FFrame.destroy();
      FFrame = std::exchange(AOther.FFrame, nullptr);
    }
    return *this;
  }
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;
  ~TTask() {
    if (FFrame) FFrame.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> AAwaiting) noexcept {
    promise_type& promise = FFrame.promise();
    if constexpr (detail::CStoppablePromise<Promise>) {
      if (!promise.Stop.stop_possible()) promise.Stop = AAwaiting.promise().StopToken();
    }
    promise.Awaiting = AAwaiting;
    return FFrame;
  }
  T await_resume() { return TakeResult(); }

 private:
  friend promise_type;
  template <class U>
  friend U SyncWait(TTask<U> ATask);
  template <class U>
  friend TTask<U> WithStopToken(TTask<U> ATask, const std::stop_token& AStop) noexcept;
  template <class U>
  friend detail::TSyncWaitDriver detail::DriveTask(TTask<U>& ATask);
  explicit TTask(std::coroutine_handle<promise_type> AFrame) noexcept : FFrame(AFrame) {}

  T TakeResult() {
    if (FFrame.promise().Failure) std::rethrow_exception(FFrame.promise().Failure);
    return FFrame.promise().Take();
  }

  // Awaited by SyncWait's driver: runs the task to its end and leaves what
  // it returned or raised in place, for SyncWait to take once.
  struct TRunToEnd {
    std::coroutine_handle<promise_type> Frame;
    static bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> AAwaiting) noexcept {
      Frame.promise().Awaiting = AAwaiting;
      return Frame;
    }
    static void await_resume() noexcept {}
  };

  std::coroutine_handle<promise_type> FFrame;
};

template <class T>
TTask<T> detail::TTaskPromise<T>::get_return_object() noexcept {
  return TTask<T>(std::coroutine_handle<TTaskPromise>::from_promise(*this));
}

namespace detail {

// Starts a task and sets an event once it has ended, from whichever thread
// it ended in; the frame stays for the waiting thread to destroy.
struct TSyncWaitDriver {
  struct promise_type {
    TEvent* Done = nullptr;
    bool MainWaiter = false;
    TSyncWaitDriver get_return_object() noexcept {
      return TSyncWaitDriver{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    static std::suspend_always initial_suspend() noexcept { return {}; }
    static auto final_suspend() noexcept {
      struct TSignal {
        static bool await_ready() noexcept { return false; }
        static void await_suspend(std::coroutine_handle<promise_type> AFrame) noexcept {
          const bool mainWaiter = AFrame.promise().MainWaiter;
          // The waiting thread may destroy the frame as soon as this is set.
          AFrame.promise().Done->SetEvent();
          if (mainWaiter) TThread::NotifyMainThreadWaiter();
        }
        void await_resume() noexcept {}
      };
      return TSignal{};
    }
    void return_void() noexcept {}
    // The task keeps its own failure; the driver raises nothing.
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> Frame;
};

template <class T>
TSyncWaitDriver DriveTask(TTask<T>& ATask) {
  co_await typename TTask<T>::TRunToEnd{ATask.FFrame};
}

}  // namespace detail

template <class T>
T SyncWait(TTask<T> ATask) {
  TSuperEvent done;
  detail::TSyncWaitDriver driver = detail::DriveTask(ATask);
  driver.Frame.promise().Done = &done;
  driver.Frame.promise().MainWaiter = TThread::IsMainThread();
  driver.Frame.resume();
  // A served hand-over's failure ends no wait: it is raised once the task
  // has ended and its frame is gone.
  std::exception_ptr served;
  for (;;) {
    try {
      if (TThread::WaitServingMainThread(done, INFINITE)) break;
    } catch (...) {
      if (!served) served = std::current_exception();
    }
  }
  driver.Frame.destroy();
  if (served) std::rethrow_exception(served);
  return ATask.TakeResult();
}

// The task, with AStop as its stop token (see the top of this file).
template <class T>
TTask<T> WithStopToken(TTask<T> ATask, const std::stop_token& AStop) noexcept {
  ATask.FFrame.promise().Stop = AStop;
  return ATask;
}

// `co_await TaskStopToken()` gives the awaiting task's stop token; an empty
// token in a task that has none, and in any other kind of coroutine.
class [[nodiscard]] TTaskStopToken {
 public:
  static bool await_ready() noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> ACoroutine) noexcept {
    if constexpr (detail::CStoppablePromise<Promise>) FStop = ACoroutine.promise().StopToken();
    return false;
  }
  std::stop_token await_resume() noexcept { return std::move(FStop); }

 private:
  std::stop_token FStop;
};
inline TTaskStopToken TaskStopToken() noexcept { return {}; }

// The coroutine goes on after ADelay as a call on AThread.
TResumeOn ResumeAfter(TBriskThread& AThread, std::chrono::nanoseconds ADelay,
                      std::string_view ADebugInfo = {});
// The coroutine goes on after ADelay as a call on the call-queue thread that
// runs it now; raises Exception on any other thread.
TResumeOn SleepFor(std::chrono::nanoseconds ADelay, std::string_view ADebugInfo = {});

}  // namespace brisk
