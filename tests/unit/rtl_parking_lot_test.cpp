// The parking lot, the portable way to block on a word. It is built in every
// configuration, so these tests run everywhere; the event's and the lock's own
// suites run on it in the builds that wait on it (BRISK_PORTABLE_WAIT, the
// `portable` presets).
#include "platform/portable/ParkingLot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StressSupport.h"
#include "TestSupport.h"
#include "brisk/rtl/SyncObjs.h"

namespace brisk::detail {
namespace {

using namespace std::chrono_literals;
using test::EventuallyTrue;
using test::StaysFalse;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kNoLimit{-1};

std::size_t ParkedOn(const void* AAddress) {
  std::size_t count = 0;
  for (const TParkedThreadReading& parked : ParkedThreads()) {
    if (parked.Address == AAddress) ++count;
  }
  return count;
}

// A thread parked on a word without a time limit while the word holds
// `AExpected`. It can only come back by an unpark (or a word that differs
// when it looks), which `Returned` tells.
class TParker {
 public:
  TParker(std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected)
      : FWord(AWord), FThread([this, AExpected] {
          ParkWhile(FWord, AExpected, kNoLimit);
          FReturned.store(true);
        }) {}
  // A failed test may leave the thread parked: change the word and release it.
  ~TParker() {
    if (!FReturned.load()) {
      FWord.fetch_add(1);
      UnparkAll(&FWord);
    }
    FThread.join();
  }
  TParker(const TParker&) = delete;
  TParker& operator=(const TParker&) = delete;

  bool Returned() const { return FReturned.load(); }

 private:
  std::atomic<std::uint32_t>& FWord;
  std::atomic<bool> FReturned{false};
  std::thread FThread;  // last: starts once the fields above exist
};

// Starts a parker and returns once it is queued, so that parkers started one
// after the other are queued in that order.
std::unique_ptr<TParker> ParkOn(std::atomic<std::uint32_t>& AWord) {
  const std::size_t before = ParkedOn(&AWord);
  auto parker = std::make_unique<TParker>(AWord, AWord.load());
  EXPECT_TRUE(EventuallyTrue([&] { return ParkedOn(&AWord) == before + 1; }))
      << "the parker never parked";
  return parker;
}

// ------------------------------------------------------------- parking ---

TEST(TParkingLotPark, ReturnsAtOnceWhenTheWordNoLongerHoldsTheExpectedValue) {
  const test::TWatchdog watchdog("ParkWhile on a word that differs");
  std::atomic<std::uint32_t> word{1};
  ParkWhile(word, 0, kNoLimit);
  EXPECT_EQ(ParkedOn(&word), 0u);
}

class TParkingLotTimeout : public ::testing::TestWithParam<int> {};

TEST_P(TParkingLotTimeout, EndsNoEarlierThanAskedAndLeavesNothingQueued) {
  const std::chrono::milliseconds limit(GetParam());
  std::atomic<std::uint32_t> word{0};
  const Clock::time_point start = Clock::now();
  ParkWhile(word, 0, limit);
  EXPECT_GE(Clock::now() - start, limit);
  EXPECT_EQ(ParkedOn(&word), 0u);

  // A queue entry left behind by the timed-out thread would swallow the next
  // unpark (and point into a stack frame that is gone).
  const auto parker = ParkOn(word);
  UnparkOne(&word);
  EXPECT_TRUE(EventuallyTrue([&] { return parker->Returned(); }));
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, TParkingLotTimeout, ::testing::Values(0, 1, 20, 120));

// ----------------------------------------------------------- unparking ---

TEST(TParkingLotUnpark, OneReleasesTheOldestParkedThreadOnly) {
  std::atomic<std::uint32_t> word{7};
  std::vector<std::unique_ptr<TParker>> parkers;
  for (int i = 0; i < 3; ++i) parkers.push_back(ParkOn(word));

  for (std::size_t released = 0; released < parkers.size(); ++released) {
    UnparkOne(&word);
    EXPECT_TRUE(EventuallyTrue([&] { return parkers[released]->Returned(); }))
        << "parker " << released << " was not released";
    EXPECT_EQ(ParkedOn(&word), parkers.size() - released - 1);
    for (std::size_t later = released + 1; later < parkers.size(); ++later) {
      EXPECT_FALSE(parkers[later]->Returned()) << "parker " << later << " left out of turn";
    }
  }
}

TEST(TParkingLotUnpark, AnUnparkWithNobodyParkedIsHarmless) {
  std::atomic<std::uint32_t> word{0};
  UnparkOne(&word);
  UnparkAll(&word);
  // Nothing is kept for a later park: it still blocks until its own unpark.
  const auto parker = ParkOn(word);
  EXPECT_TRUE(StaysFalse([&] { return parker->Returned(); }));
  UnparkOne(&word);
  EXPECT_TRUE(EventuallyTrue([&] { return parker->Returned(); }));
}

// Two words whose parked threads share one queue.
struct TCollidingWords {
  std::vector<std::atomic<std::uint32_t>> Words = std::vector<std::atomic<std::uint32_t>>(4096);
  std::atomic<std::uint32_t>* First = &Words[0];
  std::atomic<std::uint32_t>* Second = nullptr;

  TCollidingWords() {
    for (std::size_t i = 1; i < Words.size() && Second == nullptr; ++i) {
      if (ShareABucket(First, &Words[i])) Second = &Words[i];
    }
  }
};

TEST(TParkingLotUnpark, ReleasesOnlyThreadsParkedOnThatAddressWhenAddressesShareABucket) {
  TCollidingWords words;
  ASSERT_NE(words.Second, nullptr) << "no two of 4096 words share a bucket";
  // The bystander parks first, so that a wake taken by the bucket's oldest
  // thread instead of the address's would hit it.
  const auto bystander = ParkOn(*words.Second);
  const auto first = ParkOn(*words.First);
  const auto second = ParkOn(*words.First);

  UnparkOne(words.First);
  EXPECT_TRUE(EventuallyTrue([&] { return first->Returned(); }));
  UnparkAll(words.First);
  EXPECT_TRUE(EventuallyTrue([&] { return second->Returned(); }));
  EXPECT_EQ(ParkedOn(words.First), 0u);

  EXPECT_EQ(ParkedOn(words.Second), 1u);
  EXPECT_FALSE(bystander->Returned());
  UnparkOne(words.Second);
  EXPECT_TRUE(EventuallyTrue([&] { return bystander->Returned(); }));
}

TEST(TParkingLotUnpark, AllReleasesEveryThreadParkedOnTheAddress) {
  std::atomic<std::uint32_t> word{0};
  std::vector<std::unique_ptr<TParker>> parkers;
  for (int i = 0; i < 4; ++i) parkers.push_back(ParkOn(word));
  UnparkAll(&word);
  for (const auto& parker : parkers) {
    EXPECT_TRUE(EventuallyTrue([&] { return parker->Returned(); }));
  }
  EXPECT_EQ(ParkedOn(&word), 0u);
}

// -------------------------------------------------------------- stress ---

// Pairs of threads pass a baton through a word each: the word counts the
// turns, one thread of the pair moves on even counts, the other on odd ones,
// and each parks until the count is its own. The mover changes the count and
// unparks at once, so a park that lasts until the stall bound ends it is a
// lost wake-up; it is counted and everyone stops, so the test fails and never
// hangs. With two pairs the words share a bucket, so each unpark must pick its
// own pair's thread out of a queue that holds the other pair's too.
class TParkingLotStress : public ::testing::TestWithParam<int> {};

TEST_P(TParkingLotStress, BatonPassingLosesNoWakeUp) {
  const int pairs = GetParam();
  const std::uint32_t rounds = static_cast<std::uint32_t>(test::StressSize(200'000, 20'000));
  constexpr std::chrono::seconds kStall{5};
  TCollidingWords words;
  ASSERT_NE(words.Second, nullptr);
  std::atomic<std::uint32_t>* batons[] = {words.First, words.Second};
  std::atomic<int> lost{0};

  std::vector<std::thread> threads;
  for (int pair = 0; pair < pairs; ++pair) {
    for (std::uint32_t parity = 0; parity < 2; ++parity) {
      threads.emplace_back([&, baton = batons[pair], parity] {
        for (;;) {
          std::uint32_t turn = baton->load(std::memory_order_acquire);
          while (turn < rounds && turn % 2 != parity && lost.load() == 0) {
            const Clock::time_point start = Clock::now();
            ParkWhile(*baton, turn, kStall);
            if (Clock::now() - start >= kStall) lost.fetch_add(1);
            turn = baton->load(std::memory_order_acquire);
          }
          if (turn >= rounds || lost.load() != 0) return;
          baton->store(turn + 1, std::memory_order_release);
          UnparkOne(baton);
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(lost.load(), 0);
  for (int pair = 0; pair < pairs; ++pair) EXPECT_EQ(batons[pair]->load(), rounds);
}

INSTANTIATE_TEST_SUITE_P(Pairs, TParkingLotStress, ::testing::Values(1, 2));

// ------------------------------------------------------------- backend ---

// In a build that waits on the parking lot, the event's and the lock's
// blocked threads are found here; this is what makes the `portable` presets
// test the parking lot and not the futex.
TEST(TParkingLotBackend, BlockedEventAndLockWaitersParkHere) {
#if !defined(BRISK_PORTABLE_WAIT)
  GTEST_SKIP() << "this build waits on the Linux futex";
#else
  const auto onlyParked = [](std::thread::id AThread) {
    const std::vector<TParkedThreadReading> parked = ParkedThreads();
    return parked.size() == 1 && parked[0].Thread == AThread;
  };
  ASSERT_TRUE(ParkedThreads().empty());
  {
    TEvent event;
    std::thread waiter([&] { EXPECT_EQ(event.WaitFor(INFINITE), TWaitResult::wrSignaled); });
    EXPECT_TRUE(EventuallyTrue([&] { return onlyParked(waiter.get_id()); }));
    event.SetEvent();
    waiter.join();
  }
  {
    TObjectLock lock;
    lock.Enter();
    std::thread contender([&] {
      lock.Enter();
      lock.Exit();
    });
    EXPECT_TRUE(EventuallyTrue([&] { return onlyParked(contender.get_id()); }));
    lock.Exit();
    contender.join();
  }
  EXPECT_TRUE(ParkedThreads().empty());
#endif
}

}  // namespace
}  // namespace brisk::detail
