#include "brisk/framework/detail/CallWait.h"

#include <exception>
#include <utility>

#include "brisk/rtl/Classes.h"
#include "observe/uCallLife.h"
#include "wait/uWaitGraph.h"

namespace brisk::detail {

void TCallWait::Begin(TWaitNode ATarget, const TStallWatch& AWatch, const void* AObserved,
                      std::string_view ADebugInfo, TSourceLocation AWhere) {
  BeginWait(FEdge, ATarget, ADebugInfo, AWhere);
  ResetEvent();
  FMainWaiter = TThread::IsMainThread();
  // Begun before the append: once the call is in the queue, the thread may
  // end, release us and go, and nothing of it may be touched again.
  FStallScope.emplace(AWatch, AWhere);
  if (ICallObserver* const observer = CallObserver()) [[unlikely]] {
    FObserved = AObserved;
    observer->WaitBegun(AObserved, static_cast<const TCallCompletion*>(this), AWhere, ADebugInfo);
  }
}

bool TCallWait::Await(std::uint32_t ATimeout) {
  try {
    return TThread::WaitServingMainThread(*this, ATimeout);
  } catch (...) {
    // A failure of a hand-over served meanwhile: the wait counts as over,
    // and whether we were released is looked at again.
    if (!FServedFailure) FServedFailure = std::current_exception();
    return WaitFor(0) == TWaitResult::wrSignaled;
  }
}

void TCallWait::Finish() {
  End();
  if (FServedFailure) std::rethrow_exception(std::exchange(FServedFailure, nullptr));
}

void TCallWait::End() noexcept {
  FStallScope.reset();
  EndWait(FEdge);
  if (const void* const observed = std::exchange(FObserved, nullptr)) {
    // Detached meanwhile, it hears nothing more.
    if (ICallObserver* const observer = CallObserver())
      observer->WaitEnded(observed, static_cast<const TCallCompletion*>(this));
  }
}

void TCallWait::Complete(TCallEnd AEnd) noexcept {
  FOutcome = AEnd;
  const bool mainWaiter = FMainWaiter;
  CompleteWait(FEdge);
  // The caller frees us as soon as this set is visible.
  SetEvent();
  if (mainWaiter) TThread::NotifyMainThreadWaiter();
}

bool TCallWait::Completed() const noexcept {
  return const_cast<TCallWait*>(this)->WaitFor(0) == TWaitResult::wrSignaled;
}

}  // namespace brisk::detail
