// The machinery of a caller's wait for a call-queue thread, for
// uBriskThread.h: its place in the table of waits and the wait object that
// the caller owns. Nothing here is for direct use.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/framework/uDiagnostics.h"
#include "brisk/framework/uStallWatch.h"
#include "brisk/framework/uSyncObjs.h"

namespace brisk {

class TBriskThread;

namespace detail {
// A call-queue thread's place in the table of waits (framework/src/wait/uWaitGraph.h).
struct TWaitNode {
  std::uint32_t Slot = 0;
  std::uint32_t Generation = 0;
};

// A waiting thread's edge in the table of waits (framework/src/wait/uWaitGraph.h).
struct TWaitEdgeRef {
  void* Slot = nullptr;  // the waiter's node; null: the waiter takes no part
  std::uint64_t Edge = 0;
  bool MainDepth = false;  // a wait of the main thread, counted in its depth
};

// A caller's wait for one call, the one shape of every wait for a call-queue
// thread (Synchronize, Invoke, SynchronizeFor). The caller owns it and, in
// this order: `Begin`s it before the call is appended (the edge in the table
// of waits, which may refuse the wait, and the stall watch's scope),
// `Await`s it, serving the main thread when it is the main thread, and
// `Finish`es it. The thread that runs (or drops) the call only `Complete`s
// it: it ends the edge first, then releases the caller, so that its next call
// may wait back on the caller.
class TCallWait final : public TSuperEvent, public TCallCompletion {
 public:
  TCallWait() = default;
  ~TCallWait() { End(); }
  TCallWait(const TCallWait&) = delete;
  TCallWait& operator=(const TCallWait&) = delete;

  // "I wait for ATarget, the thread that AWatch watches" (AObserved names
  // it to an attached call observer). Raises EDeadlock, and nothing is
  // begun, when the wait would close a cycle. ADebugInfo must outlive the
  // wait.
  void Begin(TWaitNode ATarget, const TStallWatch& AWatch, const void* AObserved,
             std::string_view ADebugInfo, TSourceLocation AWhere);
  // Waits until the call has completed or ATimeout ms have passed (INFINITE:
  // no limit); true once completed. On the main thread it serves the main
  // thread's hand-overs meanwhile; a queued one's failure is kept for Finish.
  bool Await(std::uint32_t ATimeout);
  // Ends the wait, then raises what a served hand-over left for it.
  void Finish();

  // The thread that ran (or dropped) the call: notes how it ended, ends the
  // edge, then releases the caller, waking the main thread too when it is
  // the caller. The caller may free the object as soon as it is released:
  // nothing here touches it afterwards.
  void Complete(TCallEnd AEnd) noexcept override;
  bool Completed() const noexcept override;
  // How the call ended; the caller, once released.
  TCallEnd Outcome() const noexcept { return FOutcome; }

 private:
  void End() noexcept;

  TWaitEdgeRef FEdge;
  std::optional<TStallWatch::TWaitScope> FStallScope;
  // Whom an attached call observer was told of the wait; null: nobody.
  const void* FObserved = nullptr;
  // The caller is the main thread, which waits on more than its event.
  bool FMainWaiter = false;
  std::exception_ptr FServedFailure;
  TCallEnd FOutcome = TCallEnd::ceDropped;
};
}  // namespace detail

}  // namespace brisk
