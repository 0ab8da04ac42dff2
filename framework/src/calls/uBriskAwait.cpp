#include "brisk/framework/uBriskAwait.h"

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

}  // namespace

// Resumes the coroutine when run; when destroyed without having run (the
// thread dropped the call), resumes it with EThreadEnded instead. Moved, it
// leaves an empty husk behind that does nothing.
class TResumeOn::TResumeCall {
 public:
  explicit TResumeCall(TResumeOn* AAwaiter) noexcept : FAwaiter(AAwaiter) {}
  TResumeCall(TResumeCall&& AOther) noexcept : FAwaiter(std::exchange(AOther.FAwaiter, nullptr)) {}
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
    awaiter->FFailure = std::make_exception_ptr(
        EThreadEnded("the call-queue thread ended before the coroutine could go on there"));
    awaiter->FCoroutine.resume();
  }

  void operator()() {
    // Once resumed, the coroutine may finish and free the awaiter: nothing
    // here touches it afterwards, and the destructor finds nothing to do.
    std::exchange(FAwaiter, nullptr)->FCoroutine.resume();
  }

 private:
  TResumeOn* FAwaiter;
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

bool TResumeOn::await_suspend(std::coroutine_handle<> ACoroutine) {
  FCoroutine = ACoroutine;
  THandOver handOver{this};
  THandOver* const outer = std::exchange(tHandOver, &handOver);
  try {
    if (FThread != nullptr && FDelay > std::chrono::nanoseconds::zero()) {
      // The timer's handle is let go: the call runs, or is dropped (and
      // resumes us with EThreadEnded) as the thread ends.
      (void)FThread->QueueAfter(FDelay, TResumeCall(this), FDebugInfo);
    } else if (FThread != nullptr) {
      FThread->Queue(TResumeCall(this), FDebugInfo);
    } else {
      TThread::Queue(TResumeCall(this));
    }
  } catch (...) {
    tHandOver = outer;
    // Refused: the call went with the unwinding, so the coroutine is ours
    // again and goes on at once. A call that Queue kept in spite of the
    // failure still runs or is dropped later, and resumes the coroutine then.
    if (!handOver.Dropped) return true;
    FFailure = std::current_exception();
    return false;
  }
  // From here on the coroutine may already run on the target thread: `this`
  // is not touched again.
  tHandOver = outer;
  return true;
}

void TResumeOn::await_resume() const {
  if (FFailure) std::rethrow_exception(FFailure);
}

}  // namespace brisk
