#include "brisk/rtl/SyncObjs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace brisk {
namespace {

using test::kPatience;
using Clock = std::chrono::steady_clock;

// The patience bound as a wait time-out: a wait that should be released gets
// this long before the test calls it lost.
constexpr std::uint32_t kPatienceMs =
    static_cast<std::uint32_t>(std::chrono::milliseconds(kPatience).count());

// ------------------------------------------------------------- state ---

TEST(TEventState, NewEventIsNotSignalled) {
  TEvent event;
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TEventState, SetStaysSignalledThroughWaitsUntilReset) {
  TEvent event;
  event.SetEvent();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled) << "wait " << i;
  EXPECT_EQ(event.WaitFor(10), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(INFINITE), TWaitResult::wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TEventState, KeepsNoCountOfSets) {
  TEvent event;
  event.SetEvent();
  event.SetEvent();
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TEventState, ResetOfAnUnsetEventChangesNothing) {
  TEvent event;
  event.ResetEvent();
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
}

TEST(TEventState, KeepsItsName) {
  TEvent named("{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(named.Name(), "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(TEvent().Name(), "");
}

// ---------------------------------------------------------- time-outs ---

class TEventTimeout : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TEventTimeout, UnsetEventTimesOutNoEarlierThanAsked) {
  const std::uint32_t timeout = GetParam();
  TEvent event;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(event.WaitFor(timeout), TWaitResult::wrTimeout);
  const auto waited = Clock::now() - start;
  // Only a lower bound: a loaded machine may wake the waiter late.
  EXPECT_GE(waited, std::chrono::milliseconds(timeout) - std::chrono::milliseconds(1));
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, TEventTimeout, ::testing::Values(1u, 20u, 120u));

TEST(TEventTimeoutRelease, SetEndsAFiniteWaitEarly) {
  TEvent event;
  std::latch aboutToWait(1);
  TWaitResult result = TWaitResult::wrError;
  std::thread waiter([&] {
    aboutToWait.count_down();
    result = event.WaitFor(kPatienceMs);
  });
  aboutToWait.wait();
  event.SetEvent();
  waiter.join();
  EXPECT_EQ(result, TWaitResult::wrSignaled);
}

// ----------------------------------------------------------- releases ---

TEST(TEventRelease, SetBeforeTheWaitReleasesAtOnce) {
  TEvent event;
  event.SetEvent();
  TWaitResult result = TWaitResult::wrError;
  // A pulse would be lost here: nobody waits yet when the set happens.
  std::thread waiter([&] { result = event.WaitFor(kPatienceMs); });
  waiter.join();
  EXPECT_EQ(result, TWaitResult::wrSignaled);
}

enum class TSetOrder { BeforeWaitersExist, AfterWaitersParked };

struct TReleaseCase {
  TSetOrder Order;
  int Waiters;
};

class TEventReleasesAll : public ::testing::TestWithParam<TReleaseCase> {};

TEST_P(TEventReleasesAll, OneSetReleasesEveryWaiter) {
  const TReleaseCase param = GetParam();
  TEvent event;
  std::latch aboutToWait(param.Waiters);
  std::atomic<int> released{0};
  std::vector<TWaitResult> results(static_cast<std::size_t>(param.Waiters), TWaitResult::wrError);

  if (param.Order == TSetOrder::BeforeWaitersExist) event.SetEvent();
  std::vector<std::thread> waiters;
  for (int i = 0; i < param.Waiters; ++i) {
    waiters.emplace_back([&, i] {
      aboutToWait.count_down();
      results[static_cast<std::size_t>(i)] = event.WaitFor(kPatienceMs);
      released.fetch_add(1);
    });
  }
  if (param.Order == TSetOrder::AfterWaitersParked) {
    // Every waiter is at its wait (some may not have reached the kernel yet);
    // none can have been released before the set.
    aboutToWait.wait();
    EXPECT_EQ(released.load(), 0);
    event.SetEvent();
  }
  for (std::thread& waiter : waiters) waiter.join();
  for (int i = 0; i < param.Waiters; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], TWaitResult::wrSignaled) << "waiter " << i;
  }
  // Manual reset: the set is still there for a late comer.
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
}

INSTANTIATE_TEST_SUITE_P(Orders, TEventReleasesAll,
                         ::testing::Values(TReleaseCase{TSetOrder::BeforeWaitersExist, 1},
                                           TReleaseCase{TSetOrder::BeforeWaitersExist, 4},
                                           TReleaseCase{TSetOrder::AfterWaitersParked, 1},
                                           TReleaseCase{TSetOrder::AfterWaitersParked, 4},
                                           TReleaseCase{TSetOrder::AfterWaitersParked, 16}),
                         [](const ::testing::TestParamInfo<TReleaseCase>& AInfo) {
                           return std::string(AInfo.param.Order == TSetOrder::BeforeWaitersExist
                                                  ? "SetFirst"
                                                  : "ParkedFirst") +
                                  "_" + std::to_string(AInfo.param.Waiters) + "Waiters";
                         });

TEST(TEventRelease, WhatTheSetterWroteIsVisibleToTheReleasedWaiter) {
  // Plain (non-atomic) data published by the set; ThreadSanitizer reports a
  // race here if the event does not order the write before the wait's return.
  constexpr int kRounds = test::UnderSanitizer() ? 500 : 5000;
  for (int round = 0; round < kRounds; ++round) {
    TEvent event;
    int payload = 0;
    std::thread setter([&] {
      payload = round + 1;
      event.SetEvent();
    });
    ASSERT_EQ(event.WaitFor(kPatienceMs), TWaitResult::wrSignaled);
    EXPECT_EQ(payload, round + 1);
    setter.join();
  }
}

// ----------------------------------------------------------- lifetime ---

// Hands event pointers from the waiting thread to a setter thread through a
// plain mutex, so that the event under test is not part of the hand-over.
class TSetterMailbox {
 public:
  void Post(TEvent* AEvent) {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FEvent = AEvent;
    }
    FChanged.notify_one();
  }
  // Null once Close was called.
  TEvent* Take() {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [this] { return FEvent != nullptr || FClosed; });
    TEvent* event = FEvent;
    FEvent = nullptr;
    return event;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FClosed = true;
    }
    FChanged.notify_one();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  TEvent* FEvent = nullptr;  // guarded by FMutex
  bool FClosed = false;      // guarded by FMutex
};

TEST(TEventLifetime, WaiterMayDestroyTheEventWhileTheSetterIsStillInSetEvent) {
  // The completion signal of a synchronous call is freed by its waiter as soon
  // as the wait returns. AddressSanitizer reports a use after free if SetEvent
  // touches the event after its set became visible.
  constexpr int kRounds = test::UnderSanitizer() ? 20000 : 100000;
  TSetterMailbox mailbox;
  std::thread setter([&] {
    while (TEvent* event = mailbox.Take()) event->SetEvent();
  });
  int lost = 0;
  for (int round = 0; round < kRounds && lost == 0; ++round) {
    auto event = std::make_unique<TEvent>();
    mailbox.Post(event.get());
    if (event->WaitFor(kPatienceMs) != TWaitResult::wrSignaled) ++lost;
    event.reset();
  }
  mailbox.Close();
  setter.join();
  EXPECT_EQ(lost, 0);
}

// ------------------------------------------------------------- stress ---

TEST(TEventStress, PingPongLosesNoWakeUp) {
  // Two threads take turns through two manual-reset events, each resetting
  // the event it was released by. A lost wake-up shows as a wait that times
  // out: it is counted and both sides stop, so the test fails and never hangs.
  constexpr int kRounds = test::UnderSanitizer() ? 50'000 : 1'000'000;
  constexpr std::uint32_t kStallMs = 5000;
  TEvent ping;
  TEvent pong;
  std::atomic<bool> failed{false};
  std::atomic<int> timeouts{0};
  int pongRounds = 0;

  std::thread ponger([&] {
    for (int i = 0; i < kRounds && !failed.load(std::memory_order_relaxed); ++i) {
      if (ping.WaitFor(kStallMs) != TWaitResult::wrSignaled) {
        timeouts.fetch_add(1);
        failed.store(true);
        break;
      }
      ping.ResetEvent();
      ++pongRounds;
      pong.SetEvent();
    }
  });

  int pingRounds = 0;
  for (int i = 0; i < kRounds && !failed.load(std::memory_order_relaxed); ++i) {
    ping.SetEvent();
    if (pong.WaitFor(kStallMs) != TWaitResult::wrSignaled) {
      timeouts.fetch_add(1);
      failed.store(true);
      break;
    }
    pong.ResetEvent();
    ++pingRounds;
  }
  ponger.join();

  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(pingRounds, kRounds);
  EXPECT_EQ(pongRounds, kRounds);
}

}  // namespace
}  // namespace brisk
