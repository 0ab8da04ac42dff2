#include "brisk/framework/uBriskAwait.h"

#include <memory>
#include <utility>

#include "brisk/framework/uTask.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"
#include "calls/uRunningHere.h"

namespace brisk {

namespace {

// The hand-over in progress on this thread, while its Queue runs. A resume
// call destroyed here and then belongs to that hand-over: Queue refused it
// (or failed) and is unwinding, and await_suspend, still running, reports the
// refusal itself. Resuming from the destructor instead would resume the
// coroutine while its await_suspend has not returned.
struct THandOver {
  const TResumeOn* Awaiter = nullptr;
  bool Dropped = false;
};
thread_local THandOver* tHandOver = nullptr;

std::exception_ptr Cancelled() {
  return std::make_exception_ptr(ECancelled("the coroutine's stop was asked for"));
}

// Makes the enclosing hand-over that of AAwaiter while it lasts.
class THandOverScope {
 public:
  explicit THandOverScope(const TResumeOn* AAwaiter) noexcept
      : FHandOver{AAwaiter}, FOuter(std::exchange(tHandOver, &FHandOver)) {}
  ~THandOverScope() { tHandOver = FOuter; }
  THandOverScope(const THandOverScope&) = delete;
  THandOverScope& operator=(const THandOverScope&) = delete;
  // Whether the resume call was destroyed during the hand-over.
  bool Dropped() const noexcept { return FHandOver.Dropped; }

 private:
  THandOver FHandOver;
  THandOver* FOuter;
};

}  // namespace

// Resumes the coroutine when run; when destroyed without having run, resumes
// it with EThreadEnded (the thread dropped the call) or, for a sleep that
// its stop cancelled, hands it over to run at once with ECancelled. Moved,
// it leaves an empty husk behind that does nothing.
class TResumeOn::TResumeCall {
 public:
  // The hop's call; AGate for a sleep that heeds a stop token.
  explicit TResumeCall(TResumeOn* AAwaiter,
                       std::shared_ptr<TBriskThread::TWithdrawGate> AGate = nullptr) noexcept
      : FAwaiter(AAwaiter), FGate(std::move(AGate)) {}
  TResumeCall(TResumeCall&& AOther) noexcept
      : FAwaiter(std::exchange(AOther.FAwaiter, nullptr)), FGate(std::move(AOther.FGate)) {}
  TResumeCall(const TResumeCall&) = delete;
  TResumeCall& operator=(const TResumeCall&) = delete;
  TResumeCall& operator=(TResumeCall&&) = delete;

  ~TResumeCall() {
    TResumeOn* const awaiter = std::exchange(FAwaiter, nullptr);
    if (awaiter == nullptr) return;
    if (tHandOver != nullptr && tHandOver->Awaiter == awaiter) {
      tHandOver->Dropped = true;
      return;
    }
    if (FGate != nullptr && awaiter->FStop.stop_requested()) {
      // Its stop cancelled the sleep (in the stopping thread): the coroutine
      // goes on at once on its thread while that still takes calls, and
      // here when it does not (the call was then dropped in the hand-over).
      awaiter->FFailure = Cancelled();
      if (!HandOverCancelled(awaiter, *FGate)) awaiter->FCoroutine.resume();
      return;
    }
    // Dropped as the thread ended. A cancelled sleep's resumption keeps the
    // ECancelled it carries: the stop came first.
    if (!awaiter->FFailure) {
      awaiter->FFailure = std::make_exception_ptr(
          EThreadEnded("the call-queue thread ended before the coroutine could go on there"));
    }
    awaiter->FCoroutine.resume();
  }

  void operator()() {
    // Once resumed, the coroutine may finish and free the awaiter: nothing
    // here touches it afterwards, and the destructor finds nothing to do.
    std::exchange(FAwaiter, nullptr)->FCoroutine.resume();
  }

 private:
  // Queues AAwaiter's resumption, cancelled, on its thread while the thread
  // object lives and takes calls; false when it did not.
  static bool HandOverCancelled(TResumeOn* AAwaiter, TBriskThread::TWithdrawGate& AGate) noexcept {
    // No debug text: the hop's own text may be gone by now.
    const THandOverScope handOver(AAwaiter);
    try {
      (void)TBriskThread::QueueBehindGate(AGate, AAwaiter->FThread, TResumeCall(AAwaiter), {});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Refused: told by the drop.
    }
    return !handOver.Dropped();
  }

  TResumeOn* FAwaiter;
  // Set for a sleep that heeds a stop token.
  std::shared_ptr<TBriskThread::TWithdrawGate> FGate;
};

TResumeOn ResumeOn(TBriskThread& AThread, std::string_view ADebugInfo) {
  return TResumeOn(&AThread, ADebugInfo);
}

TResumeOn ResumeOnMainThread() { return TResumeOn(nullptr, {}); }

TResumeOn ResumeAfter(TBriskThread& AThread, std::chrono::nanoseconds ADelay,
                      std::string_view ADebugInfo) {
  return TResumeOn(&AThread, ADebugInfo, ADelay);
}

TResumeOn SleepFor(std::chrono::nanoseconds ADelay, std::string_view ADebugInfo) {
  TBriskThread* const thread = detail::CallQueueThreadRunningHere();
  if (thread == nullptr) throw Exception("SleepFor: no call-queue thread runs this coroutine");
  return ResumeAfter(*thread, ADelay, ADebugInfo);
}

bool TResumeOn::Suspend(std::coroutine_handle<> ACoroutine, std::stop_token AStop) {
  FCoroutine = ACoroutine;
  FStop = std::move(AStop);
  if (FStop.stop_requested()) {
    FFailure = Cancelled();
    return false;
  }
  const THandOverScope handOver(this);
  try {
    if (FThread != nullptr && FDelay > std::chrono::nanoseconds::zero()) {
      // The timer's handle is let go: the call runs, or is dropped (and
      // resumes us with EThreadEnded) as the thread ends, or is cancelled by
      // the stop (and resumes us with ECancelled).
      if (FStop.stop_possible()) {
        (void)FThread->QueueAfter(FDelay, TResumeCall(this, FThread->CallGate()), FStop,
                                  FDebugInfo);
      } else {
        (void)FThread->QueueAfter(FDelay, TResumeCall(this), FDebugInfo);
      }
    } else if (FThread != nullptr) {
      FThread->Queue(TResumeCall(this), FDebugInfo);
    } else {
      TThread::Queue(TResumeCall(this));
    }
  } catch (...) {
    // Refused: the call went with the unwinding, so the coroutine is ours
    // again and goes on at once. A call that Queue kept in spite of the
    // failure still runs or is dropped later, and resumes the coroutine then.
    if (!handOver.Dropped()) return true;
    FFailure = std::current_exception();
    return false;
  }
  // Dropped without a failure: the stop came during the hand-over and
  // cancelled the sleep. Otherwise the coroutine may already run on the
  // target thread from here on: `this` is not touched again.
  if (handOver.Dropped()) {
    FFailure = Cancelled();
    return false;
  }
  return true;
}

void TResumeOn::await_resume() const {
  if (FFailure) std::rethrow_exception(FFailure);
}

}  // namespace brisk
