// Tasks (uTask.h): results and failures come out of the co_await and out of
// SyncWait, chains of tasks do not grow the stack, and SleepFor and
// ResumeAfter go on on a call-queue thread's timers.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "brisk/framework/uTask.h"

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

// Each level awaits the next, which ends without suspending: the chain goes
// through symmetric transfer, not through the stack. Sanitizer builds turn
// off the tail calls that the transfer relies on, so there the chain is
// shorter: it still checks the results, not the stack.
TTask<int> Depth(int ALevels) {
  if (ALevels == 0) co_return 0;
  co_return 1 + co_await Depth(ALevels - 1);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kChain = 1000;
#else
constexpr int kChain = 100000;
#endif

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

}  // namespace
}  // namespace brisk
