#include "queue/uCallQueue.h"

#include <utility>

#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {

// A pending call, with its list slot, stays within 64 bytes; on a 64-bit
// system, 56. (With the stand-in for std::source_location, three words in
// each record, it does not.)
#if defined(__cpp_lib_source_location)
static_assert(sizeof(detail::TRecordNode) + sizeof(PSyncRec) <= 64,
              "a pending call takes more than 64 bytes");
static_assert(sizeof(void*) != 8 || sizeof(detail::TRecordNode) == 48,
              "a record node has grown beyond six words");
#endif

// --------------------------------------------------------- TSyncRecList ---

TSyncRecList::TSyncRecList() = default;

TSyncRecList::~TSyncRecList() {
  // Our FreeItem is gone once the base destructor runs: release here.
  ClearAndFreeAllItems();
}

detail::TRecordPool& TSyncRecList::Pool() { return *FPool; }

const detail::TRecordPool& TSyncRecList::Pool() const { return *FPool; }

PSyncRec TSyncRecList::NewRecord(TSyncRec&& AContents) {
  return Pool().NewLocked(std::move(AContents), detail::TCallStamp{});
}

void TSyncRecList::FreeItem(PSyncRec AItem) {
  TSimpleList<PSyncRec>::FreeItem(AItem);
  // The record and its closure go first, then the caller hears, as for a
  // call that ran. A call that its caller withdrew has no caller left.
  detail::TCallCompletion* const signal = AItem->FSignal;
  const bool claimed = detail::TCallQueue::Claim(AItem);
  Pool().DisposeLocked(AItem);
  if (signal != nullptr && claimed) signal->Complete(detail::TCallEnd::ceDropped);
}

namespace detail {

namespace {

// The list room a steady stream keeps; a backlog beyond it is a burst.
constexpr std::int32_t kListReserve = 4096;
constexpr std::uint64_t kKeepBurstNanos = std::uint64_t{TCallQueue::kKeepBurstMs} * 1000 * 1000;

}  // namespace

// ---------------------------------------------------------- TCallQueue ---

bool TCallQueue::Withdraw(PSyncRec ARec, const TCallCompletion& AWaiter) {
  const TListLockGuard guard(FList);
  // Completed means released: the record may already hold another call.
  // Not completed, the record is still the caller's (its storage is reused
  // only under this lock, after the completion), whether pending in the
  // list, in the consumer's batch or running.
  if (AWaiter.Completed()) return false;
  if (!TRecordPool::WithdrawLocked(ARec)) return false;
  FWithdrawn.store(FWithdrawn.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Still pending: take it out now. In the consumer's batch it stays; the
  // consumer finds it withdrawn and drops it without a word to the caller.
  const auto takeOut = [&](auto& AList) {
    for (std::int32_t i = 0; i < AList.Count(); ++i) {
      if (AList[i] == ARec) {
        AList.Delete(i);
        FPool.DisposeLocked(ARec);
        return true;
      }
    }
    return false;
  };
  if (!takeOut(FList) && !takeOut(FHigh)) takeOut(FIdle);
  return true;
}

void TCallQueue::AddAside(PSyncRec ARec, TCallPriority APriority) {
  if (APriority == TCallPriority::cpHigh) {
    FHigh.Add(ARec);
    return;
  }
  FIdle.Add(ARec);
  FIdleAppends.store(FIdleAppends.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::optional<TPendingStamp> TCallQueue::OldestListed() const {
  const TListLockGuard guard(const_cast<TSyncRecList&>(FList));
  // The pending call that runs first: high ones, then normal, then idle.
  const auto firstOf = [](const auto& AList) -> std::optional<TPendingStamp> {
    for (std::int32_t i = 0; i < AList.Count(); ++i) {
      const PSyncRec rec = AList[i];
      const std::uint64_t word = TRecordNode::Of(rec)->Control.load(std::memory_order_acquire);
      if ((word & TRecordNode::kStateMask) == TRecordNode::kWithdrawn) continue;
      const TCallStamp stamp = TRecordNode::Unpack(word);
      return TPendingStamp{rec->DebugInfo.Where(), static_cast<std::int32_t>(stamp.FromThreadID),
                           stamp.HandedAt};
    }
    return std::nullopt;
  };
  if (auto high = firstOf(FHigh)) return high;
  if (auto normal = firstOf(FList)) return normal;
  return firstOf(FIdle);
}

bool TCallQueue::Closed() const {
  const TListLockGuard guard(const_cast<TSyncRecList&>(FList));
  return FClosed;
}

void TCallQueue::Close() {
  const TListLockGuard guard(FList);
  FClosed = true;
}

TCallQueue::TTake TCallQueue::TakePending() {
  const TListLockGuard guard(FList);
  if (TakePendingLocked()) return TTake::tkTook;
  // A closed queue takes no more calls: nothing to wait for.
  if (FClosed) {
    FDraining = false;
    return TTake::tkClosed;
  }
  return TTake::tkEmpty;
}

bool TCallQueue::TakePendingOrDrain() {
  const TListLockGuard guard(FList);
  if (TakePendingLocked()) return true;
  FDraining = false;
  FHoldsBurst = HoldsBurstLocked();
  if (FHoldsBurst) GiveBackBurstIfCalmLocked();
  return false;
}

bool TCallQueue::TakePendingLocked() {
  // One lock hold takes every pending call and hands back the storage of the
  // calls that ran.
  FPool.ReclaimRetiredLocked();
  FAppendsAtTake = FAppends.load(std::memory_order_relaxed);
  FIdleAppendsAtTake = FIdleAppends.load(std::memory_order_relaxed);
  // Nothing pending: no exchange. Swapping two empty lists would hand the one
  // storage block back and forth, and a producer that appended between two
  // swaps would find the other, unallocated list: a stray allocation on a
  // steady stream. The consumer takes only once it has run the high and
  // normal calls it took before; idle ones may still wait in their batch.
  if (FList.Count() != 0) FList.Exchange(FBatch);
  if (FHigh.Count() != 0) [[unlikely]]
    FHigh.Exchange(FHighBatch);
  if (FIdle.Count() != 0) [[unlikely]] {
    if (FIdleBatch.Count() == 0) {
      FIdle.Exchange(FIdleBatch);
    } else {
      while (FIdle.Count() != 0) FIdleBatch.Add(PopFront(FIdle));
    }
  }
  // A backlog beyond the reserve: the burst's storage is in use again.
  if (FBatch.Count() > kListReserve) FCalmSince = 0;
  return !BatchEmpty();
}

PSyncRec TCallQueue::TakeNextToRelease() {
  if (BatchEmpty()) (void)TakePending();
  if (FHighBatch.Count() != 0) return PopFront(FHighBatch);
  if (FBatch.Count() != 0) return PopFront(FBatch);
  if (FIdleBatch.Count() != 0) return PopFront(FIdleBatch);
  return nullptr;
}

void TCallQueue::GiveBackBurstIfCalmLocked() {
  // Drained, holding a burst's storage. Idle, the consumer's timed park gives
  // it back; but a periodic call (a timer, a UI tick) ends every such park
  // before it times out. So it also goes once the backlog has stayed within
  // the reserve for as long, counted from the first drain after the burst.
  const std::uint64_t now = NowNanos();
  if (FCalmSince == 0) {
    FCalmSince = now;
    return;
  }
  if (now - FCalmSince < kKeepBurstNanos) return;
  GiveBackBurstLocked();
  FHoldsBurst = HoldsBurstLocked();
  FCalmSince = 0;
}

bool TCallQueue::HoldsBurstLocked() const {
  // A steady stream stays within the reserve and pays three compares here.
  return FPool.HoldsBeyondReserveLocked() || FList.Capacity() > kListReserve ||
         FBatch.Capacity() > kListReserve;
}

void TCallQueue::GiveBackIdleBurst() {
  FHoldsBurst = false;
  FCalmSince = 0;
  const TListLockGuard guard(FList);
  // An append since the consumer parked has set FDraining and woken it: the
  // queue is at work again, and its next drain decides anew.
  if (!FDraining) GiveBackBurstLocked();
}

void TCallQueue::GiveBackBurstLocked() {
  // Drained: no record is in use and both lists are empty. Only a backlog
  // that outgrew the reserve is given back; a later one grows again from it.
  FPool.TrimLocked();
  if (FList.Capacity() > kListReserve) FList.Clear();
  if (FBatch.Capacity() > kListReserve) FBatch.Clear();
}

std::size_t TCallQueue::RetainedBytesForTesting() {
  // The batch's capacity changes only with the list's lock held (exchange and
  // give-back), so it is read under that lock as well.
  const TListLockGuard guard(FList);
  const auto listSlots =
      static_cast<std::size_t>(FList.Capacity()) + static_cast<std::size_t>(FBatch.Capacity());
  // A list slot holds one record pointer.
  return FPool.SlabBytesLocked() + listSlots * sizeof(void*);
}

}  // namespace detail

}  // namespace brisk
