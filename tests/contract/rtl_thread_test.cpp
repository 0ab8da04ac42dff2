#include "brisk/rtl/Classes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/rtl/SysUtils.h"

#if defined(__SANITIZE_ADDRESS__)
// A frame that has returned stays poisoned instead of being reused at once,
// so that AddressSanitizer reports a write through a pointer into a caller's
// finished frame (a hand-over record left on the main thread's queue).
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_stack_use_after_return=1";
}
#endif

namespace brisk {

// A thread class in a nested namespace, for the class name.
namespace outer::inner {
class TNestedThread : public TThread {
 public:
  TNestedThread() = default;

 protected:
  void Execute() override {}
};
}  // namespace outer::inner

namespace {

using test::EventuallyTrue;
using test::TGate;

// Runs a closure as its body.
class TLambdaThread : public TThread {
 public:
  explicit TLambdaThread(std::function<void()> ABody) : FBody(std::move(ABody)) {}

 protected:
  void Execute() override { FBody(); }

 private:
  std::function<void()> FBody;
};

// Runs the main thread's pending hand-overs until `ADone` holds; false when
// the patience bound passed first.
template <class Predicate>
bool PumpMainThreadUntil(Predicate ADone) {
  return EventuallyTrue([&] {
    TThread::CheckSynchronize();
    return ADone();
  });
}

// ----------------------------------------------------------- start-up ---

// Reads in Execute what the most-derived constructor wrote in its body.
class TBaseOfLateInit : public TThread {
 public:
  std::atomic<int> SeenByExecute{-1};

 protected:
  void Execute() override { SeenByExecute.store(Value()); }
  virtual int Value() const = 0;
};

class TLateInitThread : public TBaseOfLateInit {
 public:
  TLateInitThread() {
    // Slow on purpose: a thread started by an inner constructor would get
    // here first and call the pure virtual Value(), or read FValue as 0.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    FValue = 42;
  }

 protected:
  int Value() const override { return FValue; }

 private:
  int FValue = 0;
};

TEST(TThreadStart, ExecuteRunsAfterTheWholeMostDerivedConstructor) {
  auto thread = TThread::Create<TLateInitThread>();
  thread->WaitFor();
  EXPECT_EQ(thread->SeenByExecute.load(), 42);
  EXPECT_EQ(thread->FatalException(), nullptr);
}

TEST(TThreadStart, ExecuteRunsInANewThread) {
  std::thread::id ran;
  auto thread = TThread::Create<TLambdaThread>([&] { ran = std::this_thread::get_id(); });
  thread->WaitFor();
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(ran, thread->ThreadID());
  EXPECT_TRUE(thread->Finished());
  EXPECT_FALSE(thread->IsCurrentThread());
}

TEST(TThreadStart, SuspendedThreadRunsOnlyAfterStartAndOnlyOnce) {
  std::atomic<int> runs{0};
  auto thread = TThread::CreateSuspended<TLambdaThread>([&] { runs.fetch_add(1); });
  EXPECT_TRUE(test::StaysFalse([&] { return runs.load() != 0; })) << "ran before Start";
  thread->Start();
  thread->Start();  // the second Start does nothing
  thread->WaitFor();
  EXPECT_EQ(runs.load(), 1);
}

TEST(TThreadStart, TerminatedBeforeStartNeverRunsExecute) {
  std::atomic<int> runs{0};
  auto thread = TThread::CreateSuspended<TLambdaThread>([&] { runs.fetch_add(1); });
  thread->Terminate();
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->FatalException(), nullptr);
}

TEST(TThreadStart, UnstartedThreadIsFinishedAndWaitsForNothing) {
  auto thread = TThread::CreateSuspended<TLambdaThread>([] {});
  EXPECT_TRUE(thread->Finished());
  thread->WaitFor();
  // Released without ever starting: the deleter must not wait for ever.
}

// ---------------------------------------------------------- terminate ---

// Runs until it is terminated; Terminate is the only thing that ends it.
class TUntilTerminatedThread : public TThread {
 public:
  TGate Running;

 protected:
  void Execute() override {
    Running.Open();
    while (!Terminated()) std::this_thread::yield();
  }
};

TEST(TThreadTerminate, SetsTheFlagThatExecuteReads) {
  auto thread = TThread::Create<TUntilTerminatedThread>();
  ASSERT_TRUE(thread->Running.Wait());
  EXPECT_FALSE(thread->Terminated());
  EXPECT_FALSE(thread->Finished());
  thread->Terminate();
  EXPECT_TRUE(thread->Terminated());
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
}

TEST(TThreadTerminate, ReleasingTheOwnerTerminatesAndWaits) {
  auto thread = TThread::Create<TUntilTerminatedThread>();
  ASSERT_TRUE(thread->Running.Wait());
  test::TWatchdog watchdog("releasing a running thread");
  thread.reset();
}

// ------------------------------------------------------------ failures ---

TEST(TThreadFailure, ANonStandardThrowEndsTheThreadQuietly) {
  auto thread = TThread::Create<TLambdaThread>([] { throw 42; });
  thread->WaitFor();
  ASSERT_NE(thread->FatalException(), nullptr);
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (int value) {
    EXPECT_EQ(value, 42);
  } catch (...) {
    ADD_FAILURE() << "FatalException holds something else";
  }
}

TEST(TThreadFailure, AnExceptionEndsTheThreadAndIsKept) {
  auto thread = TThread::Create<TLambdaThread>([] { throw EListError("gone"); });
  thread->WaitFor();
  ASSERT_NE(thread->FatalException(), nullptr);
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const EListError& E) {
    EXPECT_STREQ(E.what(), "gone");
  } catch (...) {
    ADD_FAILURE() << "FatalException holds something else";
  }
}

// ------------------------------------------------------------- WaitFor ---

TEST(TThreadWaitFor, ReturnsAtOnceForAFinishedThreadAnyNumberOfTimes) {
  auto thread = TThread::Create<TLambdaThread>([] {});
  thread->WaitFor();
  ASSERT_TRUE(thread->Finished());
  test::TWatchdog watchdog("WaitFor on a finished thread");
  thread->WaitFor();
  thread->WaitFor();
}

TEST(TThreadWaitFor, FromAnotherThreadBlocksUntilTheEnd) {
  TGate release;
  std::atomic<bool> ended{false};
  auto thread = TThread::Create<TLambdaThread>([&] {
    release.Wait();
    ended.store(true);
  });
  std::atomic<bool> waitReturned{false};
  bool endedWhenWaitReturned = false;
  std::thread waiter([&] {
    thread->WaitFor();
    endedWhenWaitReturned = ended.load();
    waitReturned.store(true);
  });
  EXPECT_TRUE(test::StaysFalse([&] { return waitReturned.load(); }));
  release.Open();
  waiter.join();
  EXPECT_TRUE(endedWhenWaitReturned);
}

TEST(TThreadWaitFor, FromTheThreadItselfRaises) {
  std::atomic<TLambdaThread*> self{nullptr};
  TGate published;
  std::string message;
  bool raised = false;
  auto thread = TThread::Create<TLambdaThread>([&] {
    published.Wait();
    try {
      self.load()->WaitFor();
    } catch (const Exception& E) {
      raised = true;
      message = E.what();
    }
  });
  self.store(thread.get());
  published.Open();
  thread->WaitFor();
  EXPECT_TRUE(raised);
  EXPECT_NE(message.find("TLambdaThread"), std::string::npos) << message;
}

// ------------------------------------------------------------ identity ---

class TAnonymousNamespaceThread : public TThread {
 public:
  TAnonymousNamespaceThread() = default;

 protected:
  void Execute() override {}
};

TEST(TThreadClassName, IsTheUnqualifiedMostDerivedName) {
  auto nested = TThread::Create<outer::inner::TNestedThread>();
  auto anonymous = TThread::Create<TAnonymousNamespaceThread>();
  auto lateInit = TThread::Create<TLateInitThread>();
  EXPECT_EQ(nested->ClassName(), "TNestedThread");
  EXPECT_EQ(anonymous->ClassName(), "TAnonymousNamespaceThread");
  const TThread& asBase = *lateInit;
  EXPECT_EQ(asBase.ClassName(), "TLateInitThread");
}

// What the system calls a thread, asked of the thread itself and of the
// system apart (the kernel's id through its own system call).
TEST(TThreadSystemView, TheCallingThreadsIdAndNameAreTheKernels) {
  std::thread([] {
    TThread::NameCurrentThread("rtl view probe");
    const std::int32_t id = TThread::CurrentSystemThreadID();
    EXPECT_EQ(id, test::CurrentTid());
    EXPECT_EQ(TThread::CurrentSystemName(), "rtl view probe");
    EXPECT_EQ(TThread::SystemNameOf(id), "rtl view probe");
    TThread::NameCurrentThread("a name longer than the system keeps");
    EXPECT_EQ(TThread::CurrentSystemName(), "a name longer t") << "the name as cut";
  }).join();
  EXPECT_EQ(TThread::CurrentSystemThreadID(), test::CurrentTid()) << "the test's own thread";
}

// Reads its own kernel id, in DoTerminate: that runs even when the thread was
// terminated before its start and Execute never ran.
class TIdReportingThread : public TThread {
 public:
  std::atomic<std::int32_t> IdSeenInside{0};

 protected:
  void Execute() override {}
  void DoTerminate() override { IdSeenInside.store(CurrentSystemThreadID()); }
};

struct TIdAtStartCase {
  const char* Name;
  // Makes a thread and starts it, by the way the case names.
  std::function<TThreadPtr<TIdReportingThread>()> Started;
};

class TThreadSystemIDAtStart : public ::testing::TestWithParam<TIdAtStartCase> {};

// Read the moment the start returns, before anything waits for the thread.
// Many rounds: a start that returned before the new thread had run would
// show 0 in some of them only.
TEST_P(TThreadSystemIDAtStart, IsTheThreadsOwnIdTheMomentStartReturns) {
  const std::int32_t starter = TThread::CurrentSystemThreadID();
  for (int round = 0; round < 200; ++round) {
    const TThreadPtr<TIdReportingThread> thread = GetParam().Started();
    const std::int32_t atReturn = thread->SystemThreadID();
    thread->WaitFor();
    ASSERT_NE(atReturn, 0) << "round " << round;
    ASSERT_NE(atReturn, starter) << "round " << round << ": the starter's own id";
    ASSERT_EQ(atReturn, thread->IdSeenInside.load()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TThreadSystemIDAtStart,
    ::testing::Values(TIdAtStartCase{"Create",
                                     [] { return TThread::Create<TIdReportingThread>(); }},
                      TIdAtStartCase{"SuspendedThenStarted",
                                     [] {
                                       auto thread = TThread::CreateSuspended<TIdReportingThread>();
                                       EXPECT_EQ(thread->SystemThreadID(), 0) << "before the start";
                                       thread->Start();
                                       return thread;
                                     }},
                      TIdAtStartCase{"TerminatedBeforeStart",
                                     [] {
                                       auto thread = TThread::CreateSuspended<TIdReportingThread>();
                                       thread->Terminate();
                                       thread->Start();
                                       return thread;
                                     }}),
    [](const ::testing::TestParamInfo<TIdAtStartCase>& AInfo) { return AInfo.param.Name; });

TEST(TThreadSystemView, NoSuchThreadHasNoName) { EXPECT_EQ(TThread::SystemNameOf(0), ""); }

TEST(TThreadClock, GetTickCountIsA32BitCounterThatMovesForward) {
  static_assert(std::is_same_v<decltype(TThread::GetTickCount()), std::uint32_t>);
  const std::uint32_t before = TThread::GetTickCount();
  TThread::Sleep(20);
  const std::uint32_t after = TThread::GetTickCount();
  // Unsigned difference: right even if the counter wrapped in between.
  const std::uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 20u);
  EXPECT_LT(elapsed, 60'000u);
}

// ---------------------------------------------- hand-over to the main thread ---

TEST(TThreadSynchronize, TheTestRunnerThreadIsTheMainThread) {
  EXPECT_TRUE(TThread::IsMainThread());
  bool other = true;
  std::thread([&] { other = TThread::IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(TThreadSynchronize, OnTheMainThreadRunsAtOnce) {
  std::thread::id ranOn;
  TThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(TThread::CheckSynchronize()) << "the call was queued as well";
}

TEST(TThreadSynchronize, FromAnotherThreadBlocksUntilTheMainThreadRunsIt) {
  test::TLatch aboutToSynchronize(1);
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  bool ranBeforeReturn = false;
  std::thread caller([&] {
    aboutToSynchronize.count_down();
    bool ran = false;
    TThread::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
    ranBeforeReturn = ran;
    returned.store(true);
  });
  aboutToSynchronize.wait();
  // Nobody has served the main thread's queue yet: the caller cannot be back.
  EXPECT_TRUE(test::StaysFalse([&] { return returned.load(); }));
  EXPECT_TRUE(PumpMainThreadUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(ranBeforeReturn);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(TThreadSynchronize, AFailureIsRaisedAgainInTheCaller) {
  std::atomic<bool> done{false};
  std::string message;
  int thrownValue = 0;
  std::thread caller([&] {
    try {
      TThread::Synchronize([] { throw EListError("boom"); });
    } catch (const EListError& E) {
      message = E.what();
    }
    try {
      TThread::Synchronize([] { throw 7; });
    } catch (int value) {
      thrownValue = value;
    }
    done.store(true);
  });
  EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
  caller.join();
  EXPECT_EQ(message, "boom");
  EXPECT_EQ(thrownValue, 7);
}

TEST(TThreadSynchronize, CallsRunOneAtATimeInOrderPerThread) {
  constexpr int kThreads = 4;
  const int perThread = test::UnderSanitizer() ? 100 : 1000;
  std::vector<std::vector<int>> ran(kThreads);  // touched on the main thread only
  int inside = 0;
  int overlaps = 0;
  int offMain = 0;
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        TThread::Synchronize([&, t, i] {
          if (++inside != 1) ++overlaps;
          if (!TThread::IsMainThread()) ++offMain;
          ran[t].push_back(i);
          --inside;
        });
      }
      finished.fetch_add(1);
    });
  }
  EXPECT_TRUE(PumpMainThreadUntil([&] { return finished.load() == kThreads; }));
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(offMain, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(perThread)) << "thread " << t;
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(ran[t][i], i) << "thread " << t;
  }
}

TEST(TThreadSynchronize, WaitForOnTheMainThreadKeepsServingHandOvers) {
  // The thread hands a call to the main thread and only then ends; a WaitFor
  // that did not serve the queue meanwhile would wait for ever.
  bool ranOnMain = false;
  auto thread = TThread::Create<TLambdaThread>(
      [&] { TThread::Synchronize([&] { ranOnMain = TThread::IsMainThread(); }); });
  {
    test::TWatchdog watchdog("WaitFor on the main thread with a pending Synchronize");
    thread->WaitFor();
  }
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(thread->Finished());
}

TEST(TThreadSynchronize, CheckSynchronizeFromAnotherThreadRaises) {
  bool raised = false;
  std::thread other([&] {
    try {
      TThread::CheckSynchronize();
    } catch (const Exception&) {
      raised = true;
    }
  });
  other.join();
  EXPECT_TRUE(raised);
}

TEST(TThreadSynchronize, WakeCallbackComesAfterTheAppend) {
  // The window library's loop calls CheckSynchronize when woken; the call
  // must already be in the queue by then.
  TGate woken;
  TThread::SetWakeMainThread([&] { woken.Open(); });
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    TThread::Synchronize([] {});
    returned.store(true);
  });
  ASSERT_TRUE(woken.Wait());
  EXPECT_TRUE(TThread::CheckSynchronize()) << "woken before the call was queued";
  caller.join();
  EXPECT_TRUE(returned.load());
  TThread::SetWakeMainThread(nullptr);
  EXPECT_FALSE(TThread::CheckSynchronize());
}

// ---------------------------------------------------- a failing wake hook ---

// Puts the default wake back when the test ends, however it ends.
class TWakeHookScope {
 public:
  explicit TWakeHookScope(std::function<void()> AWake) {
    TThread::SetWakeMainThread(std::move(AWake));
  }
  ~TWakeHookScope() { TThread::SetWakeMainThread(nullptr); }
  TWakeHookScope(const TWakeHookScope&) = delete;
  TWakeHookScope& operator=(const TWakeHookScope&) = delete;
};

TEST(TThreadSynchronizeWakeFailure, TheCallIsWithdrawnAndTheFailureRaisedInTheCaller) {
  const TWakeHookScope hook([] { throw std::runtime_error("event loop gone"); });
  std::atomic<int> runs{0};
  std::string raised;
  TGate caught;
  TGate mayEnd;
  std::thread caller([&] {
    try {
      TThread::Synchronize([&] { runs.fetch_add(1); });
    } catch (const std::runtime_error& E) {
      raised = E.what();
    }
    // Alive, but out of Synchronize: the call's record, which lived in that
    // frame, is gone.
    caught.Open();
    mayEnd.Wait();
  });
  ASSERT_TRUE(caught.Wait());
  const bool ranAny = TThread::CheckSynchronize();
  mayEnd.Open();
  caller.join();
  EXPECT_EQ(raised, "event loop gone");
  EXPECT_FALSE(ranAny) << "the withdrawn call was still queued";
  EXPECT_EQ(runs.load(), 0);
}

TEST(TThreadSynchronizeWakeFailure, ACallTheMainThreadTookFirstFinishesAndCountsAsDone) {
  // The hook fails only after the main thread has taken the call and run it:
  // the wake was not needed, the call ran, and the caller hears of its
  // outcome, not of the hook's failure.
  TGate ran;
  const TWakeHookScope hook([&] {
    ran.Wait();
    throw std::runtime_error("late failure");
  });
  int runs = 0;  // the main thread's, read after the join
  bool raised = false;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    try {
      TThread::Synchronize([&] {
        ++runs;
        ran.Open();
      });
    } catch (...) {
      raised = true;
    }
    returned.store(true);
  });
  EXPECT_TRUE(PumpMainThreadUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(raised) << "the call ran, yet the caller was told it failed";
  EXPECT_FALSE(TThread::CheckSynchronize());
}

// ---------------------------------------- queued calls for the main thread ---

TEST(TThreadQueue, FromAnotherThreadReturnsAtOnceAndRunsOnTheMainThread) {
  test::TLiveCounter live;
  std::thread::id ranOn;
  std::thread caller([&, token = live.Token()] {
    TThread::Queue([&ranOn, token] { ranOn = std::this_thread::get_id(); });
  });
  // The caller came back although the main thread has run nothing yet.
  caller.join();
  EXPECT_EQ(ranOn, std::thread::id());
  EXPECT_EQ(live.Alive(), 1) << "the pending call holds its closure";
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(live.Alive(), 0) << "the closure outlived its run";
  EXPECT_FALSE(TThread::CheckSynchronize());
}

TEST(TThreadQueue, OnTheMainThreadOnlyAppendsAndWakes) {
  // Unlike Synchronize, a queued call does not run in place: it takes its
  // turn behind what is queued already, and the loop is woken to run it.
  int woken = 0;
  TThread::SetWakeMainThread([&] { ++woken; });
  std::vector<int> ran;
  TThread::Queue([&] { ran.push_back(1); });
  TThread::Queue([&] {
    ran.push_back(2);
    TThread::Queue([&] { ran.push_back(4); });  // behind the call below
  });
  TThread::Queue([&] { ran.push_back(3); });
  TThread::SetWakeMainThread(nullptr);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TThreadQueue, RunsInAppendOrderWithSynchronizedCalls) {
  std::vector<int> ran;  // touched on the main thread only
  std::atomic<bool> done{false};
  std::thread caller([&] {
    TThread::Queue([&] { ran.push_back(1); });
    TThread::Queue([&] { ran.push_back(2); });
    TThread::Synchronize([&] { ran.push_back(3); });
    TThread::Queue([&] {
      ran.push_back(4);
      done.store(true);
    });
  });
  EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
  caller.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TThreadQueue, AFailureLeavesCheckSynchronizeAndTheRestStaysQueued) {
  test::TLiveCounter live;
  bool after = false;
  TThread::Queue([token = live.Token()] { throw EListError("queued boom"); });
  TThread::Queue([&] { after = true; });
  try {
    TThread::CheckSynchronize();
    ADD_FAILURE() << "the failure of the queued call was swallowed";
  } catch (const EListError& E) {
    EXPECT_STREQ(E.what(), "queued boom");
    EXPECT_EQ(live.Alive(), 0) << "the failing call was not released first";
  }
  EXPECT_FALSE(after) << "a call behind the failure ran in the same CheckSynchronize";
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_TRUE(after);
}

TEST(TThreadQueue, WaitForOnTheMainThreadRunsQueuedCallsInOrder) {
  // The thread queues a call and then waits in Synchronize for the main
  // thread, which is in WaitFor: both run there, the queued one first.
  std::vector<int> ran;
  auto thread = TThread::Create<TLambdaThread>([&] {
    TThread::Queue([&] { ran.push_back(1); });
    TThread::Synchronize([&] { ran.push_back(2); });
  });
  {
    test::TWatchdog watchdog("WaitFor on the main thread with a queued call and a Synchronize");
    thread->WaitFor();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// ------------------------------------------------- time spent serving ---

// The time the main thread spends in hand-overs, per depth of nesting: it
// grows while a hand-over runs, as another thread sees it too, and only then;
// a nested hand-over counts at both depths, the outer one's own time only at
// its own.
TEST(TThreadServedTime, GrowsWhileTheMainThreadRunsAHandOverAtEachDepth) {
  using std::chrono::steady_clock;
  constexpr auto kBusy = std::chrono::milliseconds(20);
  ASSERT_TRUE(TThread::IsMainThread());
  EXPECT_EQ(TThread::MainThreadServingDepth(), 0u);
  const std::chrono::nanoseconds before0 = TThread::MainThreadServedTime(0);
  const std::chrono::nanoseconds before1 = TThread::MainThreadServedTime(1);
  std::chrono::nanoseconds seenElsewhere{0};
  steady_clock::duration outer{};
  steady_clock::duration inner{};
  TThread::Queue([&] {
    const steady_clock::time_point begun = steady_clock::now();
    EXPECT_EQ(TThread::MainThreadServingDepth(), 1u);
    std::thread reader([&] {
      const std::chrono::nanoseconds first = TThread::MainThreadServedTime(0);
      const steady_clock::time_point from = steady_clock::now();
      while (steady_clock::now() - from < kBusy) std::this_thread::sleep_for(kBusy / 10);
      seenElsewhere = TThread::MainThreadServedTime(0) - first;
    });
    reader.join();
    TThread::Queue([&] {
      EXPECT_EQ(TThread::MainThreadServingDepth(), 2u);
      const steady_clock::time_point from = steady_clock::now();
      std::this_thread::sleep_for(kBusy);
      inner = steady_clock::now() - from;
    });
    EXPECT_TRUE(TThread::CheckSynchronize());
    outer = steady_clock::now() - begun;
  });
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_EQ(TThread::MainThreadServingDepth(), 0u);
  const std::chrono::nanoseconds served0 = TThread::MainThreadServedTime(0) - before0;
  const std::chrono::nanoseconds served1 = TThread::MainThreadServedTime(1) - before1;
  EXPECT_GE(seenElsewhere, kBusy) << "another thread saw the hand-over under way";
  EXPECT_GE(served0, outer);
  EXPECT_GE(served1, inner);
  EXPECT_LT(served1, served0) << "the outer hand-over's own time counted one deeper";
  const std::chrono::nanoseconds idle = TThread::MainThreadServedTime(0);
  std::this_thread::sleep_for(kBusy / 10);
  EXPECT_EQ(TThread::MainThreadServedTime(0), idle) << "it grew while nothing was served";
}

}  // namespace
}  // namespace brisk
