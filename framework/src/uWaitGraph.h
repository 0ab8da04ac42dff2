// The waits of call-queue workers on one another, kept so that a wait that
// would close a cycle is refused before anyone blocks on it.
//
// Each TBriskThread owns a node: a slot of a process-wide table, named by its
// index and a generation. Slots are never freed, only reused under a new
// generation, so reading the node of a thread that is being destroyed reads
// memory that is still there and finds a generation that no longer matches.
//
// A worker about to wait on a call-queue thread publishes the edge "my worker
// waits for that thread" (TWaitEdge), then walks the chain of published edges
// from the target. Publish-then-walk, each with sequentially consistent
// atomics, means that of two workers closing one cycle at the same moment at
// least one sees the whole cycle. A worker that sees one takes the table's
// lock (only then), walks again, and if the cycle is still there withdraws its
// edge under the lock and raises EDeadlock; otherwise the other one withdrew
// already and this one goes on to wait. So exactly one is refused.
//
// Only workers publish edges: a thread that is no worker costs one
// thread_local load. A non-worker cannot be waited for through Synchronize,
// so no cycle passes through one; the main thread serves while it waits, so
// none passes through it either.
//
// Private to uBriskThread.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "brisk/framework/uBriskThread.h"

namespace brisk::detail {

TWaitNode RegisterWaitNode(TBriskThread* AOwner);
// After the owner's worker has ended: its edge is withdrawn by then.
void UnregisterWaitNode(TWaitNode ANode);

// Marks the calling thread as ANode's worker, so that its waits publish edges.
void MarkWorkerThread(TWaitNode ANode);

// The edge of the calling worker to ATarget for as long as it waits. Raises
// EDeadlock, publishing nothing, when the wait would close a cycle.
// ADebugInfo must outlive the edge: the message of another worker's EDeadlock
// may quote it.
class TWaitEdge {
 public:
  TWaitEdge(TWaitNode ATarget, std::string_view ADebugInfo);
  ~TWaitEdge();
  TWaitEdge(const TWaitEdge&) = delete;
  TWaitEdge& operator=(const TWaitEdge&) = delete;

 private:
  void* FSlot = nullptr;  // the worker's slot; null for a thread that is no worker
};

}  // namespace brisk::detail
