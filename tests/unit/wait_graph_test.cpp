// The table of waits on its own: workers publish "I wait for that thread",
// and the wait that would close a cycle is refused, once.
#include "wait/uWaitGraph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "brisk/framework/uCallErrors.h"

namespace brisk {
namespace {

using detail::TWaitEdgeRef;
using detail::TWaitNode;

// A thread that is the worker of node `AMe` and waits for `ATarget` until
// released (or is refused at once).
class TWaitingWorker {
 public:
  TWaitingWorker(TWaitNode AMe, TWaitNode ATarget, std::string ADebug)
      : FDebug(std::move(ADebug)), FThread([this, AMe, ATarget] {
          detail::MarkWorkerThread(AMe);
          try {
            detail::BeginWait(FEdge, ATarget, FDebug, TSourceLocation::current());
            FWaiting = true;
          } catch (const EDeadlock& E) {
            FRefusal = E.what();
          }
          FBegun.count_down();
          FRelease.Wait();
          detail::EndWait(FEdge);
        }) {
    FBegun.wait();
  }
  ~TWaitingWorker() {
    FRelease.Open();
    FThread.join();
  }
  TWaitingWorker(const TWaitingWorker&) = delete;
  TWaitingWorker& operator=(const TWaitingWorker&) = delete;

  bool Waiting() const { return FWaiting; }
  const std::optional<std::string>& Refusal() const { return FRefusal; }
  const TWaitEdgeRef& Edge() const { return FEdge; }

 private:
  const std::string FDebug;
  TWaitEdgeRef FEdge;
  bool FWaiting = false;
  std::optional<std::string> FRefusal;
  test::TLatch FBegun{1};
  test::TGate FRelease;
  std::thread FThread;
};

// Nodes of the table, given back at the end.
class WaitGraph : public ::testing::Test {
 protected:
  ~WaitGraph() override {
    for (const TWaitNode node : FNodes) detail::UnregisterWaitNode(node);
  }
  TWaitNode Node() { return FNodes.emplace_back(detail::RegisterWaitNode(nullptr)); }

 private:
  std::vector<TWaitNode> FNodes;
};

TEST_F(WaitGraph, TheWaitThatClosesACycleIsRefusedWithItsLinks) {
  const TWaitNode a = Node();
  const TWaitNode b = Node();
  const TWaitNode c = Node();
  TWaitingWorker aWaitsForB(a, b, "a for b");
  TWaitingWorker bWaitsForC(b, c, "b for c");
  TWaitingWorker cWaitsForA(c, a, "c for a");
  EXPECT_TRUE(aWaitsForB.Waiting());
  EXPECT_TRUE(bWaitsForC.Waiting());
  ASSERT_TRUE(cWaitsForA.Refusal().has_value());
  for (const char* link : {"a for b", "b for c", "c for a"})
    EXPECT_NE(cWaitsForA.Refusal()->find(link), std::string::npos) << *cWaitsForA.Refusal();
}

TEST_F(WaitGraph, AWaitThatEndedOrWasCompletedClosesNothing) {
  const TWaitNode a = Node();
  const TWaitNode b = Node();
  {
    TWaitingWorker aWaitsForB(a, b, "a for b");
    ASSERT_TRUE(aWaitsForB.Waiting());
    // The thread that runs a's call ends its edge before a wakes up.
    detail::CompleteWait(aWaitsForB.Edge());
    TWaitingWorker bWaitsForA(b, a, "b for a");
    EXPECT_TRUE(bWaitsForA.Waiting()) << "the completed wait is gone from the table";
  }
  TWaitingWorker bWaitsForA(b, a, "b for a, after a's wait ended");
  EXPECT_TRUE(bWaitsForA.Waiting());
}

TEST_F(WaitGraph, AThreadThatIsNoWorkerPublishesNothing) {
  const TWaitNode a = Node();
  std::thread plain([a] {
    TWaitEdgeRef edge;
    detail::BeginWait(edge, a, "plain", TSourceLocation::current());
    EXPECT_EQ(edge.Slot, nullptr);
    detail::EndWait(edge);
  });
  plain.join();
}

// Two workers close one cycle at the same moment, round after round: exactly
// one of them is refused each time.
TEST_F(WaitGraph, OfTwoClosingOneCycleAtOnceExactlyOneIsRefused) {
  const TWaitNode a = Node();
  const TWaitNode b = Node();
  for (int round = 0; round < 300; ++round) {
    test::TLatch start(2);
    std::atomic<int> refused{0};
    test::TLatch begun(2);
    test::TGate release;
    auto wait = [&](TWaitNode AMe, TWaitNode ATarget) {
      detail::MarkWorkerThread(AMe);
      TWaitEdgeRef edge;
      start.arrive_and_wait();
      try {
        detail::BeginWait(edge, ATarget, "racing", TSourceLocation::current());
      } catch (const EDeadlock&) {
        refused.fetch_add(1);
      }
      begun.count_down();
      release.Wait();
      detail::EndWait(edge);
    };
    std::thread x(wait, a, b);
    std::thread y(wait, b, a);
    begun.wait();
    const int refusedThisRound = refused.load();
    release.Open();
    x.join();
    y.join();
    ASSERT_EQ(refusedThisRound, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace brisk
