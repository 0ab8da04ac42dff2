#include "queue/uTimerQueue.h"

#include <new>
#include <utility>

#include "brisk/framework/uCallTimer.h"

namespace brisk {

bool TTimerHandle::Cancel() noexcept { return FState != nullptr && FState->Cancel(); }

}  // namespace brisk

namespace brisk::detail {

// ---------------------------------------------------------- TTimerState ---

bool TTimerState::Cancel() noexcept {
  std::uint32_t phase = FPhase.load(std::memory_order_acquire);
  for (;;) {
    switch (phase & kPhaseMask) {
      case kArmed:
        if (FPhase.compare_exchange_weak(phase, kCancelled, std::memory_order_acq_rel)) {
          // Never to run: what the closure holds goes now, not when its
          // time would have come.
          FRecord.FCall.Reset();
          return true;
        }
        break;
      case kCancelled:
        return true;
      case kRunning:
        if ((phase & kStopAfterRun) != 0) return false;
        if (FPhase.compare_exchange_weak(phase, phase | kStopAfterRun, std::memory_order_acq_rel))
          return false;
        break;
      default:  // kDone
        return false;
    }
  }
}

bool TTimerState::BeginRun() noexcept {
  std::uint32_t expected = kArmed;
  return FPhase.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

bool TTimerState::EndRun() noexcept {
  std::uint32_t expected = kRunning;
  if (Periodic() && FPhase.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel)) {
    return true;
  }
  FPhase.store(kDone, std::memory_order_release);
  return false;
}

void TTimerState::Drop() noexcept {
  std::uint32_t expected = kArmed;
  if (FPhase.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel))
    FRecord.FCall.Reset();
}

// ---------------------------------------------------------- TTimerQueue ---

TTimerQueue::TScheduled TTimerQueue::Schedule(std::shared_ptr<TTimerState> ATimer,
                                              TSteadyTime ADue) {
  const TMutexGuard guard(FLock);
  if (FClosed) return TScheduled::scClosed;
  ATimer->FDue = ADue;
  const auto placed = FEntries.insert(TEntry{ADue, FScheduled++, std::move(ATimer)}).first;
  NoteFirstDueLocked();
  return placed == FEntries.begin() ? TScheduled::scFirst : TScheduled::scLater;
}

void TTimerQueue::NoteFirstDueLocked() {
  const TSteadyTime first = FEntries.empty() ? TSteadyTime::max() : FEntries.begin()->Due;
  FFirstDue.store(first.time_since_epoch().count(), std::memory_order_release);
}

void TTimerQueue::TakeDue(TSteadyTime ANow, std::vector<std::shared_ptr<TTimerState>>& ADue) {
  const TMutexGuard guard(FLock);
  while (!FEntries.empty() && FEntries.begin()->Due <= ANow) {
    auto node = FEntries.extract(FEntries.begin());
    ADue.push_back(std::move(node.value().Timer));
    // A periodic call comes back: its node waits for it.
    if (ADue.back()->Periodic()) FSpareNodes.push_back(std::move(node));
  }
  NoteFirstDueLocked();
}

void TTimerQueue::EndRun(std::shared_ptr<TTimerState> ATimer, TSteadyTime ANow) noexcept {
  if (!ATimer->EndRun()) {
    Forget(*ATimer);
    return;
  }
  // The next tick after now on the call's own grid: a late run does not
  // shift the rate, and ticks it missed are not made up in a burst.
  const std::chrono::nanoseconds period = ATimer->Period();
  TSteadyTime next = ATimer->Due() + period;
  if (next <= ANow) next += ((ANow - next) / period + 1) * period;
  // Let go outside the lock: its closure is user code.
  std::shared_ptr<TTimerState> dropped;
  {
    const TMutexGuard guard(FLock);
    if (FClosed) {
      dropped = std::move(ATimer);
    } else if (FSpareNodes.empty()) {
      // TakeDue could not keep the call's node: a new one, or else the call
      // goes as if its thread had ended.
      try {
        ATimer->FDue = next;
        FEntries.insert(TEntry{next, FScheduled++, ATimer});
        ATimer.reset();
        NoteFirstDueLocked();
      } catch (const std::bad_alloc&) {
        dropped = std::move(ATimer);
      }
    } else {
      auto node = std::move(FSpareNodes.back());
      FSpareNodes.pop_back();
      ATimer->FDue = next;
      node.value().Due = next;
      node.value().Order = FScheduled++;
      node.value().Timer = std::move(ATimer);
      FEntries.insert(std::move(node));
      NoteFirstDueLocked();
    }
  }
  if (dropped) dropped->Drop();
}

void TTimerQueue::Forget(const TTimerState& ATimer) noexcept {
  if (!ATimer.Periodic()) return;
  std::set<TEntry>::node_type node;  // freed outside the lock
  const TMutexGuard guard(FLock);
  if (FSpareNodes.empty()) return;  // never kept, or dropped with the thread
  node = std::move(FSpareNodes.back());
  FSpareNodes.pop_back();
}

void TTimerQueue::DropAll() {
  std::set<TEntry> dropped;
  {
    const TMutexGuard guard(FLock);
    FClosed = true;
    dropped.swap(FEntries);
    FSpareNodes.clear();
    NoteFirstDueLocked();
  }
  for (const TEntry& entry : dropped) entry.Timer->Drop();
  // The closures go with the last share of each timer, outside the lock.
}

std::size_t TTimerQueue::SizeForTesting() {
  const TMutexGuard guard(FLock);
  return FEntries.size();
}

std::size_t TTimerQueue::SpareNodesForTesting() {
  const TMutexGuard guard(FLock);
  return FSpareNodes.size();
}

}  // namespace brisk::detail
