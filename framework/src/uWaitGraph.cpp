#include "uWaitGraph.h"

// uBriskThread.h reaches the record pool through inline members.
#include "uRecordPool.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisk::detail {

namespace {

// An edge in one word: the target's slot index (high half), the low 31 bits
// of its generation, and a pin bit. Zero: no edge.
constexpr std::uint64_t kPinned = 1;
constexpr std::uint32_t kGenerationMask = 0x7FFFFFFF;

std::uint64_t EncodeEdge(TWaitNode ATarget) {
  return (static_cast<std::uint64_t>(ATarget.Slot) << 32) |
         (static_cast<std::uint64_t>(ATarget.Generation & kGenerationMask) << 1);
}
TWaitNode DecodeEdge(std::uint64_t AEdge) {
  return {static_cast<std::uint32_t>(AEdge >> 32),
          static_cast<std::uint32_t>(AEdge >> 1) & kGenerationMask};
}

struct TSlot {
  // What the slot's worker waits for; written by that worker alone, except
  // for the pin bit, which a thread building an EDeadlock message sets under
  // gLock while it reads Debug. A worker that clears a pinned edge takes
  // gLock before it goes on, so Debug stays valid while it is read.
  std::atomic<std::uint64_t> Edge{0};
  // Bumped under gLock as the owner goes; starts at 1 so that no edge is 0.
  std::atomic<std::uint32_t> Generation{1};
  // The text of the wait, written by the worker before it publishes Edge.
  std::string_view Debug;
  TBriskThread* Owner = nullptr;  // guarded by gLock
};

constexpr std::size_t kSlotsPerChunk = 256;
constexpr std::size_t kChunks = 4096;  // a million call-queue threads alive at once
using TChunk = std::array<TSlot, kSlotsPerChunk>;

// Chunks are added under gLock and never freed: a slot read without the lock
// is always there.
std::array<std::atomic<TChunk*>, kChunks> gChunks{};
std::mutex gLock;
std::atomic<std::uint32_t> gSlotsMade{0};  // written under gLock
std::vector<std::uint32_t> gFreeSlots;     // guarded by gLock

TSlot& SlotAt(std::uint32_t AIndex) {
  return (
      *gChunks[AIndex / kSlotsPerChunk].load(std::memory_order_acquire))[AIndex % kSlotsPerChunk];
}

thread_local TWaitNode tWorker{};  // Generation 0: no worker

std::uint32_t GenerationOf(const TSlot& ASlot) {
  return ASlot.Generation.load(std::memory_order_seq_cst) & kGenerationMask;
}

// Follows the edges from AFrom; true when the chain comes back to AMe. A
// chain that ends, or meets a thread that has gone, closes nothing. The walk
// is bounded, though no cycle without AMe can exist (it would have been
// refused as it closed).
bool ChainReaches(TWaitNode AFrom, TWaitNode AMe) {
  TWaitNode at = AFrom;
  const std::uint32_t longest = gSlotsMade.load(std::memory_order_acquire) + 1;
  for (std::uint32_t step = 0; step <= longest; ++step) {
    if (at.Slot == AMe.Slot && at.Generation == (AMe.Generation & kGenerationMask)) return true;
    const TSlot& slot = SlotAt(at.Slot);
    if (GenerationOf(slot) != at.Generation) return false;
    const std::uint64_t next = slot.Edge.load(std::memory_order_seq_cst) & ~kPinned;
    if (next == 0) return false;
    at = DecodeEdge(next);
  }
  return false;
}

// The message of the refused wait: the threads of the cycle, each with the
// text of the call that it waits in. gLock held; the cycle's other workers
// are blocked in it, but a bounded wait among them may end meanwhile, so
// each edge is pinned while its text is read.
std::string DescribeCycle(TWaitNode AMe, TWaitNode ATarget, std::string_view AMyDebug) {
  auto nameOf = [](const TSlot& ASlot) {
    return ASlot.Owner != nullptr ? ASlot.Owner->Name() : std::string("(gone)");
  };
  auto withText = [](std::string AName, std::string_view AText) {
    AName += " waits in \"";
    AName += AText;
    AName += "\" for ";
    return AName;
  };
  const TSlot& mine = SlotAt(AMe.Slot);
  std::string message = "a wait that would close a cycle was refused: ";
  message += withText(nameOf(mine), AMyDebug);
  TWaitNode at = ATarget;
  for (std::uint32_t step = 0; at.Slot != AMe.Slot; ++step) {
    if (step > gSlotsMade.load(std::memory_order_relaxed)) return message + "...";
    TSlot& slot = SlotAt(at.Slot);
    std::uint64_t edge = slot.Edge.load(std::memory_order_seq_cst);
    if (edge == 0 || (edge & kPinned) != 0 ||
        !slot.Edge.compare_exchange_strong(edge, edge | kPinned, std::memory_order_seq_cst)) {
      message += nameOf(slot) + ", which waits no more";
      return message;
    }
    message += withText(nameOf(slot), slot.Debug);
    std::uint64_t pinned = edge | kPinned;
    slot.Edge.compare_exchange_strong(pinned, edge, std::memory_order_seq_cst);
    at = DecodeEdge(edge);
  }
  message += nameOf(mine);
  return message;
}

}  // namespace

TWaitNode RegisterWaitNode(TBriskThread* AOwner) {
  const std::lock_guard<std::mutex> guard(gLock);
  std::uint32_t index = 0;
  if (!gFreeSlots.empty()) {
    index = gFreeSlots.back();
    gFreeSlots.pop_back();
  } else {
    index = gSlotsMade.load(std::memory_order_relaxed);
    if (index / kSlotsPerChunk >= kChunks) throw Exception("too many call-queue threads alive");
    std::atomic<TChunk*>& chunk = gChunks[index / kSlotsPerChunk];
    if (chunk.load(std::memory_order_relaxed) == nullptr)
      chunk.store(new TChunk, std::memory_order_release);  // never freed, see gChunks
    gSlotsMade.store(index + 1, std::memory_order_release);
  }
  TSlot& slot = SlotAt(index);
  slot.Owner = AOwner;
  return {index, slot.Generation.load(std::memory_order_relaxed)};
}

void UnregisterWaitNode(TWaitNode ANode) {
  const std::lock_guard<std::mutex> guard(gLock);
  TSlot& slot = SlotAt(ANode.Slot);
  slot.Owner = nullptr;
  std::uint32_t next = (slot.Generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
  if (next == 0) next = 1;
  slot.Generation.store(next, std::memory_order_seq_cst);
  gFreeSlots.push_back(ANode.Slot);
}

void MarkWorkerThread(TWaitNode ANode) { tWorker = ANode; }

TWaitEdge::TWaitEdge(TWaitNode ATarget, std::string_view ADebugInfo) {
  const TWaitNode me = tWorker;
  if (me.Generation == 0) return;  // no worker: nobody can wait for us through a call
  TSlot& mine = SlotAt(me.Slot);
  mine.Debug = ADebugInfo;
  mine.Edge.store(EncodeEdge(ATarget), std::memory_order_seq_cst);
  const TWaitNode target{ATarget.Slot, ATarget.Generation & kGenerationMask};
  if (ChainReaches(target, me)) {
    std::unique_lock<std::mutex> lock(gLock);
    if (ChainReaches(target, me)) {
      mine.Edge.store(0, std::memory_order_seq_cst);
      std::string message = DescribeCycle(me, target, ADebugInfo);
      lock.unlock();
      throw EDeadlock(message);
    }
    // Another worker of the cycle was refused first: wait as usual.
  }
  FSlot = &mine;
}

TWaitEdge::~TWaitEdge() {
  if (FSlot == nullptr) return;
  auto* slot = static_cast<TSlot*>(FSlot);
  if ((slot->Edge.exchange(0, std::memory_order_seq_cst) & kPinned) != 0) {
    // A message is being built from our text: let it finish before the text goes.
    const std::lock_guard<std::mutex> guard(gLock);
  }
}

}  // namespace brisk::detail
