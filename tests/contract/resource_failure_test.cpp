// What the framework does when the system refuses it something: a thread it
// starts, or the memory an append needs. The refusal reaches the caller as an
// exception, and nothing hangs or runs user code where it must not.
//
// This executable puts its own functions in front of the system's thread
// creation and of the global allocation functions (so it is a file of its
// own). Each fails only on the thread that asked it to, and only once.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uSimpleThread.h"
#include "brisk/framework/uStallWatch.h"

namespace brisk::test {
namespace {

// The calling thread's next thread creation, or next allocation, fails.
thread_local bool tFailThreadCreation = false;
thread_local bool tFailAllocation = false;
// Run by the calling thread's next thread creation, before it makes or
// refuses the thread: a test's look at a start under way.
thread_local std::function<void()> tDuringThreadCreation;

bool TakeFlag(bool& AFlag) { return std::exchange(AFlag, false); }

}  // namespace

bool AllowAllocation(std::size_t /*ASize*/) { return !TakeFlag(tFailAllocation); }

}  // namespace brisk::test

#include "ReplacedAllocation.h"

// In front of the C library's: refuses as the system does at its limit on
// threads (RLIMIT_NPROC) or on memory.
extern "C" int pthread_create(pthread_t* AThread, const pthread_attr_t* AAttr,
                              void* (*ARoutine)(void*), void* AArg) {
  using TCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  // Both taken first: the look may make a thread of its own.
  const bool refuse = brisk::test::TakeFlag(brisk::test::tFailThreadCreation);
  if (auto during = std::exchange(brisk::test::tDuringThreadCreation, {})) during();
  if (refuse) return EAGAIN;
  return next(AThread, AAttr, ARoutine, AArg);
}

namespace brisk::test {
namespace {

// ------------------------------------------------ a thread not started ---

class TEmptyThread : public TThread {
 protected:
  void Execute() override {}
};

class TPlainWorker : public TSimpleThread {
 public:
  TPlainWorker() : TSimpleThread(false) {}
};

template <class T, class... Args>
void ExpectCreateRaisesAndWorksAfterwards(Args... AArgs) {
  tFailThreadCreation = true;
  EXPECT_THROW(TThread::Create<T>(AArgs...), std::system_error);
  EXPECT_FALSE(tFailThreadCreation) << "no thread creation was tried";
  auto thread = TThread::Create<T>(AArgs...);
  thread->WaitFor();
}

struct TStartCase {
  const char* Name;
  std::function<void()> Body;
};

class ResourceFailureStart : public ::testing::TestWithParam<TStartCase> {};

// The object is released as one never started: its release waits for no
// thread, and a call-queue thread's release drops nothing it does not hold.
TEST_P(ResourceFailureStart, CreateRaisesWhatTheSystemSaidAndReleasesTheObject) {
  const TWatchdog guard("a release that waits for a thread that was never made");
  GetParam().Body();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ResourceFailureStart,
    ::testing::Values(
        TStartCase{"Thread", [] { ExpectCreateRaisesAndWorksAfterwards<TEmptyThread>(); }},
        TStartCase{"SimpleThread",
                   [] {
                     tFailThreadCreation = true;
                     EXPECT_THROW(TThread::Create<TPlainWorker>(), std::system_error);
                     auto thread = TThread::Create<TPlainWorker>();
                     TGate ran;
                     thread->ExeProcInThread([&ran] { ran.Open(); });
                     EXPECT_TRUE(ran.Wait());
                   }},
        TStartCase{"CallQueue",
                   [] {
                     tFailThreadCreation = true;
                     EXPECT_THROW(TThread::Create<TBriskThread>(false), std::system_error);
                     auto thread = TThread::Create<TBriskThread>(false);
                     EXPECT_EQ(thread->Invoke([] { return 7; }), 7);
                   }},
        TStartCase{"SuspendedStartedLater",
                   [] {
                     auto thread = TThread::CreateSuspended<TBriskThread>(false);
                     tFailThreadCreation = true;
                     EXPECT_THROW(thread->Start(), std::system_error);
                     thread->Start();  // a second try is a start, not "started already"
                     EXPECT_EQ(thread->Invoke([] { return 7; }), 7);
                   }}),
    [](const ::testing::TestParamInfo<TStartCase>& AInfo) { return AInfo.param.Name; });

// A wait for the thread that begins while its start is under way cannot know
// yet whether there will be an end to wait for. It waits for the start to
// settle: a start that fails ends it at once, one that succeeds leaves it
// waiting for the thread's end, and a start tried again after a failure
// works.
struct TStartUnderWayCase {
  const char* Name;
  bool StartFails;
};

class TReleasedThread : public TThread {
 public:
  TGate Release;

 protected:
  void Execute() override { EXPECT_TRUE(Release.Wait()); }
};

class ResourceFailureWaitDuringStart : public ::testing::TestWithParam<TStartUnderWayCase> {};

TEST_P(ResourceFailureWaitDuringStart, EndsAsTheStartSettles) {
  const TWatchdog guard("a wait for a thread whose start was under way");
  auto thread = TThread::CreateSuspended<TReleasedThread>();
  std::atomic<bool> waitReturned{false};
  std::thread waiter;
  TProbedThread waiterProbe;
  TGate probed;
  // Inside Start, before the system makes or refuses the thread: a second
  // thread begins to wait and is seen blocked inside the thread object.
  tDuringThreadCreation = [&] {
    waiter = std::thread([&] {
      waiterProbe = TProbedThread::Current();
      probed.Open();
      thread->WaitFor();
      waitReturned.store(true);
    });
    ASSERT_TRUE(probed.Wait());
    EXPECT_TRUE(EventuallyTrue([&] {
      return waiterProbe.BlockedInside(thread.get(), sizeof(TReleasedThread));
    })) << "the wait did not block on the thread";
  };
  tFailThreadCreation = GetParam().StartFails;
  if (GetParam().StartFails) {
    EXPECT_THROW(thread->Start(), std::system_error);
    EXPECT_EQ(thread->SystemThreadID(), 0) << "no thread, no kernel id";
    waiter.join();  // a wait still blocked here is what the guard reports
    EXPECT_TRUE(waitReturned.load());
    EXPECT_TRUE(thread->Finished());
    thread->Start();  // tried again: a start, and its end is waited for
    EXPECT_FALSE(thread->Finished());
    EXPECT_NE(thread->SystemThreadID(), 0) << "the start that worked returned with the id";
  } else {
    thread->Start();
    EXPECT_NE(thread->SystemThreadID(), 0);
    EXPECT_TRUE(StaysFalse([&] { return waitReturned.load(); }))
        << "the wait returned while the thread was running";
  }
  thread->Release.Open();
  thread->WaitFor();
  if (waiter.joinable()) waiter.join();
  EXPECT_TRUE(waitReturned.load());
  EXPECT_TRUE(thread->Finished());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ResourceFailureWaitDuringStart,
                         ::testing::Values(TStartUnderWayCase{"StartFails", true},
                                           TStartUnderWayCase{"StartSucceeds", false}),
                         [](const ::testing::TestParamInfo<TStartUnderWayCase>& AInfo) {
                           return AInfo.param.Name;
                         });

// ------------------------------------------ an append that finds no memory ---

// A closure whose destructor waits for the thread it was handed to, as one
// that owns a resource of that thread's may.
struct TSynchronizesWhenReleased {
  TBriskThread* Thread;
  test::TLatch* Releasing;
  void operator()() const {}
  ~TSynchronizesWhenReleased() {
    if (Thread == nullptr) return;
    Releasing->count_down();
    Thread->Synchronize([] {});
  }
  TSynchronizesWhenReleased(TBriskThread* AThread, test::TLatch* AReleasing)
      : Thread(AThread), Releasing(AReleasing) {}
  TSynchronizesWhenReleased(TSynchronizesWhenReleased&& AOther) noexcept
      : Thread(std::exchange(AOther.Thread, nullptr)), Releasing(AOther.Releasing) {}
};

// The list's growth fails after the closure has gone into its record: the
// closure comes back and is released outside the list's lock, so what its
// destructor hands the same thread gets through.
TEST(ResourceFailureAppend, AClosureTheQueueRefusesIsReleasedOutsideItsLock) {
  auto thread = TThread::Create<TBriskThread>(false);
  // The worker takes the list's storage with this call, so the next append
  // must grow the list.
  test::THeldWorker held(*thread);
  ASSERT_TRUE(held.Running());

  test::TLatch releasing{1};
  bool refused = false;
  std::thread producer([&] {
    TThreadProcedure call(TSynchronizesWhenReleased{thread.get(), &releasing});
    tFailAllocation = true;
    try {
      thread->Queue(std::move(call));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    tFailAllocation = false;
  });
  releasing.wait();
  held.Release();
  {
    const TWatchdog guard("a refused closure's destructor that waits on the list's lock");
    producer.join();
  }
  EXPECT_TRUE(refused);
  const TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Refused, 1u);
  EXPECT_EQ(counters.Handed, counters.Ran + counters.Refused);
}

// ------------------------------------------------------ the watchdog ---

TStallSettings QuietSettings() {
  TStallSettings settings;
  settings.Name = "ledger";
  settings.Limit = std::chrono::milliseconds(10);
  settings.OnStall = [](const TStallReport&) {};
  return settings;
}

// The first watch starts the process's watchdog thread. When the system does
// not make it, the watch raises and stays off, and nothing of it stays with
// the watchdog once it is gone.
TEST(ResourceFailureWatchdog, AWatchWhoseWatchdogCannotStartRaisesAndLeavesNothingBehind) {
  {
    TStallWatch refused;
    tFailThreadCreation = true;
    EXPECT_THROW(refused.Watch(QuietSettings()), std::system_error);
    EXPECT_FALSE(refused.Watching());
    EXPECT_EQ(TStallWatch::Watchdog().Watched, 0u);
  }
  TStallWatch watch;
  watch.Watch(QuietSettings());
  EXPECT_EQ(TStallWatch::Watchdog().Watched, 1u);
  // The watchdog looks at what it holds (AddressSanitizer would catch a read
  // of the watch that went).
  const std::uint64_t from = TStallWatch::Watchdog().Wakeups;
  EXPECT_TRUE(EventuallyTrue([&] { return TStallWatch::Watchdog().Wakeups >= from + 3; }));
}

// Unwatch runs in destructors (a watch's, a thread's): it must not need
// memory it may not get.
TEST(ResourceFailureWatchdog, UnwatchAllocatesNothing) {
  TStallWatch watch;
  watch.Watch(QuietSettings());
  tFailAllocation = true;
  EXPECT_NO_THROW(watch.Unwatch());
  EXPECT_TRUE(TakeFlag(tFailAllocation)) << "Unwatch allocated";
  EXPECT_FALSE(watch.Watching());
}

}  // namespace
}  // namespace brisk::test
