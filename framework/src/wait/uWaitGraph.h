// The waits of threads on call-queue threads, kept so that a wait that would
// close a cycle is refused before anyone blocks on it.
//
// Each TBriskThread owns a node: a slot of a process-wide table, named by its
// index and a generation. Slots are never freed, only reused under a new
// generation, so reading the node of a thread that is being destroyed reads
// memory that is still there and finds a generation that no longer matches.
//
// A thread about to wait for a call publishes the edge "I wait for that
// thread" (BeginWait), then walks the chain of published edges from the
// target. Publish-then-walk, each with sequentially consistent atomics, means
// that of two threads closing one cycle at the same moment at least one sees
// the whole cycle. A thread that sees one takes the table's lock (only then),
// walks again, and if the cycle is still there withdraws its edge under the
// lock and raises EDeadlock; otherwise the other one withdrew already and this
// one goes on to wait. So exactly one is refused (models/cycle.pml).
//
// An edge ends when the call waited for completes, on the completing side,
// before the caller is released (CompleteWait): the thread that ran the call
// may start its next call at once, and that call must not find the edge of a
// caller that is only waking up. The caller ends the edge itself when its wait
// ends any other way (EndWait).
//
// Who takes part:
//   - call-queue workers, from their first call on;
//   - the main thread. It serves the main thread's hand-overs while it waits,
//     so a wait for the main thread blocks nobody by itself; what can block is
//     a hand-over that the main thread is running, on top of the waits it
//     began earlier. So the main thread has one node per depth of its nested
//     waits: a wait it begins with N waits under way is the edge of node N,
//     and while it serves a hand-over whose caller waits, that caller's edge
//     points to the node of the depth at which it serves, the one that the
//     hand-over's own waits will use (TThread::TMainWaitObserver);
//   - no other thread: a thread that is no worker cannot be waited for
//     through a call, so no cycle passes through one. It pays one
//     thread_local load and one test of the main thread's id.
//
// Private to the framework: the call-queue thread registers its node, the
// caller's wait (TCallWait) publishes and ends edges.
#pragma once

#include <cstdint>
#include <string_view>

#include "brisk/framework/detail/CallWait.h"
#include "brisk/rtl/Classes.h"

namespace brisk::detail {

// AOwner names the node in the message of a refused wait.
TWaitNode RegisterWaitNode(const TThread* AOwner);
// After the owner's worker has ended: its edge is withdrawn by then.
void UnregisterWaitNode(TWaitNode ANode);

// Marks the calling thread as ANode's worker, so that its waits publish edges.
void MarkWorkerThread(TWaitNode ANode);

// Publishes the calling thread's edge to ATarget into AEdge, or leaves AEdge
// empty for a thread that takes no part. Raises EDeadlock, publishing
// nothing, when the wait would close a cycle. ADebugInfo must outlive the
// edge: the message of another thread's EDeadlock may quote it.
void BeginWait(TWaitEdgeRef& AEdge, TWaitNode ATarget, std::string_view ADebugInfo,
               TSourceLocation AWhere);
// The waiter's end of its wait, however it ended; nothing if the completing
// side ended it already. On the waiting thread.
void EndWait(TWaitEdgeRef& AEdge) noexcept;
// The completing side's end of the wait, before it releases the waiter. Any
// thread.
void CompleteWait(const TWaitEdgeRef& AEdge) noexcept;

}  // namespace brisk::detail
