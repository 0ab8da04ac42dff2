#include "brisk/framework/uSimpleList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using test::StaysFalse;
using test::TContender;

// Items are pointers, as in the call-queue thread's record list; the empty
// value is the null pointer.
using TItem = const char*;
const char kA[] = "a";
const char kB[] = "b";
const char kC[] = "c";

std::vector<TItem> Contents(const TList<TItem>& AList) { return {AList.begin(), AList.end()}; }

TSimpleList<TItem>* Filled(TSimpleList<TItem>& AList, const std::vector<TItem>& AItems) {
  for (TItem item : AItems) AList.Add(item);
  return &AList;
}

// A list that records every item handed to FreeItem, in order. As the header
// asks of a descendant that overrides FreeItem, it frees in its own destructor.
class TRecordingList : public TSimpleList<TItem> {
 public:
  explicit TRecordingList(std::vector<TItem>& AFreed, bool ANeedFreeItem = true) : FFreed(AFreed) {
    FNeedFreeItem = ANeedFreeItem;
  }
  ~TRecordingList() override { ClearAndFreeAllItems(); }

  // Makes FreeItem fail when it reaches `AItem`.
  void FailOn(TItem AItem) { FFailOn = AItem; }

 protected:
  void FreeItem(TItem AItem) override {
    FFreed.push_back(AItem);
    if (FFailOn != nullptr && AItem == FFailOn) throw Exception("cannot free");
  }

 private:
  std::vector<TItem>& FFreed;
  TItem FFailOn = nullptr;
};

// ------------------------------------------------------------------ pops ---

enum class TPop { First, Last, ByIndex };

struct TPopCase {
  const char* Name;
  std::vector<TItem> Before;
  TPop Pop;
  std::int32_t Index;  // for ByIndex
  TItem Expected;
  std::vector<TItem> After;
};

class TSimpleListPop : public ::testing::TestWithParam<TPopCase> {};

TEST_P(TSimpleListPop, GivesTheItemOrTheEmptyValue) {
  const TPopCase& param = GetParam();
  TSimpleList<TItem> list;
  Filled(list, param.Before);
  const std::int32_t capacity = list.Capacity();

  TItem popped = reinterpret_cast<TItem>(&param);  // anything but a valid answer
  switch (param.Pop) {
    case TPop::First:
      popped = list.PopFirst();
      break;
    case TPop::Last:
      popped = list.PopLast();
      break;
    case TPop::ByIndex:
      popped = list.PopByIndex(param.Index);
      break;
  }
  EXPECT_EQ(popped, param.Expected);
  EXPECT_EQ(Contents(list), param.After);
  EXPECT_EQ(list.Capacity(), capacity);
}

const std::vector<TItem> kABC = {kA, kB, kC};

INSTANTIATE_TEST_SUITE_P(
    Table, TSimpleListPop,
    ::testing::Values(
        TPopCase{"FirstOfABC", kABC, TPop::First, 0, kA, {kB, kC}},
        TPopCase{"LastOfABC", kABC, TPop::Last, 0, kC, {kA, kB}},
        TPopCase{"Index0OfABC", kABC, TPop::ByIndex, 0, kA, {kB, kC}},
        TPopCase{"Index1OfABC", kABC, TPop::ByIndex, 1, kB, {kA, kC}},
        TPopCase{"Index2OfABC", kABC, TPop::ByIndex, 2, kC, {kA, kB}},
        TPopCase{"IndexMinus1OfABC", kABC, TPop::ByIndex, -1, nullptr, kABC},
        TPopCase{"IndexCountOfABC", kABC, TPop::ByIndex, 3, nullptr, kABC},
        TPopCase{"IndexCountPlus1OfABC", kABC, TPop::ByIndex, 4, nullptr, kABC},
        TPopCase{"IndexMinOfABC", kABC, TPop::ByIndex, INT32_MIN, nullptr, kABC},
        TPopCase{"IndexMaxOfABC", kABC, TPop::ByIndex, INT32_MAX, nullptr, kABC},
        TPopCase{"FirstOfEmpty", {}, TPop::First, 0, nullptr, {}},
        TPopCase{"LastOfEmpty", {}, TPop::Last, 0, nullptr, {}},
        TPopCase{"Index0OfEmpty", {}, TPop::ByIndex, 0, nullptr, {}},
        TPopCase{"IndexMinus1OfEmpty", {}, TPop::ByIndex, -1, nullptr, {}},
        TPopCase{"LastOfOne", {kA}, TPop::Last, 0, kA, {}},
        // A null item pops as the empty value, yet it is removed.
        TPopCase{"NullItemIsRemoved", {kA, nullptr, kC}, TPop::ByIndex, 1, nullptr, {kA, kC}},
        TPopCase{"NullItemFirst", {nullptr, kB}, TPop::First, 0, nullptr, {kB}}),
    [](const ::testing::TestParamInfo<TPopCase>& AInfo) { return AInfo.param.Name; });

TEST(TSimpleListPops, PoppingFromTheFrontDrainsInOrder) {
  TSimpleList<int> list;
  for (int i = 1; i <= 20; ++i) list.Add(i);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(list.PopFirst(), i);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.PopFirst(), 0);
}

// ----------------------------------------------------------- FreeItem ---

TEST(TSimpleListFree, DestructionFreesEachItemOnceInOrder) {
  std::vector<TItem> freed;
  {
    TRecordingList list(freed);
    Filled(list, kABC);
  }
  EXPECT_EQ(freed, kABC);
}

TEST(TSimpleListFree, DestroyingAnEmptyListFreesNothing) {
  std::vector<TItem> freed;
  { TRecordingList list(freed); }
  EXPECT_TRUE(freed.empty());
}

TEST(TSimpleListFree, PoppedItemsAreNeverFreed) {
  std::vector<TItem> freed;
  {
    TRecordingList list(freed);
    Filled(list, {kA, kB, kC, kA});
    EXPECT_EQ(list.PopByIndex(1), kB);
    EXPECT_EQ(list.PopLast(), kA);
    list.ClearAndFreeAllItems();
    EXPECT_EQ(freed, (std::vector<TItem>{kA, kC}));
  }
  EXPECT_EQ(freed, (std::vector<TItem>{kA, kC})) << "destruction freed again";
}

TEST(TSimpleListFree, OrderHoldsWhenTheRingHasWrapped) {
  std::vector<TItem> freed;
  const char items[8] = {};
  {
    TRecordingList list(freed);
    for (int i = 0; i < 4; ++i) list.Add(&items[i]);
    list.PopFirst();
    list.PopFirst();
    for (int i = 4; i < 8; ++i) list.Add(&items[i]);  // wraps around in the ring of 8
  }
  EXPECT_EQ(freed,
            (std::vector<TItem>{&items[2], &items[3], &items[4], &items[5], &items[6], &items[7]}));
}

TEST(TSimpleListFree, ClearAndFreeAllItemsEmptiesAndResetsTheCursor) {
  std::vector<TItem> freed;
  TRecordingList list(freed);
  Filled(list, kABC);
  list.SetCurIndexPos(2);
  list.ClearAndFreeAllItems();
  EXPECT_EQ(freed, kABC);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.CurIndexPos(), -1);
  // Usable again, and only the new items are freed later.
  list.Add(kB);
  freed.clear();
  list.ClearAndFreeAllItems();
  EXPECT_EQ(freed, std::vector<TItem>{kB});
}

TEST(TSimpleListFree, WithoutNeedFreeItemNothingIsFreedAndTheCursorStays) {
  std::vector<TItem> freed;
  {
    TRecordingList list(freed, /*ANeedFreeItem=*/false);
    Filled(list, kABC);
    list.SetCurIndexPos(7);
    list.ClearAndFreeAllItems();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.CurIndexPos(), 7);
    Filled(list, kABC);
  }
  EXPECT_TRUE(freed.empty());
}

TEST(TSimpleListFree, AFailingFreeItemStopsTheWalkAndPassesTheFailureOn) {
  std::vector<TItem> freed;
  TRecordingList list(freed);
  Filled(list, kABC);
  list.FailOn(kB);
  EXPECT_THROW(list.ClearAndFreeAllItems(), Exception);
  EXPECT_EQ(freed, (std::vector<TItem>{kA, kB})) << "the walk went on after the failure";
  list.FailOn(nullptr);
  list.PopFirst();
  list.PopFirst();
  list.PopFirst();
}

// A descendant that owns what its items point to, as the record list of the
// call-queue thread does.
struct TOwned {
  explicit TOwned(std::atomic<int>& ALive) : Live(ALive) { ++Live; }
  ~TOwned() { --Live; }
  std::atomic<int>& Live;
};

class TOwningList : public TSimpleList<TOwned*> {
 public:
  ~TOwningList() override { ClearAndFreeAllItems(); }

 protected:
  void FreeItem(TOwned* AItem) override { delete AItem; }
};

TEST(TSimpleListFree, OwningDescendantReleasesEveryItemOnDestruction) {
  std::atomic<int> live{0};
  std::unique_ptr<TOwned> popped;
  {
    TOwningList list;
    for (int i = 0; i < 10; ++i) list.Add(new TOwned(live));
    popped.reset(list.PopByIndex(4));
    EXPECT_EQ(live.load(), 10);
  }
  EXPECT_EQ(live.load(), 1) << "the popped item belongs to the caller, the rest are freed";
  popped.reset();
  EXPECT_EQ(live.load(), 0);
}

// ------------------------------------------------------------- cursor ---

TEST(TSimpleListCursor, StartsAtMinusOneAndStoresAnyValue) {
  TSimpleList<TItem> list;
  EXPECT_EQ(list.CurIndexPos(), -1);
  for (std::int32_t value : {42, -5, INT32_MIN, INT32_MAX, 0}) {
    list.SetCurIndexPos(value);
    EXPECT_EQ(list.CurIndexPos(), value);
  }
  Filled(list, kABC);
  list.PopFirst();
  EXPECT_EQ(list.CurIndexPos(), 0) << "a pop moved the cursor";
}

// --------------------------------------------------------------- lock ---

// The lock's own tests re-enter it and unlock it from a stranger or unlocked,
// as the list allows; the thread-safety analysis takes the list for a lock
// that is not re-entrant and would report each as a mistake.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

TEST(TSimpleListLock, ReentrantAndReleasedByTheLastUnlock) {
  TSimpleList<TItem> list;
  list.Lock();
  list.Lock();  // would block for ever if the lock were not re-entrant
  TContender contender(list);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); })) << "locked a held list";
  list.Unlock();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); }))
      << "locked after the first of two unlocks";
  list.Unlock();
  contender.Join();
  EXPECT_TRUE(contender.Entered());
}

TEST(TSimpleListLock, UnlockByAnotherThreadRaisesAndReleasesNothing) {
  TSimpleList<TItem> list;
  EXPECT_THROW(list.Unlock(), ELockError) << "nobody holds it";
  list.Lock();
  bool raised = false;
  std::thread stranger([&] {
    try {
      list.Unlock();
    } catch (const ELockError&) {
      raised = true;
    }
  });
  stranger.join();
  EXPECT_TRUE(raised);

  TContender contender(list);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); }))
      << "a foreign unlock released the list";
  EXPECT_NO_THROW(list.Unlock());
  contender.Join();
  EXPECT_TRUE(contender.Entered());
  EXPECT_THROW(list.Unlock(), ELockError);
}

TEST(TSimpleListLock, EachListHasItsOwnLock) {
  TSimpleList<TItem> held;
  TSimpleList<TItem> other;
  held.Lock();
  TContender contender(other);
  contender.Join();  // would hang if the lists shared a lock
  EXPECT_TRUE(contender.Entered());
  held.Unlock();
}

// The guard holds the lock for its scope (its thread may leave the guard's
// hold once, as only a holder may) and lets it go however the scope is left.
TEST(TSimpleListLock, AGuardHoldsTheLockForItsScopeHoweverItIsLeft) {
  for (const bool leaveByAThrow : {false, true}) {
    SCOPED_TRACE(leaveByAThrow ? "left by a throw" : "left normally");
    TSimpleList<TItem> list;
    try {
      const TListLockGuard guard(list);
      EXPECT_NO_THROW(list.Unlock()) << "the guard did not hold the lock";
      list.Lock();  // the guard's hold again, for it to release
      if (leaveByAThrow) throw std::runtime_error("leaving the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(list.Unlock(), ELockError) << "the lock is still held";
  }
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

class TSimpleListShared : public ::testing::TestWithParam<int> {};

TEST_P(TSimpleListShared, LockedAddsAndPopsLoseNothing) {
  // Producers add under the lock while consumers pop under it; every item
  // comes out exactly once. ThreadSanitizer checks that the lock guards the
  // list's plain fields.
  const int pairs = GetParam();
  const int perProducer = test::UnderSanitizer() ? 2'000 : 50'000;
  TSimpleList<std::int64_t> list;
  std::atomic<int> producersLeft{pairs};
  std::vector<std::vector<std::int64_t>> taken(static_cast<std::size_t>(pairs));
  test::TLatch start(2 * pairs);

  std::vector<std::thread> threads;
  for (int p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < perProducer; ++i) {
        list.Lock();
        list.Add(static_cast<std::int64_t>(p) * perProducer + i + 1);
        list.Unlock();
      }
      producersLeft.fetch_sub(1);
    });
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (;;) {
        const bool producing = producersLeft.load() > 0;
        list.Lock();
        const std::int64_t item = (p % 2 == 0) ? list.PopFirst() : list.PopLast();
        list.Unlock();
        if (item != 0) {
          taken[static_cast<std::size_t>(p)].push_back(item);
        } else if (!producing) {
          break;  // empty after every producer had finished
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<int> seen(static_cast<std::size_t>(pairs * perProducer) + 1, 0);
  for (const auto& items : taken) {
    for (std::int64_t item : items) ++seen[static_cast<std::size_t>(item)];
  }
  int missing = 0;
  int twice = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    missing += seen[i] == 0;
    twice += seen[i] > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(list.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProducerConsumerPairs, TSimpleListShared, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace brisk
