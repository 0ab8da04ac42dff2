// The call-queue thread at work: where and when calls run, their order, their
// failure reports, and the release of what they captured. Destruction and the
// failures that end the thread are in brisk_thread_faults_test.cpp.
#include "brisk/framework/uBriskThread.h"
#include "uTestAccess.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using test::TGate;
using test::THeldWorker;
using test::TLiveCounter;
using test::TProbedThread;
using test::TRecorder;

TThreadPtr<TBriskThread> NewBriskThread() { return TThread::Create<TBriskThread>(false); }

// How a call is handed over: by Queue or by Synchronize, as a bound method or
// as a closure.
enum class THandOver { QueueMethod, QueueClosure, SynchronizeMethod, SynchronizeClosure };

bool IsMethod(THandOver AHow) {
  return AHow == THandOver::QueueMethod || AHow == THandOver::SynchronizeMethod;
}
bool IsSynchronize(THandOver AHow) {
  return AHow == THandOver::SynchronizeMethod || AHow == THandOver::SynchronizeClosure;
}

std::string HandOverName(THandOver AHow) {
  switch (AHow) {
    case THandOver::QueueMethod:
      return "QueueMethod";
    case THandOver::QueueClosure:
      return "QueueClosure";
    case THandOver::SynchronizeMethod:
      return "SynchronizeMethod";
    case THandOver::SynchronizeClosure:
      return "SynchronizeClosure";
  }
  return "?";
}

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(THandOver AHow, std::ostream* AOut) { *AOut << HandOverName(AHow); }

constexpr std::array kAllHandOvers = {THandOver::QueueMethod, THandOver::QueueClosure,
                                      THandOver::SynchronizeMethod, THandOver::SynchronizeClosure};

// A method form of any work: the target object runs `Work` when its method is
// called. Lets one test body hand the same work over in either form.
class TMethodTarget {
 public:
  explicit TMethodTarget(std::function<void()> AWork) : FWork(std::move(AWork)) {}
  void Run() { FWork(); }

 private:
  std::function<void()> FWork;
};

// Hands `AWork` to `AThread` the way `AHow` says. `ATarget` keeps the method
// form's object alive; it must outlive the run.
void HandOver(TBriskThread& AThread, THandOver AHow, std::function<void()> AWork,
              std::unique_ptr<TMethodTarget>& ATarget, std::string_view ADebugInfo = {}) {
  if (IsMethod(AHow)) {
    ATarget = std::make_unique<TMethodTarget>(std::move(AWork));
    const TThreadMethod method = TMethod::Of<&TMethodTarget::Run>(ATarget.get());
    if (IsSynchronize(AHow)) {
      AThread.Synchronize(method, ADebugInfo);
    } else {
      AThread.Queue(method, ADebugInfo);
    }
  } else if (IsSynchronize(AHow)) {
    AThread.Synchronize(TThreadProcedure(std::move(AWork)), ADebugInfo);
  } else {
    AThread.Queue(TThreadProcedure(std::move(AWork)), ADebugInfo);
  }
}

// --------------------------------------------------------- construction ---

// Neither thread class nor a subclass that declares no constructor needs the
// AAllowedActiveX flag: false is the default.
class TPlainCallQueue : public TBriskThread {};
class TPlainWorker : public TSimpleThread {};

TEST(BriskThreadConstruction, TakesNoActiveXArgumentAndRuns) {
  TGate workerRan;
  auto worker = TThread::Create<TPlainWorker>();
  worker->ExeProcInThread([&workerRan] { workerRan.Open(); });
  EXPECT_TRUE(workerRan.Wait());

  auto calls = TThread::Create<TBriskThread>();
  EXPECT_EQ(calls->Invoke([] { return std::this_thread::get_id(); }), calls->ThreadID());
  auto subclass = TThread::Create<TPlainCallQueue>();
  EXPECT_EQ(subclass->Invoke([] { return std::this_thread::get_id(); }), subclass->ThreadID());
}

// A procedure handed to a call-queue thread through its base class runs as a
// run of the worker, between two calls, and strands nothing: calls pending at
// that moment, and those appended while the worker is draining, still run.
// Round after round, so that the hand-over lands at every point of a drain.
TEST(BriskThreadConstruction, AHandOverThroughTheBaseStrandsNoCall) {
  auto thread = NewBriskThread();
  TSimpleThread& base = *thread;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ran{0};
    TGate rawRan;
    for (int i = 0; i < 10; ++i) thread->Queue([&ran] { ran.fetch_add(1); });
    base.ExeProcInThread([&rawRan] { rawRan.Open(); });
    for (int i = 0; i < 10; ++i) thread->Queue([&ran] { ran.fetch_add(1); });
    ASSERT_TRUE(rawRan.Wait()) << "round " << round;
    // Synchronize waits for every call appended before it.
    thread->Synchronize([] {});
    ASSERT_EQ(ran.load(), 20) << "round " << round;
  }
}

// Priorities on a live thread: behind a held worker, high calls run first,
// idle ones last, each priority in its order; a call made on the worker runs
// in place whatever its priority.
TEST(BriskThreadPriority, HighFirstIdleLastAndInPlaceAtOnce) {
  auto thread = NewBriskThread();
  std::vector<std::string> order;  // the worker's; read after `done` opened
  TGate done;
  THeldWorker held(*thread);
  ASSERT_TRUE(held.Running());
  thread->Queue([&] { order.push_back("idle"); }, TCallPriority::cpIdle);
  thread->Queue([&] { order.push_back("normal"); });
  thread->Queue(
      [&] {
        order.push_back("high");
        thread->Synchronize([&] { order.push_back("in place"); }, TCallPriority::cpIdle);
      },
      TCallPriority::cpHigh);
  thread->Queue(
      [&] {
        order.push_back("last idle");
        done.Open();
      },
      TCallPriority::cpIdle);
  held.Release();
  ASSERT_TRUE(done.Wait());
  thread->Synchronize([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"high", "in place", "normal", "idle", "last idle"}));
}

// ------------------------------------------------ where and when calls run ---

class BriskThreadHandOver : public ::testing::TestWithParam<THandOver> {};

TEST_P(BriskThreadHandOver, RunsTheCallInTheCallQueueThread) {
  auto thread = NewBriskThread();
  std::thread::id ranOn;  // plain data: the Synchronize below orders it
  TGate ran;
  std::unique_ptr<TMethodTarget> target;
  HandOver(
      *thread, GetParam(),
      [&] {
        ranOn = std::this_thread::get_id();
        ran.Open();
      },
      target);
  ASSERT_TRUE(ran.Wait());
  thread->Synchronize([] {});  // the call above has returned by now
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(ranOn, thread->ThreadID());
}

INSTANTIATE_TEST_SUITE_P(AllForms, BriskThreadHandOver, ::testing::ValuesIn(kAllHandOvers),
                         [](const auto& AInfo) { return HandOverName(AInfo.param); });

// Synchronize must not return before the call has run, and what the call wrote
// must be visible to the caller without any synchronisation of its own.
class BriskThreadSynchronize : public ::testing::TestWithParam<THandOver> {};

TEST_P(BriskThreadSynchronize, ReturnsAfterTheCallHasRunAndSeesWhatItWrote) {
  auto thread = NewBriskThread();
  // Plain, non-atomic data written by the call: ThreadSanitizer reports a
  // missing happens-before between the call and the caller's reads.
  struct TWritten {
    std::thread::id RanOn;
    std::vector<int> Values;
    bool Finished = false;
  } written;
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    written = TWritten{};
    std::unique_ptr<TMethodTarget> target;
    HandOver(
        *thread, GetParam(),
        [&] {
          written.RanOn = std::this_thread::get_id();
          // Give a caller released too early time to read before the end.
          for (int i = 0; i < 1000; ++i) written.Values.push_back(i);
          written.Finished = true;
        },
        target);
    ASSERT_TRUE(written.Finished) << "round " << round;
    ASSERT_EQ(written.Values.size(), 1000u);
    EXPECT_EQ(written.Values.back(), 999);
    EXPECT_NE(written.RanOn, caller);
    EXPECT_EQ(written.RanOn, thread->ThreadID());
  }
}

INSTANTIATE_TEST_SUITE_P(SynchronizeForms, BriskThreadSynchronize,
                         ::testing::Values(THandOver::SynchronizeMethod,
                                           THandOver::SynchronizeClosure),
                         [](const auto& AInfo) { return HandOverName(AInfo.param); });

// The shortest use: many queued calls, then a Synchronize that sees them all.
TEST(BriskThreadSynchronize, SeesEveryCallQueuedBeforeIt) {
  auto thread = TThread::Create<TBriskThread>(false);
  int counter = 0;
  for (int i = 0; i < 1000; ++i) thread->Queue([&counter] { ++counter; });
  int seen = -1;
  thread->Synchronize([&] { seen = counter; });
  EXPECT_EQ(seen, 1000);
}

// ------------------------------------------------------------------ order ---

TEST(BriskThreadOrder, CallsFromOneThreadRunInHandOverOrderWhateverTheirForm) {
  auto thread = NewBriskThread();
  constexpr int kCalls = 2000;
  std::vector<int> order;  // written by the worker only
  int nextIndex = 0;       // the index the next method call appends; worker only
  TMethodTarget byMethod([&] { order.push_back(nextIndex++); });
  const TThreadMethod method = TMethod::Of<&TMethodTarget::Run>(&byMethod);
  for (int i = 0; i < kCalls; ++i) {
    // Mix both forms and both ways; method calls carry their index through
    // `nextIndex`, which only stays in step if every call runs in order.
    switch (i % 4) {
      case 0:
        thread->Queue([&order, &nextIndex, i] {
          order.push_back(i);
          nextIndex = i + 1;
        });
        break;
      case 1:
        thread->Queue(method);
        break;
      case 2:
        if (i % 64 == 2) {
          thread->Synchronize(method);
        } else {
          thread->Queue(method);
        }
        break;
      case 3:
        thread->Synchronize([&order, &nextIndex, i] {
          order.push_back(i);
          nextIndex = i + 1;
        });
        break;
    }
  }
  std::vector<int> seen;
  thread->Synchronize([&] { seen = order; });
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[i], i) << "at position " << i;
}

// Several producers hand calls over at once. Each call writes a marker into a
// shared slot on entry and clears it on exit, so calls that overlap see
// another's marker; each producer's calls carry increasing numbers, so a call
// that runs ahead of an earlier one of the same producer is seen too.
struct TSharedSlot {
  int Occupant = 0;  // plain: only the worker touches the slot
  int Overlaps = 0;
  void Enter(int AWho) {
    if (Occupant != 0) ++Overlaps;
    Occupant = AWho;
  }
  void Leave(int AWho) {
    if (Occupant != AWho) ++Overlaps;
    Occupant = 0;
  }
};

struct TProducerTally {
  int LastSequence = -1;  // the highest number seen from this producer; worker only
  int OutOfOrder = 0;
  int ClosureRuns = 0;
  int MethodRuns = 0;
};

// The method form for one producer: counts its runs in the producer's tally.
class TProducerMethod {
 public:
  TProducerMethod(TSharedSlot& ASlot, TProducerTally& ATally, int AWho)
      : FSlot(ASlot), FTally(ATally), FWho(AWho) {}
  void Step() {
    FSlot.Enter(FWho);
    ++FTally.MethodRuns;
    FSlot.Leave(FWho);
  }

 private:
  TSharedSlot& FSlot;
  TProducerTally& FTally;
  int FWho;
};

class BriskThreadStress : public ::testing::TestWithParam<int> {};

TEST_P(BriskThreadStress, CallsFromManyThreadsNeverOverlapAndKeepEachThreadsOrder) {
  const int producers = GetParam();
  const int callsEach = test::UnderSanitizer() ? 1500 : 20000;
  auto thread = NewBriskThread();
  TSharedSlot slot;
  std::vector<TProducerTally> tallies(producers);
  std::vector<std::unique_ptr<TProducerMethod>> methods;
  for (int p = 0; p < producers; ++p) {
    methods.push_back(std::make_unique<TProducerMethod>(slot, tallies[p], p + 1));
  }

  test::TLatch start(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const int who = p + 1;
      TProducerTally* tally = &tallies[p];
      TSharedSlot* shared = &slot;
      const TThreadMethod method = TMethod::Of<&TProducerMethod::Step>(methods[p].get());
      start.arrive_and_wait();
      for (int i = 0; i < callsEach; ++i) {
        auto call = [shared, tally, who, i] {
          shared->Enter(who);
          if (i <= tally->LastSequence) ++tally->OutOfOrder;
          tally->LastSequence = i;
          ++tally->ClosureRuns;
          shared->Leave(who);
        };
        if (i % 3 == 0) {
          thread->Queue(method);  // method runs interleave with the numbered calls
        }
        if (i % 50 == 0) {
          thread->Synchronize(call);
        } else {
          thread->Queue(call);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  int overlaps = -1;
  std::vector<TProducerTally> seen;
  thread->Synchronize([&] {
    overlaps = slot.Overlaps;
    seen = tallies;
  });
  EXPECT_EQ(overlaps, 0);
  const int methodCallsEach = (callsEach + 2) / 3;
  for (int p = 0; p < producers; ++p) {
    EXPECT_EQ(seen[p].ClosureRuns, callsEach) << "producer " << p;
    EXPECT_EQ(seen[p].MethodRuns, methodCallsEach) << "producer " << p;
    EXPECT_EQ(seen[p].LastSequence, callsEach - 1) << "producer " << p;
    EXPECT_EQ(seen[p].OutOfOrder, 0) << "producer " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, BriskThreadStress, ::testing::Values(1, 2, 4, 8),
                         [](const auto& AInfo) {
                           return std::to_string(AInfo.param) + "Producers";
                         });

// A call that queues another: the second is appended behind whatever was
// already waiting, and runs only after the first has returned. The first call
// is held at two points so that the test thread can append around its Queue.
TEST(BriskThreadOrder, ACallQueuedByARunningCallRunsAfterItAndAfterCallsAppendedBefore) {
  auto thread = NewBriskThread();
  std::vector<std::string> order;  // worker only until the final Synchronize
  TGate firstRunning, appendedBefore, secondQueued, appendedAfter, done;
  thread->Queue([&] {
    order.push_back("first begins");
    firstRunning.Open();
    ASSERT_TRUE(appendedBefore.Wait());
    thread->Queue([&] { order.push_back("queued by first"); });
    secondQueued.Open();
    ASSERT_TRUE(appendedAfter.Wait());
    order.push_back("first ends");
  });
  ASSERT_TRUE(firstRunning.Wait());
  thread->Queue([&] { order.push_back("appended before"); });
  appendedBefore.Open();
  ASSERT_TRUE(secondQueued.Wait());
  thread->Queue([&] { order.push_back("appended after"); });
  appendedAfter.Open();

  std::vector<std::string> seen;
  thread->Synchronize([&] { seen = order; });
  EXPECT_EQ(seen, (std::vector<std::string>{"first begins", "first ends", "appended before",
                                            "queued by first", "appended after"}));
}

// A call may also keep itself going by queueing itself, as a task loop would.
TEST(BriskThreadOrder, ACallThatRequeuesItselfRunsUntilItStops) {
  auto thread = NewBriskThread();
  struct TCountdown {
    TBriskThread* Thread = nullptr;
    int Left = 100;
    int Runs = 0;
    TGate Done;
    void Step() {
      ++Runs;
      if (--Left > 0) {
        Thread->Queue(TMethod::Of<&TCountdown::Step>(this));
      } else {
        Done.Open();
      }
    }
  } countdown;
  countdown.Thread = thread.get();
  thread->Queue(TMethod::Of<&TCountdown::Step>(&countdown));
  ASSERT_TRUE(countdown.Done.Wait());
  int runs = 0;
  thread->Synchronize([&] { runs = countdown.Runs; });
  EXPECT_EQ(runs, 100);
}

// ------------------------------------------------ backlog, park and wake ---

// Calls appended while the thread is busy merge into one wake-up; the thread
// must still drain every one of them, in order, without another hand-over.
// Then it parks, and a later hand-over wakes it again.
TEST(BriskThreadBacklog, CallsAppendedWhileBusyAllRunInOrderThenTheThreadParksAndWakesAgain) {
  auto thread = NewBriskThread();
  // More than the record pool's first slabs, so that it has to grow while
  // records are held.
  const int backlog = test::UnderSanitizer() ? 3000 : 10000;
  TGate holding, release, drained;
  TProbedThread worker;  // written by the first call, read after `holding`
  thread->Queue([&] {
    worker = TProbedThread::Current();
    holding.Open();
    ASSERT_TRUE(release.Wait());
  });
  ASSERT_TRUE(holding.Wait());

  std::vector<int> order;  // worker only, until `drained`
  for (int i = 0; i < backlog; ++i) {
    thread->Queue([&order, &drained, i] {
      order.push_back(i);
      if (i == backlog - 1) drained.Open();
    });
  }
  release.Open();
  ASSERT_TRUE(drained.Wait()) << "the backlog was not drained";
  ASSERT_EQ(order.size(), static_cast<std::size_t>(backlog));
  for (int i = 0; i < backlog; ++i) ASSERT_EQ(order[i], i) << "at position " << i;

  // Parked: blocked on the wake-up event inside the thread object.
  ASSERT_TRUE(test::EventuallyTrue([&] {
    return worker.BlockedInside(thread.get(), sizeof(TBriskThread));
  })) << "the worker did not park after the backlog";
  TGate wokeAgain;
  thread->Queue([&] { wokeAgain.Open(); });
  EXPECT_TRUE(wokeAgain.Wait()) << "a parked call-queue thread did not wake for a new call";
  // The gate is opened on the worker, which may still be inside Open when the
  // test's wait returns; the gates must outlive that.
  thread->Synchronize([] {});
}

// Between the calls of a steady stream the worker stays awake for a moment,
// so that the next call need not wake it; once the stream stops it must park
// (blocked on its wake-up event inside the thread object, using no
// processor) and wake again for the next call. Both kinds of stream: queued
// back to back, and synchronous calls one after the other.
TEST(BriskThreadBacklog, AfterASteadyStreamTheWorkerParksAndWakesAgain) {
  const int calls = test::UnderSanitizer() ? 20000 : 200000;
  for (const bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "Synchronize stream" : "Queue stream");
    auto thread = NewBriskThread();
    TProbedThread worker;  // written by the first call, read after it returned
    thread->Synchronize([&] { worker = TProbedThread::Current(); });
    int ran = 0;  // worker only, until the Synchronize below returns
    for (int i = 0; i < calls; ++i) {
      if (synchronous) {
        thread->Synchronize([&ran] { ++ran; });
      } else {
        thread->Queue([&ran] { ++ran; });
      }
    }
    thread->Synchronize([] {});
    EXPECT_EQ(ran, calls);
    ASSERT_TRUE(test::EventuallyTrue([&] {
      return worker.BlockedInside(thread.get(), sizeof(TBriskThread));
    })) << "the worker did not park once the stream had stopped";
    TGate wokeAgain;
    thread->Queue([&] { wokeAgain.Open(); });
    EXPECT_TRUE(wokeAgain.Wait()) << "the parked worker did not wake for a new call";
    thread->Synchronize([] {});  // the gate outlives its Open on the worker
  }
}

// Hand-overs that race with the worker parking: each round waits for the
// previous call, so every hand-over lands on a thread that is parking or
// parked. A lost wake-up hangs a round.
TEST(BriskThreadBacklog, EveryHandOverToAParkingThreadRuns) {
  auto thread = NewBriskThread();
  const int rounds = test::UnderSanitizer() ? 2000 : 20000;
  std::atomic<int> ran{0};
  for (int i = 0; i < rounds; ++i) {
    thread->Queue([&] { ran.fetch_add(1, std::memory_order_release); });
    ASSERT_TRUE(test::EventuallyTrue([&] { return ran.load(std::memory_order_acquire) == i + 1; }))
        << "round " << i;
  }
}

// A burst of calls queued while the worker is held grows the record slabs and
// the lists far beyond what a steady stream needs. Once it has drained, the
// idle thread must give that back and keep only its reserve; a later burst
// grows again and runs in full.
TEST(BriskThreadBacklog, AfterABurstHasDrainedTheQueueKeepsOnlyItsReserve) {
  // The reserve is 4032 records and list room for 4096 calls in each of two
  // lists; the bound leaves room for record sizes of other platforms.
  constexpr std::size_t kReserveBound = 512 * 1024;
  const int burst = test::UnderSanitizer() ? 100000 : 1000000;
  auto thread = NewBriskThread();
  for (int round = 0; round < 2; ++round) {
    TGate holding, release;
    thread->Queue([&] {
      holding.Open();
      ASSERT_TRUE(release.Wait());
    });
    ASSERT_TRUE(holding.Wait());
    std::atomic<int> runs{0};
    for (int i = 0; i < burst; ++i) {
      thread->Queue([&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
    }
    const std::size_t peak = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
    EXPECT_GE(peak, static_cast<std::size_t>(burst) * sizeof(TSyncRec)) << "round " << round;
    release.Open();
    thread->Synchronize([] {});  // every call of the burst has run by now
    EXPECT_EQ(runs.load(), burst) << "round " << round;
    std::size_t retained = 0;
    EXPECT_TRUE(test::EventuallyTrue([&] {
      retained = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
      return retained <= kReserveBound;
    })) << "round "
        << round << ": the idle thread still holds " << retained << " bytes of a " << peak
        << "-byte burst";
  }
}

// A periodic call (a timer, a UI tick) ends every idle moment before the
// give-back's quarter second has passed. The burst's storage must go all the
// same once the backlog has stayed within the reserve that long.
TEST(BriskThreadBacklog, AfterABurstPeriodicCallsDoNotKeepItsStorage) {
  constexpr std::size_t kReserveBound = 512 * 1024;
  const int burst = test::UnderSanitizer() ? 100000 : 1000000;
  auto thread = NewBriskThread();
  TGate holding, release;
  thread->Queue([&] {
    holding.Open();
    ASSERT_TRUE(release.Wait());
  });
  ASSERT_TRUE(holding.Wait());
  for (int i = 0; i < burst; ++i) thread->Queue([] {});
  const std::size_t peak = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
  release.Open();
  thread->Synchronize([] {});
  // A heartbeat every 20 ms, for at most five seconds: twenty times the
  // quarter second after which the storage goes.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t retained = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
  while (retained > kReserveBound && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(20));  // the period, not a wait for anything
    thread->Synchronize([] {});
    retained = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
  }
  EXPECT_LE(retained, kReserveBound) << "a thread with periodic calls still holds " << retained
                                     << " bytes of a " << peak << "-byte burst";
}

// The storage of a burst stays while the drained thread is idle for a moment
// (a quarter of a second), so that a burst right behind it does not grow it
// again; then it goes, and the worker parks for good: a thread at rest keeps
// no timed wake-up.
TEST(BriskThreadBacklog, KeepsABurstsStorageForAMomentThenParksForGood) {
  using std::chrono::steady_clock;
  const int burst = test::UnderSanitizer() ? 100000 : 1000000;
  auto thread = NewBriskThread();
  pid_t worker = 0;
  thread->Synchronize([&worker] { worker = test::CurrentTid(); });
  const auto parkedForGood = [&] {
    return test::FutexWaitOf(worker) == test::TFutexWait::WithoutTimeLimit;
  };
  EXPECT_TRUE(test::EventuallyTrue(parkedForGood)) << "a steady call keeps nothing to give back";

  TGate holding, release;
  thread->Queue([&] {
    holding.Open();
    ASSERT_TRUE(release.Wait());
  });
  ASSERT_TRUE(holding.Wait());
  for (int i = 0; i < burst; ++i) thread->Queue([] {});
  const std::size_t peak = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
  release.Open();
  thread->Synchronize([] {});
  const auto drained = steady_clock::now();
  const std::size_t rightAfter = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
  // The worker has not even parked when Synchronize returns; a read this soon
  // falls within the moment whatever the machine does.
  if (steady_clock::now() - drained < std::chrono::milliseconds(200)) {
    EXPECT_GE(rightAfter, peak) << "the storage went as the burst drained";
  }
  std::size_t retained = rightAfter;
  EXPECT_TRUE(test::EventuallyTrue([&] {
    retained = detail::TTestAccess::RetainedQueueBytesForTesting(*thread);
    return retained < peak / 4;
  })) << "still "
      << retained << " bytes of a " << peak << "-byte burst";
  EXPECT_TRUE(test::EventuallyTrue(parkedForGood)) << "the worker keeps waking with nothing to do";
}

// ------------------------------------------------------- failure reports ---

struct TFailureCase {
  std::string Name;
  std::string DebugInfo;
  std::function<void()> Fail;
  std::string Report;
};

void PrintTo(const TFailureCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class BriskThreadFailure : public ::testing::TestWithParam<std::tuple<TFailureCase, THandOver>> {};

TEST_P(BriskThreadFailure, IsReportedOnceAndTheNextCallStillRuns) {
  const auto& [failure, how] = GetParam();
  auto thread = NewBriskThread();
  TRecorder debug;
  thread->SetOnDebugMsg(debug.Callback());

  std::unique_ptr<TMethodTarget> target;
  // A Synchronize caller of a failing call returns normally.
  EXPECT_NO_THROW(HandOver(*thread, how, failure.Fail, target, failure.DebugInfo));
  bool nextRan = false;
  thread->Synchronize([&] { nextRan = true; }, "next");

  EXPECT_TRUE(nextRan);
  EXPECT_EQ(debug.Messages(), std::vector<std::string>{failure.Report});
}

std::vector<TFailureCase> FailureCases() {
  return {
      {"StdException", "btnStartClick", [] { throw std::runtime_error("boom"); },
       "DebugInfo:btnStartClick\r\nErrMsg:boom"},
      {"EmptyDebugText", "", [] { throw std::runtime_error("boom"); }, "DebugInfo:\r\nErrMsg:boom"},
      {"FrameworkException", "list", [] { throw EListError("List index out of bounds (3)"); },
       "DebugInfo:list\r\nErrMsg:List index out of bounds (3)"},
      {"LogicError", "logic", [] { throw std::logic_error("not a runtime error"); },
       "DebugInfo:logic\r\nErrMsg:not a runtime error"},
      {"EmptyMessage", "quiet", [] { throw std::runtime_error(""); }, "DebugInfo:quiet\r\nErrMsg:"},
      {"TextsKeptVerbatim", "取任务\r\nsecond line", [] { throw std::runtime_error("未获得任务"); },
       "DebugInfo:取任务\r\nsecond line\r\nErrMsg:未获得任务"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, BriskThreadFailure,
                         ::testing::Combine(::testing::ValuesIn(FailureCases()),
                                            ::testing::ValuesIn(kAllHandOvers)),
                         [](const auto& AInfo) {
                           return std::get<0>(AInfo.param).Name + "_" +
                                  HandOverName(std::get<1>(AInfo.param));
                         });

TEST(BriskThreadFailures, EachFailingCallAmongGoodOnesIsReportedOnceInOrder) {
  auto thread = NewBriskThread();
  TRecorder debug;
  thread->SetOnDebugMsg(debug.Callback());
  std::vector<int> ran;  // worker only until the final Synchronize
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 1) {
      thread->Queue([i] { throw std::runtime_error("failure " + std::to_string(i)); },
                    "call " + std::to_string(i));
      expected.push_back("DebugInfo:call " + std::to_string(i) + "\r\nErrMsg:failure " +
                         std::to_string(i));
    } else {
      thread->Queue([&ran, i] { ran.push_back(i); });
    }
  }
  std::vector<int> seen;
  thread->Synchronize([&] { seen = ran; });
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(debug.Messages(), expected);
}

// Puts a recorder in place of the process's default debug sink for one test.
class DefaultDebugSink : public ::testing::Test {
 protected:
  void SetUp() override { FPrevious = SetDefaultDebugSink(FSink.Callback()); }
  void TearDown() override { SetDefaultDebugSink(std::move(FPrevious)); }
  TRecorder FSink;

 private:
  TOnStatusMsg FPrevious;
};

// Without a debug callback a failure's report goes to the default sink, in
// the same text, and the queue goes on; a thread with a callback leaves the
// sink alone.
TEST_F(DefaultDebugSink, TakesTheReportsOfAThreadWithoutACallback) {
  auto thread = NewBriskThread();
  thread->Queue([] { throw std::runtime_error("nobody listens"); }, "queued");
  bool ran = false;
  EXPECT_NO_THROW(thread->Synchronize([] { throw std::runtime_error("nor here"); }));
  thread->Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(FSink.Messages(), (std::vector<std::string>{"DebugInfo:queued\r\nErrMsg:nobody listens",
                                                        "DebugInfo:\r\nErrMsg:nor here"}));

  TRecorder debug;
  auto listened = NewBriskThread();
  listened->SetOnDebugMsg(debug.Callback());
  listened->Synchronize([] { throw std::runtime_error("heard"); }, "with a callback");
  EXPECT_EQ(debug.Messages(),
            (std::vector<std::string>{"DebugInfo:with a callback\r\nErrMsg:heard"}));
  EXPECT_EQ(FSink.Messages().size(), 2u) << "the sink took a report that had a callback";
}

// An empty sink drops the reports; the queue goes on.
TEST_F(DefaultDebugSink, WhenEmptyDropsTheReports) {
  SetDefaultDebugSink(nullptr);
  auto thread = NewBriskThread();
  thread->Queue([] { throw std::runtime_error("nobody listens"); });
  bool ran = false;
  EXPECT_NO_THROW(thread->Synchronize([] { throw std::runtime_error("nor here"); }));
  thread->Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(FSink.Messages().empty());
}

// ------------------------------------------------------ empty hand-overs ---

struct TEmptyCase {
  std::string Name;
  std::function<void(TBriskThread&)> HandOver;
};

void PrintTo(const TEmptyCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class BriskThreadEmptyCall : public ::testing::TestWithParam<TEmptyCase> {};

TEST_P(BriskThreadEmptyCall, RunsNothingReportsNothingAndReleasesItsCaller) {
  auto thread = NewBriskThread();
  TRecorder debug;
  thread->SetOnDebugMsg(debug.Callback());
  EXPECT_NO_THROW(GetParam().HandOver(*thread));
  bool nextRan = false;
  thread->Synchronize([&] { nextRan = true; });
  EXPECT_TRUE(nextRan);
  EXPECT_TRUE(debug.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BriskThreadEmptyCall,
    ::testing::Values(
        TEmptyCase{"QueueEmptyMethod",
                   [](TBriskThread& AThread) { AThread.Queue(TThreadMethod{}, "m"); }},
        TEmptyCase{"QueueEmptyClosure",
                   [](TBriskThread& AThread) { AThread.Queue(TThreadProcedure{}, "p"); }},
        TEmptyCase{"QueueEmptyFunction",
                   [](TBriskThread& AThread) { AThread.Queue(std::function<void()>{}, "f"); }},
        TEmptyCase{"QueueNullFunctionPointer",
                   [](TBriskThread& AThread) { AThread.Queue(static_cast<void (*)()>(nullptr)); }},
        TEmptyCase{"SynchronizeEmptyMethod",
                   [](TBriskThread& AThread) { AThread.Synchronize(TThreadMethod{}, "m"); }},
        TEmptyCase{"SynchronizeEmptyClosure",
                   [](TBriskThread& AThread) { AThread.Synchronize(TThreadProcedure{}, "p"); }},
        TEmptyCase{"SynchronizeNull", [](TBriskThread& AThread) { AThread.Synchronize(nullptr); }},
        TEmptyCase{
            "SynchronizeEmptyFunction",
            [](TBriskThread& AThread) { AThread.Synchronize(std::function<void()>{}, "f"); }},
        // With a stop token: the token wraps nothing.
        TEmptyCase{"QueueEmptyClosureWithToken",
                   [](TBriskThread& AThread) {
                     AThread.Queue(TThreadProcedure{}, std::stop_source().get_token(), "p");
                   }},
        TEmptyCase{"QueueEmptyFunctionWithToken",
                   [](TBriskThread& AThread) {
                     AThread.Queue(std::function<void()>{}, std::stop_source().get_token(), "f");
                   }},
        TEmptyCase{"QueueNullFunctionPointerWithToken",
                   [](TBriskThread& AThread) {
                     AThread.Queue(static_cast<void (*)()>(nullptr),
                                   std::stop_source().get_token());
                   }},
        TEmptyCase{"QueueEmptyMethodWithToken",
                   [](TBriskThread& AThread) {
                     AThread.Queue(TThreadMethod{}, std::stop_source().get_token(), "m");
                   }},
        TEmptyCase{"SynchronizeEmptyClosureWithToken",
                   [](TBriskThread& AThread) {
                     AThread.Synchronize(TThreadProcedure{}, std::stop_source().get_token(), "p");
                   }}),
    [](const auto& AInfo) { return AInfo.param.Name; });

// --------------------------------------------------- captured objects ---

// Closures of two sizes: one kept inline in the procedure, one on the heap.
struct TClosureSize {
  std::string Name;
  std::function<TThreadProcedure(const TLiveCounter&, std::atomic<int>&)> Make;
};

void PrintTo(const TClosureSize& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class BriskThreadClosures : public ::testing::TestWithParam<TClosureSize> {};

TEST_P(BriskThreadClosures, AreReleasedExactlyOnceAfterRunning) {
  auto thread = NewBriskThread();
  TLiveCounter live;
  std::atomic<int> runs{0};
  constexpr int kCalls = 300;
  TGate holding, release;
  thread->Queue([&] {
    holding.Open();
    ASSERT_TRUE(release.Wait());
  });
  ASSERT_TRUE(holding.Wait());
  for (int i = 0; i < kCalls; ++i) thread->Queue(GetParam().Make(live, runs));
  // Held by the pending records, one copy each: none released early.
  EXPECT_EQ(live.Alive(), kCalls);
  release.Open();
  thread->Synchronize([] {});
  EXPECT_EQ(runs.load(), kCalls);
  // Released once each: a double release would drive the count below zero.
  EXPECT_EQ(live.Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BriskThreadClosures,
    ::testing::Values(TClosureSize{"Inline",
                                   [](const TLiveCounter& ALive, std::atomic<int>& ARuns) {
                                     return TThreadProcedure(
                                         [token = ALive.Token(), &ARuns] { ++ARuns; });
                                   }},
                      TClosureSize{"OnTheHeap",
                                   [](const TLiveCounter& ALive, std::atomic<int>& ARuns) {
                                     std::array<char, 256> payload{};
                                     payload[0] = 1;
                                     return TThreadProcedure([token = ALive.Token(), &ARuns,
                                                              payload] { ARuns += payload[0]; });
                                   }}),
    [](const auto& AInfo) { return AInfo.param.Name; });

// A Synchronize caller may capture objects whose release touches its own
// state; the closure must be gone before the caller is released. The captured
// object's destructor runs on the call-queue thread and looks at the caller:
// still waiting is right; already returned means the caller was released
// while its closure was still alive.
TEST(BriskThreadClosures, SynchronizeReleasesTheClosureBeforeItReturns) {
  using TSeen = test::TReleaseWitness::TSeen;
  auto thread = NewBriskThread();
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> callerReturned{false};
    std::atomic<TSeen> seen{TSeen::NotReleased};
    TProbedThread callerProbe;  // the caller's, written before it hands over
    std::thread caller([&] {
      callerProbe = TProbedThread::Current();
      thread->Synchronize(
          [witness = test::TReleaseWitness([&] { return callerProbe.BlockedOnOwnStack(); },
                                           [&] { return callerReturned.load(); }, &seen)] {});
      callerReturned.store(true);
    });
    caller.join();
    thread->Synchronize([] {});  // the record of the caller's call is gone by now
    ASSERT_EQ(seen.load(), TSeen::CallerWaiting)
        << "round " << round << ": the Synchronize caller returned before its closure was released";
  }
}

}  // namespace
}  // namespace brisk
