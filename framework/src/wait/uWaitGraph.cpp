#include "wait/uWaitGraph.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "brisk/framework/uCallErrors.h"
#include "brisk/rtl/Mutex.h"
#include "brisk/rtl/ThreadAnnotations.h"
#include "observe/uCallLife.h"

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

// The table's lock. Declared ahead of the slots, whose fields name it.
//
// What the analysis checks of it: the fields marked BRISK_GUARDED_BY(gLock)
// below, which every slot of every chunk shares one lock for, and the
// ...Locked helpers. What it cannot: the counters and chunk pointers that
// are written under gLock but read without it by the lock-free walk
// (gSlotsMade, gChunks, TSlot::Generation), a guard that covers writes
// alone being beyond it; and the pin protocol of TSlot::Edge, under which a
// slot's Debug and Where are read with gLock held but written without it by
// the thread that publishes the edge.
TMutex gLock;

struct TSlot {
  // What the slot's thread waits for. Published by that thread (BeginWait),
  // or by the main thread for a caller whose hand-over it runs; ended by
  // whoever completes the wait (CompleteWait, the main thread as its
  // hand-over returns) or by the waiter (EndWait), each with a compare-and-
  // swap from the value published. A thread building an EDeadlock message
  // sets the pin bit under gLock while it reads Debug and Where; whoever
  // ends a pinned edge takes gLock before it goes on, so they stay valid
  // while they are read.
  std::atomic<std::uint64_t> Edge{0};
  // Bumped under gLock as the owner goes; starts at 1 so that no edge is 0.
  std::atomic<std::uint32_t> Generation{1};
  // The wait's text and line, and whether it is a hand-over to the main
  // thread; written by whoever publishes Edge, before it does.
  std::string_view Debug;
  TSourceLocation Where;
  bool MainHandOver = false;
  const TThread* Owner BRISK_GUARDED_BY(gLock) = nullptr;
  bool MainThread BRISK_GUARDED_BY(gLock) = false;  // one of the main thread's nodes
};

constexpr std::size_t kSlotsPerChunk = 256;
constexpr std::size_t kChunks = 4096;  // a million call-queue threads alive at once
using TChunk = std::array<TSlot, kSlotsPerChunk>;

// Chunks are added under gLock and never freed: a slot read without the lock
// is always there.
std::array<std::atomic<TChunk*>, kChunks> gChunks{};
std::atomic<std::uint32_t> gSlotsMade{0};  // written under gLock
std::vector<std::uint32_t> gFreeSlots BRISK_GUARDED_BY(gLock);

TSlot& SlotAt(std::uint32_t AIndex) {
  return (
      *gChunks[AIndex / kSlotsPerChunk].load(std::memory_order_acquire))[AIndex % kSlotsPerChunk];
}

thread_local TWaitNode tWorker{};  // Generation 0: no worker

// The main thread's nodes, one per depth of its nested waits, made as they
// are first needed and kept for the process's life; and the number of its
// waits under way. The main thread's alone.
std::vector<TWaitNode> gMainNodes;
thread_local std::uint32_t tMainDepth = 0;
// How many hand-overs whose caller is a worker the main thread is running at
// each depth. Only while one runs at a wait's depth can an edge point to that
// wait's node (a hand-over served during the wait runs one deeper), so a wait
// of the main thread at a depth where none runs publishes nothing: its round
// trip then pays no edge. The main thread's alone.
std::vector<std::uint32_t> gServingAtDepth;

std::uint32_t GenerationOf(const TSlot& ASlot) {
  return ASlot.Generation.load(std::memory_order_seq_cst) & kGenerationMask;
}

TWaitNode NewNodeLocked() BRISK_REQUIRES(gLock) {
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
  return {index, SlotAt(index).Generation.load(std::memory_order_relaxed)};
}

TWaitNode MainNodeAt(std::uint32_t ADepth) {
  while (gMainNodes.size() <= ADepth) {
    const TMutexGuard guard(gLock);
    const TWaitNode node = NewNodeLocked();
    SlotAt(node.Slot).MainThread = true;
    gMainNodes.push_back(node);
  }
  return gMainNodes[ADepth];
}

// Ends the edge AEdge of ASlot, if it is still the one there.
void EndEdge(TSlot& ASlot, std::uint64_t AEdge) noexcept {
  std::uint64_t seen = ASlot.Edge.load(std::memory_order_seq_cst);
  while ((seen & ~kPinned) == AEdge) {
    if (ASlot.Edge.compare_exchange_weak(seen, 0, std::memory_order_seq_cst)) {
      if ((seen & kPinned) != 0) {
        // A message is being built from the wait's text: let it finish before
        // the text goes.
        const TMutexGuard guard(gLock);
      }
      return;
    }
  }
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

std::string NameOfLocked(const TSlot& ASlot) BRISK_REQUIRES(gLock) {
  if (ASlot.MainThread) return "the main thread";
  return ASlot.Owner != nullptr ? ASlot.Owner->Name() : std::string("(gone)");
}

// "<thread> waits in "<text>" for ", or, for a wait without a text, where it
// was made.
std::string LinkLocked(const TSlot& ASlot, std::string_view ADebug, TSourceLocation AWhere,
                       bool AMainHandOver) BRISK_REQUIRES(gLock) {
  std::string link = NameOfLocked(ASlot);
  if (AMainHandOver) {
    link += " waits for its hand-over to ";
  } else if (!ADebug.empty()) {
    link += " waits in \"";
    link += ADebug;
    link += "\" for ";
  } else if (AWhere.line() != 0) {
    std::string_view file = AWhere.file_name();
    if (const std::size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos)
      file.remove_prefix(slash + 1);
    link += " waits at ";
    link += file;
    // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) about
    // a literal + std::string temporary here.
    link += ':';
    link += std::to_string(AWhere.line());
    link += " for ";
  } else {
    link += " waits for ";
  }
  return link;
}

// The message of the refused wait: the threads of the cycle, each with the
// text (or the line) of the wait it is in. gLock held; the cycle's other
// threads are blocked, but a bounded wait among them may end meanwhile, so
// each edge is pinned while its text is read.
std::string DescribeCycle(TWaitNode AMe, TWaitNode ATarget, std::string_view AMyDebug,
                          TSourceLocation AMyWhere) BRISK_REQUIRES(gLock) {
  const TSlot& mine = SlotAt(AMe.Slot);
  std::string message = "a wait that would close a cycle was refused: ";
  message += LinkLocked(mine, AMyDebug, AMyWhere, false);
  TWaitNode at = ATarget;
  for (std::uint32_t step = 0; at.Slot != AMe.Slot; ++step) {
    if (step > gSlotsMade.load(std::memory_order_relaxed)) return message + "...";
    TSlot& slot = SlotAt(at.Slot);
    std::uint64_t edge = slot.Edge.load(std::memory_order_seq_cst);
    if (edge == 0 || (edge & kPinned) != 0 ||
        !slot.Edge.compare_exchange_strong(edge, edge | kPinned, std::memory_order_seq_cst)) {
      message += NameOfLocked(slot) + ", which waits no more";
      return message;
    }
    message += LinkLocked(slot, slot.Debug, slot.Where, slot.MainHandOver);
    std::uint64_t pinned = edge | kPinned;
    slot.Edge.compare_exchange_strong(pinned, edge, std::memory_order_seq_cst);
    at = DecodeEdge(edge);
  }
  message += NameOfLocked(mine);
  return message;
}

// ---- The main thread's hand-overs (TThread::TMainWaitObserver) ----

// On the handing thread: its node, if it is a worker.
std::uint64_t MainHandOverWaiting() noexcept {
  return tWorker.Generation == 0 ? 0 : EncodeEdge(tWorker);
}

// On the main thread: the caller now waits for the main thread's node at the
// current depth, the one that the hand-over's own waits will use. The caller
// is blocked and publishes nothing meanwhile.
void MainHandOverServing(std::uint64_t AWaiter) noexcept {
  const TWaitNode waiter = DecodeEdge(AWaiter);
  TSlot& slot = SlotAt(waiter.Slot);
  if (GenerationOf(slot) != waiter.Generation) return;
  TWaitNode target{};
  try {
    target = MainNodeAt(tMainDepth);
  } catch (...) {
    return;  // no node to be had: this hand-over takes no part
  }
  try {
    if (gServingAtDepth.size() <= tMainDepth) gServingAtDepth.resize(tMainDepth + 1);
  } catch (...) {
    return;
  }
  ++gServingAtDepth[tMainDepth];
  slot.Debug = {};
  slot.Where = {};
  slot.MainHandOver = true;
  slot.Edge.store(EncodeEdge(target), std::memory_order_seq_cst);
}

// On the main thread, as the hand-over has returned (its waits have ended, so
// the depth is the one it ran at), before its caller is released.
void MainHandOverServed(std::uint64_t AWaiter) noexcept {
  const TWaitNode waiter = DecodeEdge(AWaiter);
  if (gMainNodes.size() <= tMainDepth || gServingAtDepth.size() <= tMainDepth ||
      gServingAtDepth[tMainDepth] == 0) {
    return;  // Serving published nothing for it
  }
  --gServingAtDepth[tMainDepth];
  EndEdge(SlotAt(waiter.Slot), EncodeEdge(gMainNodes[tMainDepth]));
}

constexpr TThread::TMainWaitObserver kMainWaitObserver{&MainHandOverWaiting, &MainHandOverServing,
                                                       &MainHandOverServed};

}  // namespace

TWaitNode RegisterWaitNode(const TThread* AOwner) {
  // Cycles need call-queue threads: the main thread's hand-overs are
  // followed from the first one on.
  static const bool observing = [] {
    TThread::SetMainWaitObserver(&kMainWaitObserver);
    return true;
  }();
  static_cast<void>(observing);
  const TMutexGuard guard(gLock);
  const TWaitNode node = NewNodeLocked();
  SlotAt(node.Slot).Owner = AOwner;
  return node;
}

void UnregisterWaitNode(TWaitNode ANode) {
  const TMutexGuard guard(gLock);
  TSlot& slot = SlotAt(ANode.Slot);
  slot.Owner = nullptr;
  std::uint32_t next = (slot.Generation.load(std::memory_order_relaxed) + 1) & kGenerationMask;
  if (next == 0) next = 1;
  slot.Generation.store(next, std::memory_order_seq_cst);
  gFreeSlots.push_back(ANode.Slot);
}

void MarkWorkerThread(TWaitNode ANode) { tWorker = ANode; }

void BeginWait(TWaitEdgeRef& AEdge, TWaitNode ATarget, std::string_view ADebugInfo,
               TSourceLocation AWhere) {
  AEdge = {};
  TWaitNode me = tWorker;
  bool onMain = false;
  if (me.Generation == 0) {
    // No worker: nobody can wait for us through a call, unless we are the
    // main thread.
    if (!TThread::IsMainThread()) return;
    if (gServingAtDepth.size() <= tMainDepth || gServingAtDepth[tMainDepth] == 0) {
      // Nothing can wait for this wait: counted in the depth, no edge.
      AEdge = {nullptr, 0, true};
      ++tMainDepth;
      return;
    }
    me = MainNodeAt(tMainDepth);
    onMain = true;
  }
  TSlot& mine = SlotAt(me.Slot);
  mine.Debug = ADebugInfo;
  mine.Where = AWhere;
  mine.MainHandOver = false;
  const std::uint64_t edge = EncodeEdge(ATarget);
  mine.Edge.store(edge, std::memory_order_seq_cst);
  const TWaitNode target{ATarget.Slot, ATarget.Generation & kGenerationMask};
  if (ChainReaches(target, me)) {
    TMutexGuard lock(gLock);
    if (ChainReaches(target, me)) {
      mine.Edge.store(0, std::memory_order_seq_cst);
      std::string message = DescribeCycle(me, target, ADebugInfo, AWhere);
      lock.Unlock();
      if (ICallObserver* const observer = CallObserver())
        observer->Noted(ICallObserver::TNote::nDeadlockRefused, message);
      throw EDeadlock(message);
    }
    // Another thread of the cycle was refused first: wait as usual.
  }
  AEdge = {&mine, edge, onMain};
  if (onMain) ++tMainDepth;
}

void EndWait(TWaitEdgeRef& AEdge) noexcept {
  if (AEdge.Slot != nullptr) EndEdge(*static_cast<TSlot*>(AEdge.Slot), AEdge.Edge);
  if (AEdge.MainDepth) --tMainDepth;
  AEdge = {};
}

void CompleteWait(const TWaitEdgeRef& AEdge) noexcept {
  if (AEdge.Slot != nullptr) EndEdge(*static_cast<TSlot*>(AEdge.Slot), AEdge.Edge);
}

}  // namespace brisk::detail
