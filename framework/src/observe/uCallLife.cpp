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

void TCallLife::ShowAhead(PSyncRec ANext) noexcept {
  // Each field released after the odd number: a reader that sees a field of
  // this write then sees the odd number, or a later one, and reads again.
  const std::uint64_t seq = FAheadSeq.load(std::memory_order_relaxed);
  FAheadSeq.store(seq + 1, std::memory_order_relaxed);
  FAheadAny.store(ANext != nullptr, std::memory_order_release);
  if (ANext != nullptr) {
    const TCallStamp stamp = TCallQueue::StampOf(ANext);
    FAheadWhere.Store(ANext->DebugInfo.Where(), std::memory_order_release);
    FAheadFrom.store(static_cast<std::int32_t>(stamp.FromThreadID), std::memory_order_release);
    FAheadHandedAt.store(stamp.HandedAt, std::memory_order_release);
  }
  FAheadSeq.store(seq + 2, std::memory_order_release);
  FAheadShown = ANext != nullptr;
}

std::optional<TPendingStamp> TCallLife::AheadInBatch() const noexcept {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t seq = FAheadSeq.load(std::memory_order_acquire);
    if ((seq & 1) != 0) continue;
    const bool any = FAheadAny.load(std::memory_order_acquire);
    const TPendingStamp ahead{FAheadWhere.Load(std::memory_order_acquire),
                              FAheadFrom.load(std::memory_order_acquire),
                              FAheadHandedAt.load(std::memory_order_acquire)};
    if (FAheadSeq.load(std::memory_order_relaxed) != seq) continue;
    if (!any) return std::nullopt;
    return ahead;
  }
  // Changing faster than it can be read: the batch moves, nothing waits long.
  return std::nullopt;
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
  counters.Withdrawn = AQueue.Withdrawn() + FStopped.Get();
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
