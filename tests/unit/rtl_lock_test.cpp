#include "brisk/rtl/SyncObjs.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/rtl/SysUtils.h"

// These tests drive the lock by hand: they re-enter it, exit it from a
// stranger or exit a free one, all of which the lock defines, while the
// thread-safety analysis takes it for a lock that is not re-entrant and
// reports each as a mistake.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace brisk {

namespace detail {
// Sets the holder's re-entry count, so that a test starts near the limit
// instead of entering four billion times.
struct TObjectLockTestAccess {
  static std::uint32_t Entries(const TObjectLock& ALock) { return ALock.FRecursion; }
  static void SetEntries(TObjectLock& ALock, std::uint32_t AEntries) {
    ALock.FRecursion = AEntries;
  }
};
}  // namespace detail

namespace {

using test::StaysFalse;
using test::TContender;

TEST(TObjectLockReentry, HolderEntersAgainWithoutWaiting) {
  TObjectLock lock;
  lock.Enter();
  lock.Enter();
  lock.Enter();
  EXPECT_TRUE(lock.HeldByCurrentThread());
  lock.Exit();
  lock.Exit();
  EXPECT_TRUE(lock.HeldByCurrentThread());
  lock.Exit();
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

TEST(TObjectLockReentry, OtherThreadGetsInOnlyAfterTheLastExit) {
  TObjectLock lock;
  lock.Enter();
  lock.Enter();
  TContender contender(lock);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); })) << "entered a held lock";
  lock.Exit();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); }))
      << "entered after the first of two exits";
  lock.Exit();
  contender.Join();
  EXPECT_TRUE(contender.Entered());
}

TEST(TObjectLockReentry, AnEntryBeyondTheCountRaisesAndTheLockStaysHeld) {
  using Access = detail::TObjectLockTestAccess;
  constexpr std::uint32_t kMost = TObjectLock::kMaxEntries;
  TObjectLock lock;
  lock.Enter();
  Access::SetEntries(lock, kMost - 1);  // as if entered kMost - 1 times
  lock.Enter();                         // the last entry the count holds
  EXPECT_EQ(Access::Entries(lock), kMost);
  EXPECT_THROW(lock.Enter(), ELockError);
  EXPECT_THROW(lock.Enter(), ELockError);
  EXPECT_EQ(Access::Entries(lock), kMost) << "a refused entry changed the count";

  lock.Exit();
  EXPECT_TRUE(lock.HeldByCurrentThread()) << "one exit freed a lock entered kMost times";
  TContender contender(lock);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); })) << "another thread got in";

  // The remaining exits but the last, at once; the last lets the other in.
  Access::SetEntries(lock, 1);
  lock.Exit();
  contender.Join();
  EXPECT_TRUE(contender.Entered());
}

TEST(TObjectLockMisuse, ExitOfAFreeLockRaisesLockError) {
  TObjectLock lock;
  EXPECT_THROW(lock.Exit(), ELockError);
  // Still usable afterwards.
  lock.Enter();
  lock.Exit();
  EXPECT_THROW(lock.Exit(), ELockError);
}

TEST(TObjectLockMisuse, ExitByAnotherThreadRaisesAndReleasesNothing) {
  TObjectLock lock;
  lock.Enter();

  bool raised = false;
  std::thread stranger([&] {
    try {
      lock.Exit();
    } catch (const ELockError&) {
      raised = true;
    }
  });
  stranger.join();
  EXPECT_TRUE(raised);
  EXPECT_TRUE(lock.HeldByCurrentThread());

  // The holder still holds it: a third thread cannot get in ...
  TContender contender(lock);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); }))
      << "a foreign exit released the lock";
  // ... and the holder's one exit is exactly the one that releases it.
  EXPECT_NO_THROW(lock.Exit());
  contender.Join();
  EXPECT_TRUE(contender.Entered());
  EXPECT_THROW(lock.Exit(), ELockError);
}

TEST(TObjectLockMisuse, ForeignExitDuringNestedHoldLeavesTheCountAlone) {
  TObjectLock lock;
  lock.Enter();
  lock.Enter();
  std::thread stranger([&] { EXPECT_THROW(lock.Exit(), ELockError); });
  stranger.join();
  lock.Exit();
  EXPECT_TRUE(lock.HeldByCurrentThread()) << "the foreign exit took one level away";
  lock.Exit();
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

TEST(TObjectLockGuard, ExitsWhenTheScopeEndsAlsoByAnException) {
  TObjectLock lock;
  try {
    TLockGuard guard(lock);
    EXPECT_TRUE(lock.HeldByCurrentThread());
    throw Exception("leaving the scope");
  } catch (const Exception&) {
  }
  EXPECT_FALSE(lock.HeldByCurrentThread());
  TContender contender(lock);
  contender.Join();
  EXPECT_TRUE(contender.Entered());
}

TEST(TObjectLockIdentity, EachLockIsSeparate) {
  TObjectLock held;
  TObjectLock other;
  held.Enter();
  TContender contender(other);
  contender.Join();  // would hang if the two objects shared one lock
  EXPECT_TRUE(contender.Entered());
  held.Exit();
}

// ---------------------------------------------------------- contention ---

class TObjectLockContention : public ::testing::TestWithParam<int> {};

TEST_P(TObjectLockContention, ExcludesAndLosesNoIncrement) {
  const int threads = GetParam();
  const int rounds = test::UnderSanitizer() ? 5'000 : 200'000;
  TObjectLock lock;
  int total = 0;   // plain on purpose: the lock is its only guard
  int inside = 0;  // how many threads are in the critical section
  std::atomic<int> overlaps{0};
  test::TLatch start(threads);

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        TLockGuard guard(lock);
        if (++inside != 1) overlaps.fetch_add(1);
        if ((i + t) % 7 == 0) {
          // Nested entry on the way, as a list user that locks twice.
          TLockGuard again(lock);
          ++total;
        } else {
          ++total;
        }
        --inside;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(total, threads * rounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

INSTANTIATE_TEST_SUITE_P(Threads, TObjectLockContention, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace brisk
