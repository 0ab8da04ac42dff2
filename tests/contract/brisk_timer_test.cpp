// Later and periodic calls: when they run, in which order, and that a
// handle's Cancel decides each call's fate exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uCallErrors.h"
#include "uTestAccess.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::TGate;
using TClock = std::chrono::steady_clock;

TThreadPtr<TBriskThread> NewThread() { return TThread::Create<TBriskThread>(false); }

// The calls' order, as the worker saw it.
class TOrder {
 public:
  void Note(int AWhich) {
    const std::lock_guard guard(FLock);
    FSeen.push_back(AWhich);
  }
  std::vector<int> Seen() {
    const std::lock_guard guard(FLock);
    return FSeen;
  }

 private:
  std::mutex FLock;
  std::vector<int> FSeen;
};

TEST(BriskTimer, ALaterCallRunsOnceNotBeforeItsTime) {
  auto thread = NewThread();
  TGate ran;
  std::atomic<int> runs{0};
  const TClock::time_point scheduled = TClock::now();
  std::atomic<TClock::rep> ranAt{0};
  thread->QueueAfter(30ms, [&] {
    ranAt = TClock::now().time_since_epoch().count();
    runs.fetch_add(1);
    ran.Open();
  });
  ASSERT_TRUE(ran.Wait());
  EXPECT_GE(TClock::time_point(TClock::duration(ranAt.load())) - scheduled, 30ms);
  // Anything still scheduled would come due before this one.
  TGate later;
  thread->QueueAfter(60ms, [&later] { later.Open(); });
  ASSERT_TRUE(later.Wait());
  thread->Synchronize([] {});
  EXPECT_EQ(runs.load(), 1);
  const TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Ran, 3U) << "two later calls and the Synchronize";
  EXPECT_EQ(counters.Handed, 3U);
}

TEST(BriskTimer, CallsRunByDueTimeAndInScheduleOrderAtOneMoment) {
  auto thread = NewThread();
  TOrder order;
  TGate done;
  const TClock::time_point at = TClock::now() + 40ms;
  thread->QueueAfter(80ms, [&] {
    order.Note(9);
    done.Open();
  });
  for (int i = 1; i <= 3; ++i) thread->QueueAt(at, [&order, i] { order.Note(i); });
  thread->QueueAfter(10ms, [&order] { order.Note(0); });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(order.Seen(), (std::vector<int>{0, 1, 2, 3, 9}));
}

// A zero or past time is a Queue: in order with the calls queued after it.
TEST(BriskTimer, ANowOrPastTimeRunsAsQueueDoes) {
  auto thread = NewThread();
  TOrder order;
  thread->QueueAfter(0ns, [&order] { order.Note(1); });
  thread->QueueAt(TClock::now() - 1h, [&order] { order.Note(2); });
  thread->Queue([&order] { order.Note(3); });
  thread->Synchronize([] {});
  EXPECT_EQ(order.Seen(), (std::vector<int>{1, 2, 3}));
}

TEST(BriskTimer, APeriodicCallRepeatsUntilCancelledAndNotAfter) {
  auto thread = NewThread();
  std::atomic<int> runs{0};
  TGate thirdRun;
  TTimerHandle every = thread->QueueEvery(5ms, [&] {
    if (runs.fetch_add(1) + 1 == 3) thirdRun.Open();
  });
  ASSERT_TRUE(thirdRun.Wait());
  const bool cancelled = every.Cancel();
  const int atCancel = runs.load();
  // Ten periods later, on the same worker: a periodic call still armed
  // would have run meanwhile.
  TGate barrier;
  thread->QueueAfter(50ms, [&barrier] { barrier.Open(); });
  ASSERT_TRUE(barrier.Wait());
  // A run under way as Cancel came may finish; none begins after it.
  EXPECT_LE(runs.load(), atCancel + 1);
  EXPECT_EQ(every.Cancel(), cancelled) << "asked again, the same answer";
}

TEST(BriskTimer, APeriodicCallCancelledFromInsideItselfStopsThere) {
  auto thread = NewThread();
  std::atomic<int> runs{0};
  std::atomic<bool> cancelledInside{true};
  TTimerHandle every;
  TGate armed;
  TGate second;
  every = thread->QueueEvery(2ms, [&] {
    armed.Wait();
    if (runs.fetch_add(1) + 1 == 2) {
      cancelledInside = every.Cancel();
      second.Open();
    }
  });
  armed.Open();
  ASSERT_TRUE(second.Wait());
  TGate barrier;
  thread->QueueAfter(30ms, [&barrier] { barrier.Open(); });
  ASSERT_TRUE(barrier.Wait());
  EXPECT_FALSE(cancelledInside.load()) << "the call was running: it has run";
  EXPECT_EQ(runs.load(), 2);
}

// Many calls due now, each raced by a Cancel from another thread as soon as
// its handle exists: every call either ran or was cancelled, never both,
// never neither, and asking again gives the same answer.
TEST(BriskTimer, RacedCancelsAndStartsSettleEachCallOnce) {
  auto thread = NewThread();
  constexpr int kCalls = 10000;
  std::atomic<int> runs{0};
  std::vector<TTimerHandle> handles(kCalls);
  std::vector<char> cancelled(kCalls, 0);
  std::atomic<int> published{0};
  std::thread canceller([&] {
    for (int i = 0; i < kCalls; ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      cancelled[static_cast<std::size_t>(i)] = handles[static_cast<std::size_t>(i)].Cancel();
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    handles[static_cast<std::size_t>(i)] =
        thread->QueueAt(TClock::now(), [&runs] { runs.fetch_add(1); });
    published.store(i + 1, std::memory_order_release);
  }
  canceller.join();
  // Every call has come due by now; the worker takes them before this one.
  TGate barrier;
  thread->QueueAt(TClock::now(), [&barrier] { barrier.Open(); });
  ASSERT_TRUE(barrier.Wait());
  int trues = 0;
  for (int i = 0; i < kCalls; ++i) {
    const bool first = cancelled[static_cast<std::size_t>(i)] != 0;
    trues += first ? 1 : 0;
    EXPECT_EQ(handles[static_cast<std::size_t>(i)].Cancel(), first) << "call " << i;
  }
  EXPECT_EQ(trues + runs.load(), kCalls);
  // How the race split is the machine's business (a busy machine may let the
  // canceller win every one): it is recorded, not asserted.
  RecordProperty("runs", runs.load());
}

TEST(BriskTimer, AThreadThatEndsDropsItsPendingCallsAndTheirHandlesSaySo) {
  test::TLiveCounter live;
  std::atomic<int> runs{0};
  std::vector<TTimerHandle> handles;
  {
    auto thread = NewThread();
    handles.push_back(thread->QueueAfter(1h, [&runs, token = live.Token()] { runs++; }));
    handles.push_back(thread->QueueEvery(1h, [&runs, token = live.Token()] { runs++; }));
    handles.push_back(
        thread->QueueAt(TClock::time_point::max(), [&runs, token = live.Token()] { runs++; }));
    EXPECT_EQ(live.Alive(), 3);
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0) << "the closures went with the thread";
  for (TTimerHandle& handle : handles) EXPECT_TRUE(handle.Cancel());
}

TEST(BriskTimer, DroppingAHandleDoesNotCancelButAScopedOneDoes) {
  auto thread = NewThread();
  std::atomic<int> plainRuns{0};
  std::atomic<int> scopedRuns{0};
  {
    (void)thread->QueueAfter(20ms, [&plainRuns] { plainRuns++; });
  }
  {
    TScopedTimer scoped = thread->QueueAfter(20ms, [&scopedRuns] { scopedRuns++; });
  }
  TGate barrier;
  thread->QueueAfter(40ms, [&barrier] { barrier.Open(); });
  ASSERT_TRUE(barrier.Wait());
  EXPECT_EQ(plainRuns.load(), 1);
  EXPECT_EQ(scopedRuns.load(), 0);
}

// A periodic call whose failure report raises ends the thread, as a queued
// call's does; the run is over all the same, so the handle says that the
// call will never run again instead of "running now" for ever.
TEST(BriskTimer, APeriodicCallWhoseReportRaisesIsLetGoWithItsThread) {
  auto thread = NewThread();
  thread->SetOnDebugMsg([](const std::string&) { throw std::logic_error("report failed"); });
  TTimerHandle every = thread->QueueEvery(1ms, [] { throw std::runtime_error("tick failed"); });
  thread->WaitFor();
  EXPECT_TRUE(every.Cancel());
}

// A call that runs as a timer is a worker's call like any other: on a
// thread that has run nothing else yet, a wait that closes a cycle through
// it is refused instead of hanging both threads.
TEST(BriskTimer, ATimersWaitThatWouldCloseACycleIsRefused) {
  auto timers = NewThread();
  auto other = NewThread();
  TGate done;
  std::atomic<bool> refused{false};
  timers->QueueAfter(1ms, [&] {
    other->Synchronize([&] {
      try {
        timers->Synchronize([] {});
      } catch (const EDeadlock&) {
        refused = true;
      }
    });
    done.Open();
  });
  const test::TWatchdog guard("a timer's wait that closes a cycle");
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(refused.load());
}

// Periodic calls cancelled between their runs, or during one, leave nothing
// behind in the thread once their time has passed.
TEST(BriskTimer, CancelledPeriodicCallsLeaveNothingBehind) {
  auto thread = NewThread();
  for (int i = 0; i < 50; ++i) {
    TGate armed;  // `every` is assigned before the call reads it
    TGate ran;
    const bool cancelDuringTheRun = i % 2 == 0;
    TTimerHandle every;
    every = thread->QueueEvery(1ms, [&] {
      armed.Wait();
      if (cancelDuringTheRun) every.Cancel();
      ran.Open();
    });
    armed.Open();
    ASSERT_TRUE(ran.Wait());
    // A run under way as Cancel came ends before its gates go.
    if (!every.Cancel()) thread->Synchronize([] {});
  }
  ASSERT_TRUE(test::EventuallyTrue(
      [&] { return detail::TTestAccess::ScheduledTimersForTesting(*thread) == 0; }));
  thread->Synchronize([] {});
  EXPECT_EQ(detail::TTestAccess::SpareTimerNodesForTesting(*thread), 0U);
}

TEST(BriskTimer, TimesFarAheadNeitherOverflowNorRunAndAnEndedThreadRefuses) {
  auto thread = NewThread();
  std::atomic<int> runs{0};
  TTimerHandle years = thread->QueueAfter(std::chrono::hours(24 * 365 * 100), [&] { runs++; });
  TTimerHandle never = thread->QueueAfter(std::chrono::nanoseconds::max(), [&] { runs++; });
  TTimerHandle rate = thread->QueueEvery(std::chrono::nanoseconds::max(), [&] { runs++; });
  thread->Synchronize([] {});
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(years.Cancel());
  EXPECT_TRUE(never.Cancel());
  EXPECT_TRUE(rate.Cancel());
  EXPECT_THROW(thread->QueueEvery(0ns, [] {}), Exception);
}

}  // namespace
}  // namespace brisk
