#include "brisk/rtl/SyncObjs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"

namespace brisk {

// Names the result in a failure message instead of showing its byte.
void PrintTo(TWaitResult AResult, std::ostream* AOut) {
  static constexpr const char* kNames[] = {"wrSignaled", "wrTimeout", "wrAbandoned", "wrError",
                                           "wrIOCompletion"};
  *AOut << kNames[static_cast<int>(AResult)];
}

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
  test::TLatch aboutToWait(1);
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
  test::TLatch aboutToWait(param.Waiters);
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

// ------------------------------------------- a set followed by a reset ---

// A pulse: the event is set and at once reset again, before any waiter has
// had the chance to look. Whoever waited when the set came is released; whoever
// comes after the reset waits as if there had been no set.
enum class TPulseOrder { BeforeWaitersExist, AfterWaitersParked };

struct TPulseCase {
  TPulseOrder Order;
  int Waiters;
  TWaitResult Expected;
};

class TEventPulse : public ::testing::TestWithParam<TPulseCase> {};

TEST_P(TEventPulse, ReleasesTheWaitersPresentAtTheSetAndNoLaterOnes) {
  const TPulseCase param = GetParam();
  // A late comer is meant to time out: no need to wait the whole patience.
  const std::uint32_t timeout =
      param.Expected == TWaitResult::wrSignaled ? kPatienceMs : std::uint32_t{200};
  TEvent event;
  if (param.Order == TPulseOrder::BeforeWaitersExist) {
    event.SetEvent();
    event.ResetEvent();
  }

  std::vector<test::TProbedThread> probes(static_cast<std::size_t>(param.Waiters));
  test::TLatch probed(param.Waiters);
  std::vector<TWaitResult> results(static_cast<std::size_t>(param.Waiters), TWaitResult::wrError);
  std::vector<std::thread> waiters;
  for (int i = 0; i < param.Waiters; ++i) {
    waiters.emplace_back([&, i] {
      probes[static_cast<std::size_t>(i)] = test::TProbedThread::Current();
      probed.count_down();
      results[static_cast<std::size_t>(i)] = event.WaitFor(timeout);
    });
  }
  probed.wait();

  if (param.Order == TPulseOrder::AfterWaitersParked) {
    // Every waiter blocked in the kernel on this event: woken by the set, each
    // finds the event reset again when it looks.
    for (int i = 0; i < param.Waiters; ++i) {
      ASSERT_TRUE(test::EventuallyTrue([&] {
        return probes[static_cast<std::size_t>(i)].BlockedInside(&event, sizeof(event));
      })) << "waiter "
          << i << " never blocked on the event";
    }
    event.SetEvent();
    event.ResetEvent();
  }
  for (std::thread& waiter : waiters) waiter.join();
  for (int i = 0; i < param.Waiters; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], param.Expected) << "waiter " << i;
  }
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout) << "the reset did not hold";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TEventPulse,
    ::testing::Values(TPulseCase{TPulseOrder::BeforeWaitersExist, 2, TWaitResult::wrTimeout},
                      TPulseCase{TPulseOrder::AfterWaitersParked, 1, TWaitResult::wrSignaled},
                      TPulseCase{TPulseOrder::AfterWaitersParked, 4, TWaitResult::wrSignaled}),
    [](const ::testing::TestParamInfo<TPulseCase>& AInfo) {
      return std::string(AInfo.param.Order == TPulseOrder::BeforeWaitersExist ? "PulseFirst"
                                                                              : "ParkedFirst") +
             "_" + std::to_string(AInfo.param.Waiters) + "Waiters";
    });

TEST(TEventPulse, WhatTheSetterWroteIsVisibleToAWaiterReleasedByAPulse) {
  // The waiter comes back after the reset, so only the pulse can order the
  // setter's plain write before the waiter's read (ThreadSanitizer checks).
  TEvent event;
  int payload = 0;
  test::TProbedThread probe;
  test::TLatch probed(1);
  TWaitResult result = TWaitResult::wrError;
  int seen = -1;
  std::thread waiter([&] {
    probe = test::TProbedThread::Current();
    probed.count_down();
    result = event.WaitFor(kPatienceMs);
    seen = payload;
  });
  probed.wait();
  ASSERT_TRUE(test::EventuallyTrue([&] { return probe.BlockedInside(&event, sizeof(event)); }));
  payload = 42;
  event.SetEvent();
  event.ResetEvent();
  waiter.join();
  EXPECT_EQ(result, TWaitResult::wrSignaled);
  EXPECT_EQ(seen, 42);
}

TEST(TEventPulse, PulsesInARowReleaseAParkedWaiterEveryTime) {
  // Round after round the waiter parks and one pulse must release it. It waits
  // again only once the pulse is over: while the event is still set, a wait
  // rightly returns at once.
  const int rounds = test::UnderSanitizer() ? 200 : 2000;
  TEvent event;
  // The pulses over so far; not an atomic's wait, which hangs now and then
  // under MinGW-w64's libstdc++.
  std::mutex pulsesLock;
  std::condition_variable pulsesChanged;
  int pulsesOver = 0;  // guarded by pulsesLock
  const auto endPulse = [&](int AOver) {
    const std::lock_guard<std::mutex> guard(pulsesLock);
    pulsesOver = AOver;
    pulsesChanged.notify_one();
  };
  std::atomic<int> released{0};
  test::TProbedThread probe;
  test::TLatch probed(1);
  std::thread waiter([&] {
    probe = test::TProbedThread::Current();
    probed.count_down();
    for (int i = 0; i < rounds; ++i) {
      {
        std::unique_lock<std::mutex> lock(pulsesLock);
        pulsesChanged.wait(lock, [&] { return pulsesOver >= i; });
      }
      if (event.WaitFor(kPatienceMs) != TWaitResult::wrSignaled) return;
      released.fetch_add(1);
    }
  });
  probed.wait();
  int pulses = 0;
  for (; pulses < rounds; ++pulses) {
    if (!test::EventuallyTrue([&] { return probe.BlockedInside(&event, sizeof(event)); })) break;
    event.SetEvent();
    event.ResetEvent();
    endPulse(pulses + 1);
    if (!test::EventuallyTrue([&] { return released.load() == pulses + 1; })) break;
  }
  // Whatever happened above, let the waiter run out.
  endPulse(rounds);
  event.SetEvent();
  waiter.join();
  EXPECT_EQ(pulses, rounds) << "pulse " << pulses << " did not release the parked waiter";
  EXPECT_EQ(released.load(), rounds);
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
