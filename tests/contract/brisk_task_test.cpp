// Tasks (uTask.h): results and failures come out of the co_await and out of
// SyncWait, chains of tasks do not grow the stack, SleepFor and ResumeAfter
// go on on a call-queue thread's timers, and a task's stop token cancels its
// hops and cuts its sleeps short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "brisk/framework/uTask.h"
#include "uTestAccess.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TThreadPtr<TBriskThread> NewThread() { return TThread::Create<TBriskThread>(false); }

TTask<std::thread::id> WhereAmI(TBriskThread& AThread) {
  co_await ResumeOn(AThread);
  co_return std::this_thread::get_id();
}

TTask<int> Fails(TBriskThread& AThread) {
  co_await ResumeOn(AThread);
  throw std::runtime_error("from the task");
}

TTask<int> Sum(TBriskThread& AThread) {
  const std::thread::id there = co_await WhereAmI(AThread);
  int total = there == AThread.ThreadID() ? 1 : 100;
  try {
    total += co_await Fails(AThread);
  } catch (const std::runtime_error&) {
    total += 10;
  }
  co_return total;
}

TEST(BriskTask, ResultsAndFailuresComeOutOfTheAwait) {
  auto thread = NewThread();
  EXPECT_EQ(SyncWait(Sum(*thread)), 11);
  EXPECT_THROW(SyncWait(Fails(*thread)), std::runtime_error);
}

TTask<std::string> Text(TBriskThread& AThread) {
  co_await ResumeOn(AThread);
  co_return std::string(100, 'x');  // past the short-string buffer
}

TTask<std::unique_ptr<int>> Owned() { co_return std::make_unique<int>(42); }

// A result that a move leaves empty comes out whole: it is taken once.
TEST(BriskTask, SyncWaitGivesAResultThatAMoveEmptiesWhole) {
  auto thread = NewThread();
  EXPECT_EQ(SyncWait(Text(*thread)), std::string(100, 'x'));
  const std::unique_ptr<int> owned = SyncWait(Owned());
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 42);
}

// Each level awaits the next, which ends without suspending: the chain goes
// through symmetric transfer, not through the stack. Sanitizer builds turn
// off the tail calls that the transfer relies on, so there the chain is
// shorter: it still checks the results, not the stack.
TTask<int> Depth(int ALevels) {
  if (ALevels == 0) co_return 0;
  co_return 1 + co_await Depth(ALevels - 1);
}

constexpr int kChain = test::UnderSanitizer() ? 1000 : 100000;

TEST(BriskTask, ALongChainOfTasksDoesNotGrowTheStack) {
  EXPECT_EQ(SyncWait(Depth(kChain)), kChain);
}

TTask<TClock::duration> Sleeps(TBriskThread& AThread, TClock::duration ASleep) {
  co_await ResumeOn(AThread);
  const TClock::time_point start = TClock::now();
  co_await SleepFor(ASleep);
  if (std::this_thread::get_id() != AThread.ThreadID()) throw std::logic_error("wrong thread");
  co_return TClock::now() - start;
}

TEST(BriskTask, SleepForGoesOnAfterTheDelayOnTheSameThread) {
  auto thread = NewThread();
  EXPECT_GE(SyncWait(Sleeps(*thread, 20ms)), 20ms);
}

TTask<> SleepsHere() { co_await SleepFor(1ms); }

TEST(BriskTask, SleepForOffACallQueueThreadRaises) {
  EXPECT_THROW(SyncWait(SleepsHere()), Exception);
}

TTask<> WaitsLong(TBriskThread& AThread, test::TGate& AArmed) {
  co_await ResumeOn(AThread);
  AArmed.Open();
  co_await SleepFor(1h);
}

// The thread goes while the coroutine sleeps on its timer: it goes on with
// EThreadEnded instead of staying suspended for ever.
TEST(BriskTask, ASleepOnAThreadThatEndsRaisesThreadEnded) {
  auto thread = NewThread();
  test::TGate armed;
  TTask<> task = WaitsLong(*thread, armed);
  std::exception_ptr failure;
  std::thread waiter([&] {
    try {
      SyncWait(std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(armed.Wait());
  // The coroutine's sleep is scheduled once the call that armed it returns.
  thread->Synchronize([] {});
  thread.reset();
  waiter.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), EThreadEnded);
}

TTask<int> HopsToTheMainThread(TBriskThread& AThread) {
  co_await ResumeAfter(AThread, 1ms);
  co_await ResumeOnMainThread();
  co_return TThread::IsMainThread() ? 1 : 0;
}

// SyncWait on the main thread serves the hop back to it.
TEST(BriskTask, SyncWaitOnTheMainThreadServesItsHandOvers) {
  ASSERT_TRUE(TThread::IsMainThread());
  auto thread = NewThread();
  EXPECT_EQ(SyncWait(HopsToTheMainThread(*thread)), 1);
}

// -------------------------------------------------------- cancellation ---

TTask<bool> SeesTheToken(const std::stop_token& AExpected) {
  const std::stop_token token = co_await TaskStopToken();
  co_return token == AExpected;
}

TTask<bool> AwaitsAChild(const std::stop_token& AExpected, std::optional<std::stop_token> AOwn) {
  if (AOwn) co_return co_await WithStopToken(SeesTheToken(AExpected), *AOwn);
  co_return co_await SeesTheToken(AExpected);
}

// A child task takes the token of the task that awaits it, unless it was
// given its own; a task given none has an empty one.
TEST(BriskTaskCancel, AChildTakesItsParentsTokenUnlessGivenItsOwn) {
  std::stop_source parent;
  std::stop_source own;
  EXPECT_TRUE(
      SyncWait(WithStopToken(AwaitsAChild(parent.get_token(), std::nullopt), parent.get_token())));
  EXPECT_TRUE(
      SyncWait(WithStopToken(AwaitsAChild(own.get_token(), own.get_token()), parent.get_token())));
  EXPECT_TRUE(SyncWait(AwaitsAChild(std::stop_token(), std::nullopt)));
}

enum class THop : std::uint8_t { ResumeOn, ResumeAfter, SleepFor };

std::string HopName(const ::testing::TestParamInfo<THop>& AInfo) {
  constexpr const char* kNames[] = {"ResumeOn", "ResumeAfter", "SleepFor"};
  return kNames[static_cast<int>(AInfo.param)];
}

// Where the task went on after its hop, and whether the hop raised ECancelled.
struct TAfterHop {
  std::thread::id On;
  bool Cancelled = false;
};

// The task's gates: it opens Started where it takes the hop (on the thread
// already for SleepFor, which sleeps there) and takes it once Proceed opens.
struct THopGates {
  test::TGate Started;
  test::TGate Proceed;
};

// Takes one hop of the kind given and tells how it went on.
TTask<TAfterHop> Hops(TBriskThread& AThread, THop AHop, THopGates& AGates) {
  if (AHop == THop::SleepFor) co_await ResumeOn(AThread);
  AGates.Started.Open();
  AGates.Proceed.Wait();
  TAfterHop after;
  try {
    switch (AHop) {
      case THop::ResumeOn:
        co_await ResumeOn(AThread);
        break;
      case THop::ResumeAfter:
        co_await ResumeAfter(AThread, std::chrono::hours(1));
        break;
      case THop::SleepFor:
        co_await SleepFor(std::chrono::hours(1));
        break;
    }
  } catch (const ECancelled&) {
    after.Cancelled = true;
  }
  after.On = std::this_thread::get_id();
  co_return after;
}

class BriskTaskHopCancel : public ::testing::TestWithParam<THop> {};

// Asked for before the hop, the stop makes it raise at once where the task
// runs, without handing anything over.
TEST_P(BriskTaskHopCancel, AStopAskedForBeforeTheHopRaisesWithoutSuspending) {
  auto thread = NewThread();
  std::stop_source source;
  THopGates gates;
  std::optional<TAfterHop> after;
  std::thread::id waiterID;
  std::thread waiter([&] {
    waiterID = std::this_thread::get_id();
    after = SyncWait(WithStopToken(Hops(*thread, GetParam(), gates), source.get_token()));
  });
  ASSERT_TRUE(gates.Started.Wait());
  source.request_stop();
  gates.Proceed.Open();
  {
    const test::TWatchdog guard("a task stopped before its hop");
    waiter.join();
  }
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Cancelled);
  const bool sleepsOnTheThread = GetParam() == THop::SleepFor;
  EXPECT_EQ(after->On, sleepsOnTheThread ? thread->ThreadID() : waiterID);
  thread->Synchronize([] {});
  EXPECT_EQ(thread->Counters().Handed, sleepsOnTheThread ? 2U : 1U)
      << "only the first hop onto the thread and the Synchronize were handed over";
}

INSTANTIATE_TEST_SUITE_P(EachHop, BriskTaskHopCancel,
                         ::testing::Values(THop::ResumeOn, THop::ResumeAfter, THop::SleepFor),
                         HopName);

// A stop that comes while the task sleeps on a thread's timer (an hour)
// ends the sleep at once, on that thread, with ECancelled; and the failure
// travels up through the task that awaited the sleeper.
TTask<TAfterHop> AwaitsTheSleeper(TBriskThread& AThread, THop AHop, THopGates& AGates) {
  co_return co_await Hops(AThread, AHop, AGates);
}

TEST(BriskTaskCancel, AStopCutsASleepShortAndTheTaskGoesOnOnItsThread) {
  for (const THop hop : {THop::ResumeAfter, THop::SleepFor}) {
    SCOPED_TRACE(HopName(::testing::TestParamInfo<THop>(hop, 0)));
    auto thread = NewThread();
    std::stop_source source;
    THopGates gates;
    std::optional<TAfterHop> after;
    std::thread waiter([&] {
      after = SyncWait(WithStopToken(AwaitsTheSleeper(*thread, hop, gates), source.get_token()));
    });
    // ResumeAfter sleeps from the waiter's thread: once it returns from the
    // hand-over the timer is armed, which a call queued behind it cannot
    // tell; a timer that is armed shows in the thread's pending timers.
    gates.Proceed.Open();
    ASSERT_TRUE(test::EventuallyTrue(
        [&] { return detail::TTestAccess::ScheduledTimersForTesting(*thread) == 1; }));
    source.request_stop();
    {
      const test::TWatchdog guard("a task whose sleep was stopped");
      waiter.join();
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->Cancelled);
    EXPECT_EQ(after->On, thread->ThreadID());
  }
}

// Asks for the stop after a spin of AIterations, which moves it across the
// task's life from one race to the next.
void StopAfterSpinning(std::stop_source& ASource, unsigned AIterations) {
  std::atomic<unsigned> spun{0};
  while (spun.fetch_add(1, std::memory_order_relaxed) < AIterations) {
  }
  ASource.request_stop();
}

// How a task of the race below ended.
enum class TSleepEnd : std::uint8_t { Slept, CancelledBeforeTheHop, CancelledOnTheThread };

TTask<TSleepEnd> HopsAndSleeps(TBriskThread& AThread, std::chrono::microseconds ASleep) {
  try {
    co_await ResumeOn(AThread);
  } catch (const ECancelled&) {
    co_return TSleepEnd::CancelledBeforeTheHop;
  }
  try {
    co_await SleepFor(ASleep);
  } catch (const ECancelled&) {
    if (std::this_thread::get_id() != AThread.ThreadID())
      throw std::logic_error("a cancelled sleep went on off its thread");
    co_return TSleepEnd::CancelledOnTheThread;
  }
  if (std::this_thread::get_id() != AThread.ThreadID())
    throw std::logic_error("a sleep went on off its thread");
  co_return TSleepEnd::Slept;
}

constexpr int kRacedTasks = test::UnderSanitizer() ? 500 : 2000;

// Stops raced against short sleeps, at every moment from before the first
// hop to after the sleep's end: each task goes on exactly once and in the
// right thread. A lost resumption hangs SyncWait (the watchdog ends the
// test); a second one resumes a finished frame, which the sanitizer builds
// report.
TEST(BriskTaskCancel, StopsRacedAgainstSleepsEndEachTaskOnceOnItsThread) {
  auto thread = NewThread();
  std::mt19937 random(20261218);
  int ends[3] = {0, 0, 0};
  const test::TWatchdog guard("tasks whose stops raced their sleeps");
  for (int i = 0; i < kRacedTasks; ++i) {
    std::stop_source source;
    const std::chrono::microseconds sleep(random() % 200);
    const unsigned spin = random() % 200000;
    std::thread stopper([&source, spin] { StopAfterSpinning(source, spin); });
    TSleepEnd end{};
    EXPECT_NO_THROW(end =
                        SyncWait(WithStopToken(HopsAndSleeps(*thread, sleep), source.get_token())));
    ++ends[static_cast<int>(end)];
    stopper.join();
  }
  // How the races split depends on the machine: recorded, not asserted.
  RecordProperty("slept", ends[0]);
  RecordProperty("cancelled_before_the_hop", ends[1]);
  RecordProperty("cancelled_on_the_thread", ends[2]);
}

// A stop raced against the destruction of the thread the task sleeps on:
// the task goes on once, cancelled or told that the thread ended, and never
// stays suspended or goes on twice.
TEST(BriskTaskCancel, AStopRacedAgainstTheThreadsEndLeavesNoTaskSuspended) {
  std::mt19937 random(181226);
  for (int i = 0; i < 100; ++i) {
    auto thread = NewThread();
    std::stop_source source;
    THopGates gates;
    gates.Proceed.Open();
    std::optional<TAfterHop> after;
    std::exception_ptr failure;
    std::thread waiter([&] {
      try {
        after = SyncWait(WithStopToken(Hops(*thread, THop::SleepFor, gates), source.get_token()));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    ASSERT_TRUE(test::EventuallyTrue(
        [&] { return detail::TTestAccess::ScheduledTimersForTesting(*thread) == 1; }));
    const unsigned spin = random() % 20000;
    std::thread stopper([&source, spin] { StopAfterSpinning(source, spin); });
    thread.reset();
    stopper.join();
    {
      const test::TWatchdog guard("a task whose stop raced its thread's end");
      waiter.join();
    }
    if (after.has_value()) {
      EXPECT_TRUE(after->Cancelled) << "the hour-long sleep ended by itself";
    } else {
      ASSERT_TRUE(failure);
      EXPECT_THROW(std::rethrow_exception(failure), EThreadEnded);
    }
  }
}

}  // namespace
}  // namespace brisk
