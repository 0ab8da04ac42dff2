// The worker's hand-over slot on its own: what a take finds after stores of
// each kind, the count of stores and takes, and stores racing a take.
#include "worker/uHandOverSlot.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <atomic>
#include <latch>
#include <thread>

namespace brisk {
namespace {

using detail::THandOverSlot;

int gGeneralRuns = 0;
void CountGeneralRun() { ++gGeneralRuns; }

struct TTarget {
  int Runs = 0;
  void Run() { ++Runs; }
};

THandOverSlot::TStamp StampAt(int ALine) {
  return THandOverSlot::TStamp{TOriginStamp{TSourceLocation::current(), ALine}, 0};
}

TEST(HandOverSlot, ATakeRunsTheKindStoredLastAndKeepsTheOthers) {
  THandOverSlot slot;
  TTarget target;
  int closureRuns = 0;
  gGeneralRuns = 0;
  EXPECT_FALSE(slot.StoredSinceTake());
  EXPECT_THROW(slot.Take().Run(), Exception) << "nothing stored runs nothing";

  slot.Store(&CountGeneralRun, StampAt(1));
  EXPECT_TRUE(slot.StoredSinceTake());
  slot.Take().Run();
  EXPECT_FALSE(slot.StoredSinceTake());
  EXPECT_EQ(gGeneralRuns, 1);

  (void)slot.Store(TSimpleThread::TAnonymousProc([&closureRuns] { ++closureRuns; }), StampAt(2));
  slot.Store(TSimpleThread::TObjectProc::Of<&TTarget::Run>(&target), StampAt(3));
  const detail::THandOver handOver = slot.Take();
  EXPECT_EQ(handOver.Kind, TSimpleThread::TProcKind::pkObject) << "the last store's kind";
  EXPECT_EQ(handOver.Origin.ThreadID, 3);
  EXPECT_EQ(handOver.Number, 3U);
  handOver.Run();
  EXPECT_EQ(target.Runs, 1);
  EXPECT_EQ(closureRuns, 0);
  EXPECT_TRUE(slot.TakeClosure()) << "the closure stays stored until taken out";
  EXPECT_FALSE(slot.TakeClosure());
}

TEST(HandOverSlot, CountsStoresTakesAndTheLargestBacklog) {
  THandOverSlot slot;
  for (int i = 0; i < 5; ++i) slot.Store(&CountGeneralRun, StampAt(i));
  EXPECT_EQ(slot.Stored(), 5U);
  EXPECT_EQ(slot.Taken(), 0U);
  EXPECT_EQ(slot.LargestBacklog(), 5U);
  (void)slot.Take();
  EXPECT_EQ(slot.Taken(), 5U) << "a take takes every store merged into it";
  slot.Store(&CountGeneralRun, StampAt(6));
  EXPECT_EQ(slot.LargestBacklog(), 5U);
}

// Stores from two threads race the worker's takes: every store is taken by
// some take, so the worker never misses the last one.
TEST(HandOverSlot, RacingStoresAreAllTakenByTheEnd) {
  THandOverSlot slot;
  constexpr int kStores = 20000;
  test::TLatch start(3);
  std::atomic<int> producersDone{0};
  auto produce = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kStores; ++i) {
      (void)slot.Store(TSimpleThread::TAnonymousProc([] {}), StampAt(i));
    }
    producersDone.fetch_add(1);
  };
  std::thread a(produce);
  std::thread b(produce);
  start.arrive_and_wait();
  std::uint64_t lastNumber = 0;
  while (producersDone.load() < 2 || slot.StoredSinceTake()) {
    if (!slot.StoredSinceTake()) continue;
    const detail::THandOver handOver = slot.Take();
    EXPECT_GE(handOver.Number, lastNumber) << "numbers never go back";
    lastNumber = handOver.Number;
    handOver.Run();
  }
  a.join();
  b.join();
  EXPECT_EQ(slot.Stored(), 2U * kStores);
  EXPECT_EQ(slot.Taken(), slot.Stored());
  while (slot.TakeClosure()) {
  }
}

}  // namespace
}  // namespace brisk
