// The spin before blocking: what a waiter learns from its waits, the cores it
// counts (its affinity mask, not the machine's), and that waits whose spin
// changes all the time still lose no wake-up.
#include "SpinPolicy.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/rtl/SyncObjs.h"
#include "platform/linux/System.h"

namespace brisk {
namespace {

using detail::TSpinHistory;
using test::kPatience;

constexpr std::uint64_t kStart = TSpinHistory::kStartNanos;
constexpr std::uint64_t kMax = TSpinHistory::kMaxNanos;
constexpr std::uint64_t kLong = TSpinHistory::kLongWaitNanos;

// ------------------------------------------------------------ history ---

// One wait as the history is told of it.
struct TCaught {
  std::uint64_t AfterNanos;
};
struct TBlocked {
  std::uint64_t WaitedNanos;
};
using TWait = std::variant<TCaught, TBlocked>;

// Feeds the waits one by one, each with the spin the history gave for it.
void Replay(TSpinHistory& AHistory, const std::vector<TWait>& AWaits) {
  for (const TWait& wait : AWaits) {
    const std::uint64_t budget = AHistory.NextBudget();
    if (const auto* caught = std::get_if<TCaught>(&wait)) {
      AHistory.Caught(budget, caught->AfterNanos);
    } else {
      AHistory.Blocked(budget, std::get<TBlocked>(wait).WaitedNanos);
    }
  }
}

struct THistoryCase {
  const char* Name;
  std::vector<TWait> Waits;
  std::uint64_t Budget;  // the spin learnt afterwards
};

class TSpinHistoryLearns : public ::testing::TestWithParam<THistoryCase> {};

TEST_P(TSpinHistoryLearns, FromWhatTheWaitsDid) {
  TSpinHistory history;
  Replay(history, GetParam().Waits);
  EXPECT_EQ(history.Budget(), GetParam().Budget);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TSpinHistoryLearns,
    ::testing::Values(
        THistoryCase{"StartsAtTheStartingSpin", {}, kStart},
        THistoryCase{"KeepsItsSpinWhenCaughtEarly", {TCaught{500}, TCaught{1500}}, kStart},
        THistoryCase{"LengthensToTwiceALateCatch", {TCaught{3000}}, 6000},
        THistoryCase{"NeverBeyondTheCap", {TCaught{3900}, TCaught{7900}, TCaught{9900}}, kMax},
        THistoryCase{"HalvesWhenReleasedSoonAfterBlocking", {TBlocked{9000}}, kStart / 2},
        THistoryCase{"StopsSpinningBelowTheShortestSpin",
                     {TBlocked{9000}, TBlocked{9000}, TBlocked{9000}, TBlocked{9000}},
                     0},
        THistoryCase{"IgnoresALongSleep", {TBlocked{kLong + 1}, TBlocked{50'000'000}}, kStart},
        THistoryCase{
            "ComesBackWithTheProbeThatPays",
            {TBlocked{9000}, TBlocked{9000}, TBlocked{9000}, TBlocked{9000},
             // the probe gap: waits made without a spin teach nothing
             TBlocked{9000}, TBlocked{9000}, TBlocked{9000}, TBlocked{9000}, TBlocked{9000},
             TBlocked{9000}, TBlocked{9000}, TBlocked{9000}, TCaught{1000}},
            kStart}),
    [](const ::testing::TestParamInfo<THistoryCase>& AInfo) { return AInfo.param.Name; });

// Drives a history down to no spin, then counts the waits before each probe.
std::vector<int> GapsBetweenProbes(TSpinHistory& AHistory, int AProbes, bool AProbesPay) {
  while (AHistory.Budget() != 0) AHistory.Blocked(AHistory.NextBudget(), 9000);
  std::vector<int> gaps;
  int waits = 0;
  while (static_cast<int>(gaps.size()) < AProbes) {
    const std::uint64_t budget = AHistory.NextBudget();
    if (budget == 0) {
      ++waits;
      AHistory.Blocked(budget, 9000);
      continue;
    }
    EXPECT_EQ(budget, kMax) << "a probe spins as long as a spin may";
    gaps.push_back(waits);
    waits = 0;
    if (AProbesPay) return gaps;
    AHistory.Blocked(budget, 20'000);
  }
  return gaps;
}

TEST(TSpinHistoryProbes, ComeLessOftenWhileTheyFailUpToTheLongestGap) {
  TSpinHistory history;
  const std::vector<int> gaps = GapsBetweenProbes(history, 8, false);
  const auto first = static_cast<int>(TSpinHistory::kFirstProbeGap);
  const auto last = static_cast<int>(TSpinHistory::kLastProbeGap);
  EXPECT_EQ(gaps, (std::vector<int>{first, first * 2, first * 4, first * 8, first * 16, last, last,
                                    last}));
}

TEST(TSpinHistoryProbes, AProbeThatPaysBringsTheSpinBackAndTheGapsDown) {
  TSpinHistory history;
  GapsBetweenProbes(history, 5, false);
  // Up to the next probe, which catches its set.
  std::uint64_t budget = 0;
  while ((budget = history.NextBudget()) == 0) history.Blocked(budget, 9000);
  history.Caught(budget, 1000);
  EXPECT_EQ(history.Budget(), kStart);
  // And when it falls silent again, the probes begin at the first gap.
  const std::vector<int> gaps = GapsBetweenProbes(history, 1, true);
  EXPECT_EQ(gaps, (std::vector<int>{static_cast<int>(TSpinHistory::kFirstProbeGap)}));
}

TEST(TSpinHistoryProbes, AProbeEndingInALongSleepLeavesTheGapAlone) {
  TSpinHistory history;
  GapsBetweenProbes(history, 1, true);  // stops at the first probe, unanswered
  history.Blocked(kMax, kLong * 10);
  EXPECT_EQ(history.Budget(), 0u);
  const std::vector<int> gaps = GapsBetweenProbes(history, 1, true);
  EXPECT_EQ(gaps, (std::vector<int>{static_cast<int>(TSpinHistory::kFirstProbeGap)}));
}

TEST(TSpinHistoryProbes, AWaitThatDidNotSpinTeachesNothing) {
  TSpinHistory history;
  history.Blocked(0, 9000);
  history.Caught(0, 9000);
  EXPECT_EQ(history.Budget(), kStart);
}

// --------------------------------------------------------------- load ---

struct TLoadAverageCase {
  const char* Text;
  unsigned Runnable;
};

class TSpinLoadAverage : public ::testing::TestWithParam<TLoadAverageCase> {};

TEST_P(TSpinLoadAverage, GivesTheRunnableCountOrNothing) {
  EXPECT_EQ(platform::linux_backend::RunnableFromLoadAverage(GetParam().Text), GetParam().Runnable);
}

INSTANTIATE_TEST_SUITE_P(Texts, TSpinLoadAverage,
                         ::testing::Values(TLoadAverageCase{"0.50 0.40 0.30 3/120 4567\n", 3},
                                           TLoadAverageCase{"16.02 12.71 9.40 17/912 88812\n", 17},
                                           TLoadAverageCase{"0.00 0.00 0.00 1/64 1", 1},
                                           TLoadAverageCase{"", 0},
                                           TLoadAverageCase{"0.50 0.40 0.30", 0},
                                           TLoadAverageCase{"0.50 0.40 0.30 /120 4567", 0},
                                           TLoadAverageCase{"0.50 0.40 0.30 3", 0},
                                           TLoadAverageCase{"0.50 0.40 0.30 x/120 4567", 0}));

// Whether the spin takes the machine for oversubscribed after a run of
// samples, each one what a thread about to block read. The sample counts the
// reader, so on 2 cores a caller and its worker alone read 2.
struct TLoadSamplesCase {
  const char* Name;
  std::vector<unsigned> Samples;
  unsigned Cores;
  bool Oversubscribed;
};

void PrintTo(const TLoadSamplesCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class TSpinLoadSamples : public ::testing::TestWithParam<TLoadSamplesCase> {};

TEST_P(TSpinLoadSamples, AreAveragedSoThatOnlyALoadThatStaysStopsTheSpin) {
  unsigned average = 0;
  for (const unsigned sample : GetParam().Samples)
    average = detail::AverageRunnable(average, sample);
  EXPECT_EQ(detail::OversubscribedAt(average, GetParam().Cores), GetParam().Oversubscribed)
      << "average " << average << " sixteenths";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TSpinLoadSamples,
    ::testing::Values(TLoadSamplesCase{"NoSample", {}, 2, false},
                      TLoadSamplesCase{"CallerAndWorker", {2, 2, 2, 2}, 2, false},
                      TLoadSamplesCase{"FirstSampleBusy", {4}, 2, true},
                      TLoadSamplesCase{"OneThreadPassingBy", {2, 2, 3, 2}, 2, false},
                      TLoadSamplesCase{"TwoThreadsPassingBy", {2, 2, 2, 3, 3}, 2, false},
                      TLoadSamplesCase{"ABusyLoopThatStays", {2, 2, 3, 3, 3}, 2, true},
                      TLoadSamplesCase{"ABusyLoopPerCore", {2, 2, 4}, 2, true},
                      TLoadSamplesCase{"LoadGone", {4, 4, 4, 2, 2, 2, 2, 2, 2}, 2, false},
                      TLoadSamplesCase{"LoadJustGone", {4, 4, 4, 2}, 2, true},
                      TLoadSamplesCase{"SystemStopsSaying", {4, 4, 0}, 2, false},
                      TLoadSamplesCase{"ManyCoresHalfBusy", {9, 9, 9}, 16, false},
                      TLoadSamplesCase{"OneCoreTwoThreads", {2, 2, 2}, 1, true}),
    [](const ::testing::TestParamInfo<TLoadSamplesCase>& AInfo) {
      return std::string(AInfo.param.Name);
    });

// -------------------------------------------------------------- cores ---

int CpusInMask(const cpu_set_t& AMask) { return CPU_COUNT(&AMask); }

cpu_set_t MaskOfThisThread() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask), 0);
  return mask;
}

int FirstCpuOf(const cpu_set_t& AMask) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &AMask)) return cpu;
  }
  return -1;
}

bool PinThisThreadTo(int ACpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(ACpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

TEST(TSpinCores, AreTheCoresOfTheThreadsAffinityMask) {
  // Run in a thread of its own, so that the mask is narrowed for it alone.
  const cpu_set_t mask = MaskOfThisThread();
  std::thread([&] {
    EXPECT_EQ(detail::ReadUsableCores(), static_cast<unsigned>(CpusInMask(mask)));
    ASSERT_TRUE(PinThisThreadTo(FirstCpuOf(mask)));
    EXPECT_EQ(detail::ReadUsableCores(), 1u);
  }).join();
}

TEST(TSpinCores, AThreadOnOneCoreHasNoSpinForItsWaits) {
  const int cpu = FirstCpuOf(MaskOfThisThread());
  std::thread([cpu] {
    ASSERT_TRUE(PinThisThreadTo(cpu));
    EXPECT_EQ(detail::UsableCoresSeen(), 1u);
    EXPECT_EQ(detail::EventSpinNanos(), 0u);
    EXPECT_EQ(detail::BeginSpin(detail::TWaitKind::Event), 0u);
    EXPECT_EQ(detail::BeginSpin(detail::TWaitKind::Lock), 0u);
    // The short spin of the hand-over looks once and gives up.
    int looks = 0;
    EXPECT_FALSE(SpinBriefly([&looks] {
      ++looks;
      return false;
    }));
    EXPECT_EQ(looks, 1);
  }).join();
}

TEST(TSpinCores, AThreadNarrowedWhileItRunsNoticesAtItsNextWaitsThatBlock) {
  const cpu_set_t mask = MaskOfThisThread();
  const auto cores = static_cast<unsigned>(CpusInMask(mask));
  if (cores < 2) GTEST_SKIP() << "the test process may run on one core only";
  std::thread([&] {
    ASSERT_EQ(detail::UsableCoresSeen(), cores);
    TEvent never;
    ASSERT_TRUE(PinThisThreadTo(FirstCpuOf(mask)));
    // A wait that times out has blocked; the count is brought up to date
    // by one of them within a few milliseconds.
    EXPECT_TRUE(test::EventuallyTrue([&] {
      never.WaitFor(1);
      return detail::UsableCoresSeen() == 1;
    })) << "still counts "
        << detail::UsableCoresSeen() << " cores";
    EXPECT_EQ(detail::EventSpinNanos(), 0u);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(mask), &mask), 0);
    EXPECT_TRUE(test::EventuallyTrue([&] {
      never.WaitFor(1);
      return detail::UsableCoresSeen() == cores;
    })) << "still counts "
        << detail::UsableCoresSeen() << " cores";
  }).join();
}

// ------------------------------------------------------------- wakes ---

// Two threads take turns through two events while the answering side takes a
// different time each turn (at once, a few microseconds, beyond any spin,
// beyond the long-wait mark), so the waiter's spin grows, shrinks, stops and
// probes again. A lost wake-up shows as a wait that runs out of patience.
// Run free and with both threads on one core.
class TSpinWakes : public ::testing::TestWithParam<bool> {};

void Busy(std::uint64_t ANanos) {
  const std::uint64_t start = detail::NowNanos();
  while (detail::NowNanos() - start < ANanos) detail::CpuRelax();
}

TEST_P(TSpinWakes, EventsLoseNoWakeUpWhileTheSpinAdapts) {
  const bool oneCore = GetParam();
  const int rounds = test::UnderSanitizer() ? 5'000 : 100'000;
  const auto patienceMs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count());
  const int cpu = FirstCpuOf(MaskOfThisThread());
  // Answer delays in nanoseconds, by turn: mostly quick, now and then slow.
  constexpr std::uint64_t kDelays[] = {0, 0, 0, 2'000, 0, 30'000, 0, 0, 6'000, 0, 0, 0, 0, 0, 0, 0};
  constexpr std::uint64_t kLongDelay = 2 * TSpinHistory::kLongWaitNanos;
  TEvent ping;
  TEvent pong;
  std::atomic<bool> lost{false};
  int answered = 0;
  int returned = 0;

  std::thread answerer([&] {
    if (oneCore) {
      EXPECT_TRUE(PinThisThreadTo(cpu));
    }
    for (int i = 0; i < rounds && !lost.load(); ++i) {
      if (ping.WaitFor(patienceMs) != TWaitResult::wrSignaled) {
        lost.store(true);
        break;
      }
      ping.ResetEvent();
      Busy(i % 997 == 0 ? kLongDelay : kDelays[i % 16]);
      ++answered;
      pong.SetEvent();
    }
  });
  std::thread caller([&] {
    if (oneCore) {
      EXPECT_TRUE(PinThisThreadTo(cpu));
    }
    for (int i = 0; i < rounds && !lost.load(); ++i) {
      ping.SetEvent();
      if (pong.WaitFor(patienceMs) != TWaitResult::wrSignaled) {
        lost.store(true);
        break;
      }
      pong.ResetEvent();
      ++returned;
    }
  });
  caller.join();
  if (lost.load()) ping.SetEvent();  // let the answerer run out
  answerer.join();

  EXPECT_FALSE(lost.load());
  EXPECT_EQ(answered, rounds);
  EXPECT_EQ(returned, rounds);
}

TEST_P(TSpinWakes, TheLockExcludesAndLosesNoWaiterWhileTheSpinAdapts) {
  const bool oneCore = GetParam();
  const int rounds = test::UnderSanitizer() ? 5'000 : 100'000;
  constexpr int kThreads = 3;
  const int cpu = FirstCpuOf(MaskOfThisThread());
  TObjectLock lock;
  int total = 0;   // plain on purpose: the lock is its only guard
  int inside = 0;  // how many threads are in the critical section
  std::atomic<int> overlaps{0};
  test::TLatch start(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      if (oneCore) {
        EXPECT_TRUE(PinThisThreadTo(cpu));
      }
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        TLockGuard guard(lock);
        if (++inside != 1) overlaps.fetch_add(1);
        // Holds of every length, so that waiters catch, block and probe.
        if ((i + t) % 251 == 0) Busy(30'000);
        if ((i + t) % 17 == 0) Busy(3'000);
        ++total;
        --inside;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(total, kThreads * rounds);
  EXPECT_EQ(overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Placement, TSpinWakes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                           return AInfo.param ? "OneCore" : "Free";
                         });

}  // namespace
}  // namespace brisk
