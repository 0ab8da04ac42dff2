// Cancellation with std::stop_token: a stop asked for before a call starts
// withdraws it exactly once; asked for later, it is the running call's to
// read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::TGate;

TThreadPtr<TBriskThread> NewThread() { return TThread::Create<TBriskThread>(false); }

// Holds the worker in a call until released, so that what is handed over
// after it waits.
class THeldWorker {
 public:
  explicit THeldWorker(TBriskThread& AThread) {
    AThread.Queue([this] {
      FHolding.Open();
      FRelease.Wait();
    });
    EXPECT_TRUE(FHolding.Wait());
  }
  ~THeldWorker() { Release(); }
  THeldWorker(const THeldWorker&) = delete;
  THeldWorker& operator=(const THeldWorker&) = delete;
  void Release() { FRelease.Open(); }

 private:
  TGate FHolding;
  TGate FRelease;
};

enum class TForm { Queue, Synchronize, Invoke, SynchronizeFor, QueueAfter };

struct TStopCase {
  const char* Name;
  TForm Form;
};

class StopBeforeStart : public ::testing::TestWithParam<TStopCase> {};

// The stop comes while the call waits behind a held worker: the call never
// runs, its closure goes, and a waiting caller is told at once, while the
// worker is still held.
TEST_P(StopBeforeStart, WithdrawsTheCallOnce) {
  auto thread = NewThread();
  test::TLiveCounter live;
  std::atomic<int> runs{0};
  std::stop_source source;
  auto call = [&runs, token = live.Token()] { runs.fetch_add(1); };
  std::optional<THeldWorker> held(std::in_place, *thread);
  const std::uint64_t withdrawnBefore = thread->Counters().Withdrawn;

  std::thread stopper;
  TGate stopRequested;
  auto stopSoon = [&] {
    stopper = std::thread([&] {
      // Once the call is pending behind the held worker, ask for the stop.
      EXPECT_TRUE(test::EventuallyTrue([&] { return thread->Counters().Pending >= 1; }));
      source.request_stop();
      stopRequested.Open();
    });
  };
  switch (GetParam().Form) {
    case TForm::Queue:
      thread->Queue(call, source.get_token());
      stopSoon();
      break;
    case TForm::Synchronize:
      stopSoon();
      EXPECT_THROW(thread->Synchronize(call, source.get_token()), ECancelled);
      break;
    case TForm::Invoke:
      stopSoon();
      EXPECT_THROW(thread->Invoke(
                       [&call] {
                         call();
                         return 1;
                       },
                       source.get_token()),
                   ECancelled);
      break;
    case TForm::SynchronizeFor:
      stopSoon();
      EXPECT_FALSE(thread->SynchronizeFor(call, test::kPatience, source.get_token()));
      break;
    case TForm::QueueAfter: {
      TTimerHandle handle = thread->QueueAfter(1h, call, source.get_token());
      source.request_stop();
      stopper = std::thread([&] { stopRequested.Open(); });
      EXPECT_TRUE(handle.Cancel()) << "the stop cancelled it first";
      break;
    }
  }
  ASSERT_TRUE(stopRequested.Wait());
  stopper.join();
  held->Release();
  thread->Synchronize([] {});
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 1) << "the copy handed over went with the withdrawal";
  if (GetParam().Form != TForm::QueueAfter) {
    EXPECT_EQ(thread->Counters().Withdrawn, withdrawnBefore + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, StopBeforeStart,
                         ::testing::Values(TStopCase{"Queue", TForm::Queue},
                                           TStopCase{"Synchronize", TForm::Synchronize},
                                           TStopCase{"Invoke", TForm::Invoke},
                                           TStopCase{"SynchronizeFor", TForm::SynchronizeFor},
                                           TStopCase{"QueueAfter", TForm::QueueAfter}),
                         [](const ::testing::TestParamInfo<TStopCase>& AInfo) {
                           return AInfo.param.Name;
                         });

TEST(Cancellation, AStopAskedForAlreadyHandsNothingOver) {
  auto thread = NewThread();
  std::stop_source source;
  source.request_stop();
  const std::uint64_t handed = thread->Counters().Handed;
  EXPECT_THROW(thread->Synchronize([] {}, source.get_token()), ECancelled);
  EXPECT_THROW(thread->Invoke([] { return 1; }, source.get_token()), ECancelled);
  EXPECT_FALSE(thread->SynchronizeFor([] {}, 1s, source.get_token()));
  EXPECT_TRUE(thread
                  ->QueueAfter(
                      0ns, [] {}, source.get_token())
                  .Cancel());
  EXPECT_EQ(thread->Counters().Handed, handed);
}

// Asked for once the call runs, the stop is the call's to see: it reads its
// own token and ends early; the caller is told it ran. The same when the
// call asks for the stop itself.
TEST(Cancellation, ARunningCallReadsItsOwnToken) {
  auto thread = NewThread();
  for (const bool fromInside : {false, true}) {
    std::stop_source source;
    TGate started;
    std::atomic<bool> sawStop{false};
    std::thread stopper;
    if (!fromInside) {
      stopper = std::thread([&] {
        ASSERT_TRUE(started.Wait());
        source.request_stop();
      });
    }
    thread->Synchronize(
        [&] {
          EXPECT_FALSE(TBriskThread::CurrentStopToken().stop_requested());
          started.Open();
          if (fromInside) source.request_stop();
          while (!TBriskThread::CurrentStopToken().stop_requested()) std::this_thread::yield();
          sawStop = true;
        },
        source.get_token());
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(sawStop.load()) << (fromInside ? "from inside" : "from another thread");
  }
  EXPECT_FALSE(TBriskThread::CurrentStopToken().stop_possible()) << "no call runs here";
}

// Stop requests race the worker's start, call by call: each call either ran
// or was withdrawn, never both, never neither.
TEST(Cancellation, RacedStopsAndStartsSettleEachQueuedCallOnce) {
  auto thread = NewThread();
  constexpr int kCalls = 10000;
  std::vector<std::stop_source> sources(kCalls);
  std::atomic<int> runs{0};
  std::atomic<int> published{0};
  const std::uint64_t withdrawnBefore = thread->Counters().Withdrawn;
  std::thread stopper([&] {
    for (int i = 0; i < kCalls; ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      sources[static_cast<std::size_t>(i)].request_stop();
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    thread->Queue([&runs] { runs.fetch_add(1); }, sources[static_cast<std::size_t>(i)].get_token());
    published.store(i + 1, std::memory_order_release);
  }
  stopper.join();
  thread->Synchronize([] {});
  const std::uint64_t withdrawn = thread->Counters().Withdrawn - withdrawnBefore;
  EXPECT_EQ(static_cast<std::uint64_t>(runs.load()) + withdrawn,
            static_cast<std::uint64_t>(kCalls));
}

TEST(Cancellation, RacedStopsAndStartsSettleEachWaitedCallOnce) {
  auto thread = NewThread();
  constexpr int kCalls = 2000;
  int ran = 0;
  int cancelled = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::stop_source source;
    bool callRan = false;
    test::TLatch go(2);
    std::thread stopper([&] {
      go.arrive_and_wait();
      source.request_stop();
    });
    go.arrive_and_wait();
    try {
      thread->Synchronize([&callRan] { callRan = true; }, source.get_token());
      EXPECT_TRUE(callRan) << "returned normally, so the call ran";
      ++ran;
    } catch (const ECancelled&) {
      EXPECT_FALSE(callRan) << "cancelled, so the call never ran";
      ++cancelled;
    }
    stopper.join();
  }
  EXPECT_EQ(ran + cancelled, kCalls);
}

}  // namespace
}  // namespace brisk
