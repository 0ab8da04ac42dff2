// TRecordPool: the storage of the records of one TSyncRecList.
//
// Records come from slabs that grow with the backlog (64, 128, ... 2048
// records a slab, then large blocks of 2 MiB). The first kReservedSlabs slabs
// (4032 records) are kept until the pool goes, so a steady stream of calls
// allocates nothing; slabs beyond them are given back by `TrimLocked` once no
// record is in use (the call queue asks for that once it has stayed idle a
// while), so a burst does not keep its peak for the thread's life.
// A new slab is handed out front to back as records are needed, never
// written ahead of them: its pages are touched once, by the record that
// takes them, and those of a large block are taken 2 MiB at a time where the
// system allows (see detail::AllocateLargeBlock). On a virtual machine a
// page fault is what a long backlog pays most for. A record's storage is either in use, on the
// free list, or retired: a record that has run is destroyed by the thread that ran it without the
// list's lock, and its storage waits on a chain of that thread's until the next lock hold that the
// thread takes anyway.
//
// Thread safety: operations named ...Locked need the list's lock held, or the
// list to oneself (while it is built or destroyed). `Retire` takes no lock and
// belongs to one thread: the one that takes records out of the list (the
// call-queue worker, or its owner once the worker has ended); so does the
// chain it fills, until `ReclaimRetiredLocked` empties it. The pool cannot
// name the list that holds it, so the thread-safety analysis does not check
// that its ...Locked operations run under that lock; the queue's own
// ...Locked helpers, which can name the list, are checked.
//
// Private to the call queue (uCallQueue.h); inline, since every call goes
// through it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brisk/framework/detail/CallRecord.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk::detail {

// The storage of one record: the record while it is in use, a link in a chain
// of free or retired storage while it is not. The pool begins and ends the
// record's life itself.
//
// Beside the record, one word holds the call's stamp (TCallStamp) and its
// state. The state decides, for a call whose caller may give up waiting,
// whether the call runs or is withdrawn: one compare-and-swap each way. The
// word lives beside the record rather than in it, so that a caller who looks
// at it as the call finishes finds a word that retiring the record does not
// touch; its storage is reused only under the list's lock, after the caller's
// event was set. Packing the stamp there keeps a node at six words.
struct TRecordNode {
  enum TState : std::uint64_t { kPending, kClaimed, kWithdrawn };

  TRecordNode() : Next(nullptr) {}
  // Not "= default": with a member whose destructor is not trivial, that
  // would be deleted.
  ~TRecordNode() {}  // NOLINT(modernize-use-equals-default)
  TRecordNode(const TRecordNode&) = delete;
  TRecordNode& operator=(const TRecordNode&) = delete;

  // The record is the node's first member, so they share an address.
  static TRecordNode* Of(PSyncRec ARec) { return reinterpret_cast<TRecordNode*>(ARec); }

  // The word: bits 0-1 the state, bit 3 Withdrawable, bits 4-31 the thread
  // id (0 when it needs more: Linux ids stay below
  // 2^22), bits 32-63 HandedAt.
  static constexpr std::uint64_t kStateMask = 3;
  static std::uint64_t Pack(const TCallStamp& AStamp) {
    const std::uint64_t thread = AStamp.FromThreadID < (1U << 28) ? AStamp.FromThreadID : 0;
    return kPending | (AStamp.Withdrawable ? 8U : 0U) | (thread << 4) |
           (std::uint64_t{AStamp.HandedAt} << 32);
  }
  static TCallStamp Unpack(std::uint64_t AWord) {
    return TCallStamp{static_cast<std::uint32_t>(AWord & 0xFFFFFFF0U) >> 4,
                      static_cast<std::uint32_t>(AWord >> 32), (AWord & 8U) != 0};
  }

  union {
    TRecordNode* Next;
    TSyncRec Record;
  };
  std::atomic<std::uint64_t> Control{kPending};
};

class TRecordPool {
 public:
  TRecordPool() = default;
  TRecordPool(const TRecordPool&) = delete;
  TRecordPool& operator=(const TRecordPool&) = delete;

  // A record moved from AContents, stamped with AStamp.
  PSyncRec NewLocked(TSyncRec&& AContents, const TCallStamp& AStamp) {
    TRecordNode* node = FFree;
    if (node != nullptr) {
      FFree = node->Next;
      // The next record's storage was last written by the worker, on its
      // core, as it retired it. Asked for now, it arrives while this call is
      // finished and the next one built, instead of the next append waiting
      // for it with the list's lock held.
      if (FFree != nullptr) PrefetchForWrite(FFree, sizeof(TRecordNode));
    } else {
      if (FCarveNext == FCarveEnd) AddSlab();
      node = std::construct_at(FCarveNext++);  // the first use of this storage
    }
    node->Control.store(TRecordNode::Pack(AStamp), std::memory_order_relaxed);
    PSyncRec const rec = std::construct_at(&node->Record, std::move(AContents));
    ++FInUse;
    return rec;
  }

  // The stamp given to NewLocked. Any thread that took the record under the
  // list's lock (or appended it).
  static TCallStamp StampOf(PSyncRec ARec) {
    return TRecordNode::Unpack(TRecordNode::Of(ARec)->Control.load(std::memory_order_relaxed));
  }

  // The thread that would run or drop the call claims it; false when its
  // caller withdrew it first. Any thread that holds the record.
  static bool Claim(PSyncRec ARec) { return Settle(ARec, TRecordNode::kClaimed); }

  // The caller takes its call back; false when it was claimed first. Needs
  // the list's lock and the caller's event not yet set (see TRecordNode).
  static bool WithdrawLocked(PSyncRec ARec) { return Settle(ARec, TRecordNode::kWithdrawn); }

  // Destroys the record (releasing its closure) and takes its storage back.
  void DisposeLocked(PSyncRec ARec) {
    std::destroy_at(ARec);
    Free(TRecordNode::Of(ARec));
    --FInUse;
  }

  // Destroys the record, releasing its closure outside the lock, and keeps
  // its storage on this thread's chain, in the order the records ran.
  void Retire(PSyncRec ARec) {
    std::destroy_at(ARec);
    TRecordNode* const node = TRecordNode::Of(ARec);
    node->Next = nullptr;
    if (FRetiredLast != nullptr) {
      FRetiredLast->Next = node;
    } else {
      FRetiredFirst = node;
    }
    FRetiredLast = node;
    ++FRetiredCount;
  }

  // Hands the storage that `Retire` kept back to the end of the free list:
  // records are used again oldest first. The records the worker has just
  // retired are the ones whose lines its core holds; handing those out
  // first made every append of a steady stream fetch them back across the
  // cores, with the list's lock held (a third less throughput).
  void ReclaimRetiredLocked() {
    if (FRetiredFirst == nullptr) return;
    if (FFree != nullptr) {
      FFreeLast->Next = FRetiredFirst;
    } else {
      FFree = FRetiredFirst;
    }
    FFreeLast = FRetiredLast;
    FRetiredFirst = nullptr;
    FRetiredLast = nullptr;
    FInUse -= FRetiredCount;
    FRetiredCount = 0;
  }

  // Whether there are slabs beyond the reserve for TrimLocked to give back.
  bool HoldsBeyondReserveLocked() const { return FSlabs.size() > kReservedSlabs; }

  // Gives back the slabs beyond the reserve when no record is in use (none
  // is retired either: the caller reclaimed them first). Costs a compare
  // unless there is something to give back.
  void TrimLocked() {
    if (FSlabs.size() <= kReservedSlabs || FInUse != 0 || FRetiredFirst != nullptr) return;
    while (FSlabs.size() > kReservedSlabs) FSlabs.pop_back();
    // Every node is free, and every node of a kept slab has been handed out
    // before (a slab is used up before the next is added): the free list is
    // built again from the kept slabs.
    FFree = nullptr;
    for (const TSlab& slab : FSlabs) {
      for (std::size_t i = 0; i < slab.Count(); ++i) Free(&slab.Nodes()[i]);
    }
    FCarveNext = nullptr;
    FCarveEnd = nullptr;
  }

  // The storage of every slab, records in use or not.
  std::size_t SlabBytesLocked() const {
    std::size_t bytes = 0;
    for (const TSlab& slab : FSlabs) bytes += slab.Bytes();
    return bytes;
  }

 private:
  // The storage of `Count` nodes, none of them constructed when it comes;
  // a large block (AllocateLargeBlock) or an ordinary heap block.
  class TSlab {
   public:
    TSlab(std::size_t ACount, bool ALarge)
        : FCount(ACount),
          FLarge(ALarge),
          FNodes(static_cast<TRecordNode*>(FLarge ? AllocateLargeBlock(Bytes())
                                                  : ::operator new(Bytes()))) {}
    TSlab(TSlab&& AOther) noexcept
        : FCount(AOther.FCount),
          FLarge(AOther.FLarge),
          FNodes(std::exchange(AOther.FNodes, nullptr)) {}
    TSlab& operator=(TSlab&&) = delete;
    TSlab(const TSlab&) = delete;
    TSlab& operator=(const TSlab&) = delete;
    // The nodes need no destructor of their own (see TRecordNode).
    ~TSlab() {
      if (FNodes == nullptr) return;
      if (FLarge) {
        FreeLargeBlock(FNodes, Bytes());
      } else {
        ::operator delete(FNodes);
      }
    }
    TRecordNode* Nodes() const { return FNodes; }
    std::size_t Count() const { return FCount; }
    std::size_t Bytes() const { return FCount * sizeof(TRecordNode); }

   private:
    std::size_t FCount;
    bool FLarge;
    TRecordNode* FNodes;
  };

  static constexpr std::size_t kCacheLine = 64;
  static constexpr std::size_t kFirstSlab = 64;
  // 64 + 128 + ... + 2048 records: room for the backlog of a steady stream.
  static constexpr std::size_t kReservedSlabs = 6;
  // Beyond the reserve, a backlog grows in large blocks.
  static constexpr std::size_t kLargeSlab = kLargeBlockAlign / sizeof(TRecordNode);

  // Only the state bits change after NewLocked, and only from kPending.
  static bool Settle(PSyncRec ARec, TRecordNode::TState ATo) {
    std::atomic<std::uint64_t>& control = TRecordNode::Of(ARec)->Control;
    std::uint64_t expected = control.load(std::memory_order_acquire);
    while ((expected & TRecordNode::kStateMask) == TRecordNode::kPending) {
      if (control.compare_exchange_weak(expected, expected | ATo, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  void Free(TRecordNode* ANode) {
    if (FFree == nullptr) FFreeLast = ANode;
    ANode->Next = FFree;
    FFree = ANode;
  }

  void AddSlab() {
    const bool large = FSlabs.size() >= kReservedSlabs;
    const std::size_t count = large ? kLargeSlab : kFirstSlab << FSlabs.size();
    FSlabs.emplace_back(count, large);
    FCarveNext = FSlabs.back().Nodes();
    FCarveEnd = FCarveNext + count;
  }

  // Guarded by the list's lock.
  std::vector<TSlab> FSlabs;
  TRecordNode* FFree = nullptr;
  // The free list's last node; meaningful only while FFree is not null.
  TRecordNode* FFreeLast = nullptr;
  // What the newest slab has not handed out yet.
  TRecordNode* FCarveNext = nullptr;
  TRecordNode* FCarveEnd = nullptr;
  // Records handed out and not yet disposed of or reclaimed.
  std::size_t FInUse = 0;
  // The retiring thread's alone, on a cache line of their own: the worker
  // writes them for every call it runs, and producers write the fields above
  // for every call they append.
  alignas(kCacheLine) TRecordNode* FRetiredFirst = nullptr;
  TRecordNode* FRetiredLast = nullptr;
  std::size_t FRetiredCount = 0;
};

}  // namespace brisk::detail
