#include "observe/uCallLife.h"

#include "observe/uTraceRecorder.h"
#include "queue/uCallQueue.h"

namespace brisk::detail {

namespace observe_detail {
std::atomic<ICallObserver*> gObserver{nullptr};
}

ICallObserver* AttachCallObserver(ICallObserver* AObserver) noexcept {
  return observe_detail::gObserver.exchange(AObserver, std::memory_order_acq_rel);
}

TCallLife::TCallLife(TStallWatch& AWatch) noexcept : FWatch(AWatch) {
  static const bool traced = StartTraceFromEnvironment();
  static_cast<void>(traced);
}

TThreadCounters TCallLife::Snapshot(const TCallQueue& AQueue) const noexcept {
  // A call is counted in (appended, handed in place, refused) before it is
  // counted out (ran, dropped, withdrawn), in an order that the list's lock
  // or the counting thread makes; reading the out-counts first and the
  // in-counts last keeps a snapshot from showing more out than in.
  TThreadCounters counters;
  const bool running = FWatch.InUnit();
  const std::uint64_t nested = running ? FNestedRuns.load(std::memory_order_acquire) : 0;
  counters.Failed = FFailed.Get();
  counters.Ran = FRan.Get();
  counters.Dropped = FDropped.Get();
  counters.Withdrawn = AQueue.Withdrawn();
  counters.Refused = FRefused.load(std::memory_order_acquire);
  counters.LargestBacklog = AQueue.LargestBacklog();
  counters.Handed = AQueue.Appends() + FInPlace.Get() + counters.Refused;
  const std::uint64_t out = counters.Ran + counters.Dropped + counters.Withdrawn +
                            counters.Refused + (running ? 1 + nested : 0);
  // The running flag was read apart from the counts and may be a step behind.
  counters.Pending = counters.Handed > out ? counters.Handed - out : 0;
  return counters;
}

}  // namespace brisk::detail
