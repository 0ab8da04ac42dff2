// The call queue on its own: no thread drains it but the test's. Order,
// wake-ups, run-or-withdraw, the closed state and the storage a burst leaves.
#include "queue/uCallQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace brisk {
namespace {

using detail::TCallEnd;
using detail::TCallQueue;
using detail::TCallStamp;

// What a waiting caller would be: it records how its call ended, and when.
class TRecordingCompletion final : public detail::TCallCompletion {
 public:
  void Complete(TCallEnd AEnd) noexcept override {
    FEnd.store(AEnd, std::memory_order_relaxed);
    FCompletions.fetch_add(1, std::memory_order_release);
  }
  bool Completed() const noexcept override {
    return FCompletions.load(std::memory_order_acquire) != 0;
  }
  int Completions() const { return FCompletions.load(std::memory_order_acquire); }
  TCallEnd End() const { return FEnd.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> FCompletions{0};
  std::atomic<TCallEnd> FEnd{TCallEnd::ceRan};
};

// A queue with a consumer run by the test, which counts the wakes it asked
// for.
class CallQueue : public ::testing::Test {
 protected:
  PSyncRec Append(TThreadProcedure ACall, detail::TCallCompletion* AWaiter = nullptr,
                  bool AWithdrawable = false, TCallPriority APriority = TCallPriority::cpNormal) {
    TSyncRec rec{std::move(ACall), AWaiter, TDebugText("")};
    return FQueue
        .Append(
            rec, TCallStamp{.FromThreadID = 7, .Withdrawable = AWithdrawable}, [this] { ++FWakes; },
            APriority)
        .Rec;
  }
  // Runs what the consumer finds, as a call-queue thread would.
  int RunPending() {
    int ran = 0;
    while (!FQueue.NeedsTake() || FQueue.TakePending() == TCallQueue::TTake::tkTook) {
      while (const PSyncRec rec = FQueue.NextInBatch()) {
        const bool claimed = TCallQueue::Claim(rec);
        if (claimed) {
          rec->FCall();
          ++ran;
        }
        FQueue.Release(rec, claimed, TCallEnd::ceRan);
      }
    }
    return ran;
  }

  TCallQueue FQueue;
  int FWakes = 0;
};

TEST_F(CallQueue, RunsCallsInTheOrderOfTheirAppends) {
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) Append([&order, i] { order.push_back(i); });
  EXPECT_EQ(RunPending(), 100);
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(FQueue.Appends(), 100U);
  EXPECT_EQ(FQueue.LargestBacklog(), 100U);
}

TEST_F(CallQueue, RunsHighThenNormalThenIdleEachInItsOrder) {
  std::vector<std::string> order;
  const auto note = [&order](std::string AName) {
    return [&order, AName] { order.push_back(AName); };
  };
  Append(note("n1"));
  Append(note("i1"), nullptr, false, TCallPriority::cpIdle);
  Append(note("h1"), nullptr, false, TCallPriority::cpHigh);
  Append(note("n2"));
  Append(note("i2"), nullptr, false, TCallPriority::cpIdle);
  Append(note("h2"), nullptr, false, TCallPriority::cpHigh);
  EXPECT_EQ(FQueue.LargestBacklog(), 6U) << "every priority counts in the backlog";
  EXPECT_EQ(RunPending(), 6);
  EXPECT_EQ(order, (std::vector<std::string>{"h1", "h2", "n1", "n2", "i1", "i2"}));
}

// An idle call waits while calls of another priority keep coming, even once
// it has been taken: the consumer takes those first.
TEST_F(CallQueue, AnIdleCallWaitsForWhatComesAfterItsTake) {
  std::vector<std::string> order;
  int chain = 3;
  std::function<void()> next = [&] {
    order.push_back("n");
    if (--chain > 0) Append(next);
  };
  Append([&order] { order.push_back("i"); }, nullptr, false, TCallPriority::cpIdle);
  Append(next);
  EXPECT_EQ(RunPending(), 4);
  EXPECT_EQ(order, (std::vector<std::string>{"n", "n", "n", "i"}));
}

TEST_F(CallQueue, AWithdrawFindsACallOfAnyPriority) {
  for (const TCallPriority priority :
       {TCallPriority::cpHigh, TCallPriority::cpNormal, TCallPriority::cpIdle}) {
    TRecordingCompletion waiter;
    test::TLiveCounter live;
    const PSyncRec rec = Append([token = live.Token()] {}, &waiter, true, priority);
    EXPECT_TRUE(FQueue.Withdraw(rec, waiter));
    EXPECT_EQ(live.Alive(), 0) << "taken out of its list at once";
    EXPECT_EQ(RunPending(), 0);
  }
}

TEST_F(CallQueue, AsksForOneWakePerDrain) {
  Append([] {});
  Append([] {});
  EXPECT_EQ(FWakes, 1) << "the second append finds the consumer draining";
  RunPending();
  Append([] {});
  EXPECT_EQ(FWakes, 1) << "the consumer has not said it drained";
  ASSERT_TRUE(FQueue.TakePendingOrDrain()) << "the last look takes what came";
  while (const PSyncRec rec = FQueue.NextInBatch()) FQueue.Release(rec, true, TCallEnd::ceRan);
  EXPECT_FALSE(FQueue.TakePendingOrDrain());
  Append([] {});
  EXPECT_EQ(FWakes, 2) << "an append after the drain wakes the consumer";
}

TEST_F(CallQueue, ReleasesTheClosureBeforeItCompletesTheCaller) {
  test::TLiveCounter live;
  int aliveAtCompletion = -1;
  struct TCheckingCompletion final : detail::TCallCompletion {
    test::TLiveCounter* Live;
    int* AliveAtCompletion;
    bool Done = false;
    void Complete(TCallEnd) noexcept override {
      *AliveAtCompletion = Live->Alive();
      Done = true;
    }
    bool Completed() const noexcept override { return Done; }
  } checking;
  checking.Live = &live;
  checking.AliveAtCompletion = &aliveAtCompletion;
  Append([token = live.Token()] {}, &checking);
  EXPECT_EQ(RunPending(), 1);
  EXPECT_TRUE(checking.Done);
  EXPECT_EQ(aliveAtCompletion, 0);
}

TEST_F(CallQueue, AClosedQueueRefusesAndKeepsWhatWasPendingForRelease) {
  TRecordingCompletion waiter;
  test::TLiveCounter live;
  Append([token = live.Token()] {});
  Append([token = live.Token()] {}, &waiter);
  FQueue.Close();
  EXPECT_TRUE(FQueue.Closed());
  TSyncRec refused{[token = live.Token()] {}, nullptr, TDebugText("")};
  EXPECT_EQ(FQueue.Append(refused, TCallStamp{}, [] { FAIL() << "no wake once closed"; }).Rec,
            nullptr);
  EXPECT_TRUE(refused.FCall) << "a refused call stays with its caller";
  refused.FCall.Reset();
  EXPECT_EQ(live.Alive(), 2);

  int released = 0;
  while (const PSyncRec rec = FQueue.TakeNextToRelease()) {
    ++released;
    FQueue.Release(rec, TCallQueue::Claim(rec), TCallEnd::ceDropped);
  }
  EXPECT_EQ(released, 2);
  EXPECT_EQ(live.Alive(), 0);
  EXPECT_EQ(waiter.Completions(), 1);
  EXPECT_EQ(waiter.End(), TCallEnd::ceDropped);
}

// The four ways a withdrawable call meets its caller's give-up.
struct TWithdrawCase {
  const char* Name;
  bool TakenFirst;      // the consumer took it into its batch before the withdraw
  bool ClaimedFirst;    // ... and claimed it
  bool CompletedFirst;  // ... and completed the caller
  bool WithdrawWins;
};

class CallQueueWithdraw : public CallQueue, public ::testing::WithParamInterface<TWithdrawCase> {};

TEST_P(CallQueueWithdraw, ExactlyOneOfRunAndWithdrawHappens) {
  const TWithdrawCase& c = GetParam();
  TRecordingCompletion waiter;
  test::TLiveCounter live;
  int runs = 0;
  const PSyncRec rec = Append([&runs, token = live.Token()] { ++runs; }, &waiter, true);
  ASSERT_NE(rec, nullptr);
  PSyncRec taken = nullptr;
  bool claimed = false;
  if (c.TakenFirst) {
    ASSERT_EQ(FQueue.TakePending(), TCallQueue::TTake::tkTook);
    taken = FQueue.NextInBatch();
    ASSERT_EQ(taken, rec);
    if (c.ClaimedFirst) claimed = TCallQueue::Claim(taken);
    if (c.CompletedFirst) {
      taken->FCall();
      FQueue.Release(taken, claimed, TCallEnd::ceRan);
      taken = nullptr;
    }
  }
  EXPECT_EQ(FQueue.Withdraw(rec, waiter), c.WithdrawWins);
  if (taken != nullptr) {
    // The consumer meets the record afterwards.
    if (!c.ClaimedFirst) claimed = TCallQueue::Claim(taken);
    if (claimed) taken->FCall();
    FQueue.Release(taken, claimed, TCallEnd::ceRan);
  }
  EXPECT_EQ(runs, c.WithdrawWins ? 0 : 1);
  EXPECT_EQ(waiter.Completions(), c.WithdrawWins ? 0 : 1);
  EXPECT_EQ(FQueue.Withdrawn(), c.WithdrawWins ? 1U : 0U);
  EXPECT_EQ(live.Alive(), 0) << "the closure is released either way";
  EXPECT_EQ(RunPending(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallQueueWithdraw,
    ::testing::Values(TWithdrawCase{"StillInTheList", false, false, false, true},
                      TWithdrawCase{"InTheBatchNotClaimed", true, false, false, true},
                      TWithdrawCase{"Claimed", true, true, false, false},
                      TWithdrawCase{"Completed", true, true, true, false}),
    [](const ::testing::TestParamInfo<TWithdrawCase>& AInfo) { return AInfo.param.Name; });

// A consumer thread and the callers race; every call either ran or was
// withdrawn, never both, never neither.
TEST_F(CallQueue, RacedClaimsAndWithdrawsSettleEachCallOnce) {
  constexpr int kCalls = 10000;
  std::vector<TRecordingCompletion> waiters(kCalls);
  std::atomic<int> runs{0};
  std::vector<PSyncRec> recs(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    recs[static_cast<std::size_t>(i)] =
        Append([&runs] { runs.fetch_add(1, std::memory_order_relaxed); },
               &waiters[static_cast<std::size_t>(i)], true);
  }
  test::TLatch start(2);
  std::thread consumer([&] {
    start.arrive_and_wait();
    RunPending();
  });
  start.arrive_and_wait();
  int withdrawn = 0;
  for (int i = kCalls - 1; i >= 0; --i) {
    if (FQueue.Withdraw(recs[static_cast<std::size_t>(i)], waiters[static_cast<std::size_t>(i)]))
      ++withdrawn;
  }
  consumer.join();
  RunPending();
  int completed = 0;
  for (const TRecordingCompletion& waiter : waiters) completed += waiter.Completions();
  EXPECT_EQ(withdrawn + runs.load(), kCalls);
  EXPECT_EQ(completed, runs.load());
  EXPECT_EQ(FQueue.Withdrawn(), static_cast<std::uint64_t>(withdrawn));
}

TEST_F(CallQueue, ASteadyStreamKeepsItsStorageAndAnIdleBurstGivesItBack) {
  // Warmed up: both lists, the producers' and the batch, have grown once.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) Append([] {});
    RunPending();
  }
  const std::size_t steady = FQueue.RetainedBytesForTesting();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) Append([] {});
    RunPending();
  }
  EXPECT_EQ(FQueue.RetainedBytesForTesting(), steady) << "a steady stream reuses its records";

  for (int i = 0; i < 50000; ++i) Append([] {});
  RunPending();
  const std::size_t peak = FQueue.RetainedBytesForTesting();
  EXPECT_GT(peak, steady + 50000 * 48);
  EXPECT_FALSE(FQueue.TakePendingOrDrain());
  ASSERT_TRUE(FQueue.HoldsBurst());
  FQueue.GiveBackIdleBurst();
  EXPECT_FALSE(FQueue.HoldsBurst());
  EXPECT_LT(FQueue.RetainedBytesForTesting(), peak / 4);
}

}  // namespace
}  // namespace brisk
