// The call-queue thread where a naive design would hang or leak: Synchronize
// from inside a call, destruction with calls and callers pending, and the
// failures that end the thread. Callers that must be blocked in Synchronize
// before the test goes on are watched through the kernel (ThreadProbe.h), so
// no test relies on a sleep.
#include "brisk/framework/uBriskThread.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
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

// A thread that calls Synchronize once and remembers how that ended. The test
// can wait until the caller is blocked in its wait, which is after its call has
// been appended.
class TSynchronizeCaller {
 public:
  enum class TOutcome { Waiting, Returned, RaisedThreadEnded, RaisedOther };

  TSynchronizeCaller(TBriskThread& AThread, TThreadProcedure ACall, std::string ADebugInfo = {})
      : FThread([this, &AThread, call = std::move(ACall), debug = std::move(ADebugInfo)]() mutable {
          FProbe = TProbedThread::Current();
          FProbeReady.Open();
          TOutcome outcome = TOutcome::Returned;
          try {
            AThread.Synchronize(std::move(call), debug);
          } catch (const EThreadEnded&) {
            outcome = TOutcome::RaisedThreadEnded;
          } catch (...) {
            outcome = TOutcome::RaisedOther;
          }
          FOutcome.store(outcome);
        }) {}
  ~TSynchronizeCaller() {
    if (FThread.joinable()) FThread.join();
  }

  // The caller's probe, valid once `WaitUntilBlocked` succeeded or the call
  // has been appended; and whether it has come out of Synchronize.
  const TProbedThread* Probe() const { return &FProbe; }
  bool Returned() const { return FOutcome.load() != TOutcome::Waiting; }

  // True once the caller is blocked waiting for its call.
  bool WaitUntilBlocked() {
    return FProbeReady.Wait() &&
           test::EventuallyTrue([this] { return FProbe.BlockedOnOwnStack(); });
  }
  TOutcome Join() {
    FThread.join();
    return FOutcome.load();
  }

 private:
  TGate FProbeReady;
  TProbedThread FProbe;  // written before FProbeReady opens
  std::atomic<TOutcome> FOutcome{TOutcome::Waiting};
  std::thread FThread;  // last: starts once the fields above exist
};

using TOutcome = TSynchronizeCaller::TOutcome;

// The method form of any work.
class TMethodTarget {
 public:
  explicit TMethodTarget(std::function<void()> AWork) : FWork(std::move(AWork)) {}
  void Run() { FWork(); }

 private:
  std::function<void()> FWork;
};

// A call that counts its runs and holds a token while it is alive.
TThreadProcedure CountedCall(const TLiveCounter& ALive, std::atomic<int>& ARuns) {
  return [token = ALive.Token(), &ARuns] { ARuns.fetch_add(1); };
}

// --------------------------------------------- Synchronize from a call ---

// Called on the call-queue thread, Synchronize runs its call at once, in place,
// ahead of the calls already waiting, instead of waiting for itself.
TEST(BriskThreadSynchronizeInPlace, RunsTheCallAtOnceOnTheCallQueueThread) {
  auto thread = NewBriskThread();
  struct TInner {
    std::vector<std::string>* Order;
    void Run() { Order->push_back("inner method"); }
  };
  std::vector<std::string> order;  // worker only until the final Synchronize
  TInner inner{&order};
  std::thread::id outerOn, innerOn;
  TGate holding, release;
  thread->Queue([&] {
    holding.Open();
    ASSERT_TRUE(release.Wait());
    outerOn = std::this_thread::get_id();
    order.push_back("outer begins");
    thread->Synchronize([&] {
      innerOn = std::this_thread::get_id();
      order.push_back("inner closure");
    });
    thread->Synchronize(TMethod::Of<&TInner::Run>(&inner));
    order.push_back("outer ends");
  });
  ASSERT_TRUE(holding.Wait());
  thread->Queue([&] { order.push_back("waiting before"); });
  release.Open();

  std::vector<std::string> seen;
  thread->Synchronize([&] { seen = order; });
  EXPECT_EQ(seen, (std::vector<std::string>{"outer begins", "inner closure", "inner method",
                                            "outer ends", "waiting before"}));
  EXPECT_EQ(innerOn, outerOn);
  EXPECT_EQ(innerOn, thread->ThreadID());
}

// The same from a call that was itself handed over by Synchronize: its caller
// waits for the outer call, which must not wait for anything.
TEST(BriskThreadSynchronizeInPlace, WorksInsideACallHandedOverBySynchronize) {
  auto thread = NewBriskThread();
  int innerRuns = 0;
  thread->Synchronize([&] { thread->Synchronize([&] { ++innerRuns; }); });
  EXPECT_EQ(innerRuns, 1);
}

// A failing call run in place is reported like any other, once, and the
// Synchronize inside the outer call returns normally so the outer call goes on.
TEST(BriskThreadSynchronizeInPlace, AFailingCallIsReportedAndTheOuterCallGoesOn) {
  auto thread = NewBriskThread();
  TRecorder debug;
  thread->SetOnDebugMsg(debug.Callback());
  bool outerFinished = false;
  bool innerRaised = false;
  thread->Synchronize(
      [&] {
        try {
          thread->Synchronize([] { throw std::runtime_error("inner failed"); }, "in place");
        } catch (...) {
          innerRaised = true;
        }
        outerFinished = true;
      },
      "outer");
  EXPECT_FALSE(innerRaised);
  EXPECT_TRUE(outerFinished);
  EXPECT_EQ(debug.Messages(),
            std::vector<std::string>{"DebugInfo:in place\r\nErrMsg:inner failed"});
}

// ------------------------------------------------------------ destruction ---

// Observes the end of the worker's loop from inside the thread.
class TObservedBriskThread : public TBriskThread {
 public:
  explicit TObservedBriskThread(std::atomic<bool>& ALoopEnded)
      : TBriskThread(false), FLoopEnded(ALoopEnded) {}

 protected:
  void AfterLoop() override { FLoopEnded.store(true); }

 private:
  std::atomic<bool>& FLoopEnded;
};

TEST(BriskThreadDestruction, WithNothingPendingReturnsOnceTheThreadHasEnded) {
  std::atomic<bool> loopEnded{false};
  auto thread = TThread::Create<TObservedBriskThread>(loopEnded);
  thread->Synchronize([] {});  // the loop is running
  thread.reset();
  EXPECT_TRUE(loopEnded.load());
}

// The running call is held until destruction has begun (it watches
// `Terminated`), so the calls queued behind it are still pending when the
// worker stops. They never run; their closures are released; the running call
// finished before destruction returned.
TEST(BriskThreadDestruction, PendingQueuedCallsNeverRunAndAreReleased) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  std::atomic<bool> runningCallFinished{false};
  {
    auto thread = NewBriskThread();
    TBriskThread* raw = thread.get();  // the owning pointer is cleared while it is destroyed
    TGate holding;
    thread->Queue([&, raw] {
      holding.Open();
      ASSERT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
      runningCallFinished.store(true);
    });
    ASSERT_TRUE(holding.Wait());
    for (int i = 0; i < 500; ++i) thread->Queue(CountedCall(live, runs), "pending");
    ASSERT_EQ(live.Alive(), 500);
    thread.reset();
    EXPECT_TRUE(runningCallFinished.load()) << "destruction returned before the running call ended";
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
}

// The same when the calls behind the running one were taken from the queue
// together with it: the worker takes every pending call at once, yet a stop
// still falls between any two of them. A first call holds the worker until
// the others have lined up, so that they are taken in one go.
TEST(BriskThreadDestruction, CallsTakenTogetherWithTheRunningOneNeverRunAfterAStop) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  std::atomic<bool> runningCallFinished{false};
  {
    auto thread = NewBriskThread();
    TBriskThread* raw = thread.get();
    THeldWorker held(*thread);
    TGate holding;
    ASSERT_TRUE(held.Running());
    thread->Queue([&, raw] {
      holding.Open();
      ASSERT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
      runningCallFinished.store(true);
    });
    for (int i = 0; i < 100; ++i) thread->Queue(CountedCall(live, runs), "taken together");
    held.Release();
    ASSERT_TRUE(holding.Wait());
    thread.reset();
    EXPECT_TRUE(runningCallFinished.load()) << "destruction returned before the running call ended";
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
}

// Callers blocked in Synchronize behind the running call when destruction
// begins are released with EThreadEnded; their calls never run. The running
// call's own Synchronize caller returns once that call has finished.
TEST(BriskThreadDestruction, WaitingSynchronizeCallersAreReleasedWithoutTheirCallsRunning) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  std::atomic<bool> runningCallFinished{false};
  std::vector<std::unique_ptr<TSynchronizeCaller>> callers;
  auto thread = NewBriskThread();
  TBriskThread* raw = thread.get();
  TGate holding;
  auto runningCaller = std::make_unique<TSynchronizeCaller>(*thread, [&, raw] {
    holding.Open();
    ASSERT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
    runningCallFinished.store(true);
  });
  ASSERT_TRUE(holding.Wait());
  for (int i = 0; i < 4; ++i) {
    // Queued calls between the waiting callers: released the same way.
    thread->Queue(CountedCall(live, runs));
    callers.push_back(
        std::make_unique<TSynchronizeCaller>(*thread, CountedCall(live, runs), "waiting"));
    ASSERT_TRUE(callers.back()->WaitUntilBlocked()) << "caller " << i << " never blocked";
  }
  ASSERT_EQ(live.Alive(), 8);

  thread.reset();
  EXPECT_TRUE(runningCallFinished.load());
  EXPECT_EQ(runningCaller->Join(), TOutcome::Returned);
  for (auto& caller : callers) EXPECT_EQ(caller->Join(), TOutcome::RaisedThreadEnded);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
}

// A caller released by destruction finds its closure released already: what
// it captured may refer to the caller's own state.
TEST(BriskThreadDestruction, ReleasesAWaitingCallersClosureBeforeTheCaller) {
  using TSeen = test::TReleaseWitness::TSeen;
  std::atomic<TSeen> seen{TSeen::NotReleased};
  auto thread = NewBriskThread();
  TBriskThread* raw = thread.get();
  TGate holding;
  thread->Queue([&, raw] {
    holding.Open();
    ASSERT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
  });
  ASSERT_TRUE(holding.Wait());
  // The closure is made before its caller exists; it finds the caller
  // through this pointer when it is released, long after.
  std::atomic<TSynchronizeCaller*> callerSeen{nullptr};
  auto caller = std::make_unique<TSynchronizeCaller>(
      *thread, [witness = test::TReleaseWitness(
                    [&] {
                      TSynchronizeCaller* c = callerSeen.load();
                      return c != nullptr && c->Probe()->BlockedOnOwnStack();
                    },
                    [&] {
                      TSynchronizeCaller* c = callerSeen.load();
                      return c != nullptr && c->Returned();
                    },
                    &seen)] {});
  callerSeen.store(caller.get());
  ASSERT_TRUE(caller->WaitUntilBlocked());
  thread.reset();
  EXPECT_EQ(caller->Join(), TOutcome::RaisedThreadEnded);
  EXPECT_EQ(seen.load(), TSeen::CallerWaiting) << "the caller was released before its closure was";
}

// A call-queue thread that never started is shut down by its owner: the calls
// handed to it never run, their closures are released, and a caller blocked
// in Synchronize is released with EThreadEnded.
TEST(BriskThreadDestruction, NeverStartedReleasesEverythingHandedOver) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  auto thread = TThread::CreateSuspended<TBriskThread>(false);
  for (int i = 0; i < 3; ++i) thread->Queue(CountedCall(live, runs), "queued");
  TSynchronizeCaller caller(*thread, CountedCall(live, runs), "waiting");
  ASSERT_TRUE(caller.WaitUntilBlocked());
  ASSERT_EQ(live.Alive(), 4);
  thread.reset();
  EXPECT_EQ(caller.Join(), TOutcome::RaisedThreadEnded);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
}

// Destruction that lands while the worker drains a burst: every call either
// ran or was released, exactly once, and those that ran are the first ones.
TEST(BriskThreadDestruction, WhileDrainingEveryCallRunsOrIsReleasedOnce) {
  const int calls = test::UnderSanitizer() ? 200 : 2000;
  for (int round = 0; round < 20; ++round) {
    TLiveCounter live;
    std::vector<int> ran;  // worker only; read after the thread has ended
    {
      auto thread = NewBriskThread();
      for (int i = 0; i < calls; ++i) {
        thread->Queue([token = live.Token(), &ran, i] { ran.push_back(i); });
      }
      thread.reset();
    }
    EXPECT_EQ(live.Alive(), 0) << "round " << round;
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<int>(i));
  }
}

// -------------------------------------------- failures that end the thread ---

std::string Describe(const std::exception_ptr& AFailure) {
  if (!AFailure) return "nothing";
  try {
    std::rethrow_exception(AFailure);
  } catch (int AValue) {
    return "int " + std::to_string(AValue);
  } catch (const std::exception& E) {
    return std::string("std::exception ") + E.what();
  } catch (...) {
    return "something else";
  }
}

struct TFatalCase {
  std::string Name;
  std::function<void()> Call;         // the failing call
  std::function<void()> DebugThrows;  // what the debug callback throws after recording
  std::string Fatal;                  // Describe() of the thread's FatalException
  std::vector<std::string> Messages;  // what reached the debug callback
  // The failing call's caller: EThreadEnded when the thread ended in the call
  // or its report; a normal return when the call ran and was reported, and
  // only the loop's own report of the callback's failure ended the thread.
  TSynchronizeCaller::TOutcome FailingCaller;
};

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(const TFatalCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class BriskThreadFatal : public ::testing::TestWithParam<TFatalCase> {};

// The failing call is held on a gate while calls and Synchronize callers line
// up behind it. When it fails, the thread ends: the failing call's caller
// learns how its call ended, every caller behind it is released with
// EThreadEnded, none of the calls behind it runs, and their closures are
// released.
TEST_P(BriskThreadFatal, EndsTheThreadAndReleasesEveryoneBehind) {
  const TFatalCase& fatal = GetParam();
  TLiveCounter live;
  std::atomic<int> runs{0};
  auto thread = NewBriskThread();
  TRecorder debug;
  auto record = debug.Callback();
  thread->SetOnDebugMsg([record, throwing = fatal.DebugThrows](const std::string& AMsg) {
    record(AMsg);
    if (throwing) throwing();
  });

  TGate holding, release;
  TSynchronizeCaller failingCaller(
      *thread,
      [&, call = fatal.Call] {
        holding.Open();
        ASSERT_TRUE(release.Wait());
        call();
      },
      "failing");
  ASSERT_TRUE(holding.Wait());
  std::vector<std::unique_ptr<TSynchronizeCaller>> behind;
  for (int i = 0; i < 3; ++i) {
    thread->Queue(CountedCall(live, runs));
    behind.push_back(
        std::make_unique<TSynchronizeCaller>(*thread, CountedCall(live, runs), "behind"));
    ASSERT_TRUE(behind.back()->WaitUntilBlocked()) << "caller " << i << " never blocked";
  }
  release.Open();

  EXPECT_EQ(failingCaller.Join(), fatal.FailingCaller);
  for (auto& caller : behind) EXPECT_EQ(caller->Join(), TOutcome::RaisedThreadEnded);
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(Describe(thread->FatalException()), fatal.Fatal);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
  EXPECT_EQ(debug.Messages(), fatal.Messages);
}

// Once the thread has ended, hand-overs of every form raise EThreadEnded and
// run nothing; the closure handed over is released.
TEST_P(BriskThreadFatal, LaterHandOversRaiseThreadEndedAndRunNothing) {
  const TFatalCase& fatal = GetParam();
  auto thread = NewBriskThread();
  thread->SetOnDebugMsg([throwing = fatal.DebugThrows](const std::string&) {
    if (throwing) throwing();
  });
  thread->Queue(fatal.Call);
  thread->WaitFor();

  TLiveCounter live;
  std::atomic<int> runs{0};
  TMethodTarget method([&] { runs.fetch_add(1); });
  EXPECT_THROW(thread->Queue(CountedCall(live, runs), "late"), EThreadEnded);
  EXPECT_THROW(thread->Synchronize(CountedCall(live, runs), "late"), EThreadEnded);
  EXPECT_THROW(thread->Queue(TMethod::Of<&TMethodTarget::Run>(&method)), EThreadEnded);
  EXPECT_THROW(thread->Synchronize(TMethod::Of<&TMethodTarget::Run>(&method)), EThreadEnded);
  try {
    thread->Queue(CountedCall(live, runs));
    ADD_FAILURE() << "a Queue to an ended thread returned";
  } catch (const EThreadEnded& E) {
    EXPECT_STREQ(E.what(), "TBriskThread has ended; the call was not run");
  }
  EXPECT_EQ(live.Alive(), 0);
  thread.reset();  // destroying an ended thread returns
  EXPECT_EQ(runs.load(), 0);
}

const std::string kLoopReportOfCallbackFailure =
    "ClassName:TBriskThread\r\nTagID:0\r\nParam:0\r\nErrMsg:callback failed\r\n";

INSTANTIATE_TEST_SUITE_P(
    Causes, BriskThreadFatal,
    ::testing::Values(TFatalCase{"CallThrowsAnInt",
                                 [] { throw 42; },
                                 nullptr,
                                 "int 42",
                                 {},
                                 TOutcome::RaisedThreadEnded},
                      TFatalCase{"CallThrowsAString",
                                 [] { throw std::string("not an exception"); },
                                 nullptr,
                                 "something else",
                                 {},
                                 TOutcome::RaisedThreadEnded},
                      TFatalCase{"DebugCallbackThrowsAnInt",
                                 [] { throw std::runtime_error("call failed"); },
                                 [] { throw 7; },
                                 "int 7",
                                 {"DebugInfo:failing\r\nErrMsg:call failed"},
                                 TOutcome::RaisedThreadEnded},
                      // The loop reports the callback's failure through the same callback,
                      // which fails again: that second failure ends the thread.
                      TFatalCase{
                          "DebugCallbackAlwaysThrowsAnException",
                          [] { throw std::runtime_error("call failed"); },
                          [] { throw std::runtime_error("callback failed"); },
                          "std::exception callback failed",
                          {"DebugInfo:failing\r\nErrMsg:call failed", kLoopReportOfCallbackFailure},
                          TOutcome::Returned}),
    [](const auto& AInfo) { return AInfo.param.Name; });

// A debug callback that fails once, with a std::exception, while it reports a
// call's failure: the worker loop catches that failure and reports it through
// the callback like any failure of a run, and the queue goes on. The failing
// call's caller returns normally and the call behind it runs.
TEST(BriskThreadFatal, DebugCallbackFailingOnceIsReportedByTheLoopAndTheQueueGoesOn) {
  auto thread = NewBriskThread();
  TRecorder debug;
  auto record = debug.Callback();
  std::atomic<int> calls{0};
  thread->SetOnDebugMsg([&, record](const std::string& AMsg) {
    record(AMsg);
    if (calls.fetch_add(1) == 0) throw std::runtime_error("callback failed");
  });
  EXPECT_NO_THROW(thread->Synchronize([] { throw std::runtime_error("call failed"); }, "first"));
  bool nextRan = false;
  EXPECT_NO_THROW(thread->Synchronize([&] { nextRan = true; }));
  EXPECT_TRUE(nextRan);
  EXPECT_FALSE(thread->Finished());
  EXPECT_EQ(debug.Messages(), (std::vector<std::string>{"DebugInfo:first\r\nErrMsg:call failed",
                                                        kLoopReportOfCallbackFailure}));
}

// ------------------------------------------ calls after the loop has ended ---

// The raw hand-over of the worker thread carries the queue's own wake-up: a
// procedure stored through it would replace that wake-up, and every later
// Synchronize would block until destruction. Users of the call queue do not
// get it.
template <class T>
concept COffersRawHandOver = requires(T& AThread) {
  AThread.ExeProcInThread(TProcRef([] {}));
};

TEST(BriskThreadRawHandOver, IsNotOfferedByTheCallQueue) {
  EXPECT_TRUE(COffersRawHandOver<TSimpleThread>) << "the check itself does not see the member";
  EXPECT_FALSE(COffersRawHandOver<TBriskThread>)
      << "a user of TBriskThread can replace the queue's stored procedure";
}

// DroppedBeforeTheLoop: a thread terminated before it started drops its
// pending calls on the worker without ever running its loop.
enum class TLateSource { DroppedClosure, DroppedBeforeTheLoop, AfterLoop };
enum class TLateCall { Synchronize, Queue, Invoke, SynchronizeFor };

struct TLateCase {
  const char* Name;
  TLateSource Source;
  TLateCall Call;
};

// What a hand-over made on the call-queue thread after its loop came to.
struct TLateOutcome {
  std::atomic<bool> Tried{false};
  std::atomic<bool> CallRan{false};
  std::atomic<bool> RaisedThreadEnded{false};
};

void HandOverLate(TBriskThread& AThread, TLateCall ACall, TLateOutcome& AOutcome) {
  AOutcome.Tried.store(true);
  try {
    auto call = [&AOutcome] { AOutcome.CallRan.store(true); };
    switch (ACall) {
      case TLateCall::Synchronize:
        AThread.Synchronize(call, "late");
        break;
      case TLateCall::Queue:
        AThread.Queue(call, "late");
        break;
      case TLateCall::Invoke:
        AThread.Invoke(call, "late");
        break;
      case TLateCall::SynchronizeFor:
        static_cast<void>(AThread.SynchronizeFor(call, test::kPatience, "late"));
        break;
    }
  } catch (const EThreadEnded&) {
    AOutcome.RaisedThreadEnded.store(true);
  }
}

// Hands a call over from its own AfterLoop, when given an outcome to fill.
class TLateCallerThread : public TBriskThread {
 public:
  TLateCallerThread(TLateCall ACall, TLateOutcome* AOutcome)
      : TBriskThread(false), FCall(ACall), FOutcome(AOutcome) {}

 protected:
  void AfterLoop() override {
    if (FOutcome != nullptr) HandOverLate(*this, FCall, *FOutcome);
  }

 private:
  const TLateCall FCall;
  TLateOutcome* const FOutcome;
};

class BriskThreadLateHandOver : public ::testing::TestWithParam<TLateCase> {};

// User code that runs on the worker after the loop (AfterLoop, or the
// destructor of a pending closure dropped at destruction) hands a call to the
// same thread: the call must not run, in place or otherwise, and the caller
// learns it through EThreadEnded.
TEST_P(BriskThreadLateHandOver, RunsNothingAndRaisesThreadEnded) {
  const TLateCase& param = GetParam();
  TLateOutcome outcome;
  auto thread = TThread::CreateSuspended<TLateCallerThread>(
      param.Call, param.Source == TLateSource::AfterLoop ? &outcome : nullptr);
  TBriskThread* raw = thread.get();  // the owning pointer is cleared while it is destroyed
  struct TCallsBackWhenReleased {
    TBriskThread* Thread;
    TLateCall Call;
    TLateOutcome* Outcome;
    ~TCallsBackWhenReleased() { HandOverLate(*Thread, Call, *Outcome); }
  };
  if (param.Source == TLateSource::DroppedBeforeTheLoop) {
    std::shared_ptr<TCallsBackWhenReleased> holder(
        new TCallsBackWhenReleased{raw, param.Call, &outcome});
    thread->Queue([holder = std::move(holder)] {}, "dropped");
    thread->Terminate();
    thread->Start();
  } else if (param.Source == TLateSource::DroppedClosure) {
    thread->Start();
    TGate holding;
    thread->Queue([&holding, raw] {
      holding.Open();
      ASSERT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
    });
    ASSERT_TRUE(holding.Wait());
    // Built in place: a moved-from temporary would call back on its own.
    std::shared_ptr<TCallsBackWhenReleased> holder(
        new TCallsBackWhenReleased{raw, param.Call, &outcome});
    thread->Queue([holder = std::move(holder)] {}, "dropped");
  } else {
    thread->Start();
    thread->Synchronize([] {});  // the loop is running
  }
  thread.reset();
  EXPECT_TRUE(outcome.Tried.load());
  EXPECT_FALSE(outcome.CallRan.load()) << "a call ran after the loop had ended";
  EXPECT_TRUE(outcome.RaisedThreadEnded.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BriskThreadLateHandOver,
    ::testing::Values(
        TLateCase{"SynchronizeFromADroppedClosure", TLateSource::DroppedClosure,
                  TLateCall::Synchronize},
        TLateCase{"QueueFromADroppedClosure", TLateSource::DroppedClosure, TLateCall::Queue},
        TLateCase{"SynchronizeFromAfterLoop", TLateSource::AfterLoop, TLateCall::Synchronize},
        TLateCase{"QueueFromAfterLoop", TLateSource::AfterLoop, TLateCall::Queue},
        TLateCase{"InvokeFromADroppedClosure", TLateSource::DroppedClosure, TLateCall::Invoke},
        TLateCase{"InvokeFromAfterLoop", TLateSource::AfterLoop, TLateCall::Invoke},
        TLateCase{"SynchronizeForFromADroppedClosure", TLateSource::DroppedClosure,
                  TLateCall::SynchronizeFor},
        TLateCase{"SynchronizeForFromAfterLoop", TLateSource::AfterLoop, TLateCall::SynchronizeFor},
        TLateCase{"SynchronizeFromAClosureDroppedBeforeTheLoop", TLateSource::DroppedBeforeTheLoop,
                  TLateCall::Synchronize},
        TLateCase{"QueueFromAClosureDroppedBeforeTheLoop", TLateSource::DroppedBeforeTheLoop,
                  TLateCall::Queue},
        TLateCase{"InvokeFromAClosureDroppedBeforeTheLoop", TLateSource::DroppedBeforeTheLoop,
                  TLateCall::Invoke},
        TLateCase{"SynchronizeForFromAClosureDroppedBeforeTheLoop",
                  TLateSource::DroppedBeforeTheLoop, TLateCall::SynchronizeFor}),
    [](const ::testing::TestParamInfo<TLateCase>& AInfo) { return AInfo.param.Name; });

// The record list alone: a record still held when the list goes releases its
// caller (sets the event, which the caller still owns) and its closure.
TEST(BriskThreadRecordList, ReleasesHeldRecordsWithoutRunningThem) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  detail::TCallWait signal;  // the caller's: the list must set it and leave it alone
  {
    TSyncRecList list;
    list.Add(list.NewRecord(TSyncRec{CountedCall(live, runs), nullptr, TDebugText("queued")}));
    list.Add(list.NewRecord(TSyncRec{CountedCall(live, runs), &signal, TDebugText("sync")}));
    EXPECT_TRUE(list[0]->Queued());
    EXPECT_FALSE(list[1]->Queued());
    EXPECT_EQ(live.Alive(), 2);
    EXPECT_EQ(signal.WaitFor(0), TWaitResult::wrTimeout);
  }
  EXPECT_EQ(signal.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(live.Alive(), 0);
}

}  // namespace
}  // namespace brisk
