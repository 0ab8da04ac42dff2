// Waiting for a call-queue thread without a deadlock, and what the caller
// gets back: the main thread serving hand-overs while it waits, Invoke's
// result and failures, and SynchronizeFor's limit.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::TGate;
using test::THeldWorker;
using test::TLiveCounter;
using test::TProbedThread;
using test::TWatchdog;

TThreadPtr<TBriskThread> NewBriskThread() { return TThread::Create<TBriskThread>(false); }

// Ends the loop of the thread that runs it: anything but a std::exception
// escaping a call ends the thread.
struct TLoopEnder {};

// ------------------------------------------- the main thread serves ---

// How the main thread waits for a call-queue thread.
enum class TMainWait { Synchronize, Invoke, SynchronizeFor };

std::string MainWaitName(const ::testing::TestParamInfo<TMainWait>& AInfo) {
  switch (AInfo.param) {
    case TMainWait::Synchronize:
      return "Synchronize";
    case TMainWait::Invoke:
      return "Invoke";
    case TMainWait::SynchronizeFor:
      return "SynchronizeFor";
  }
  return "?";
}

// Hands ACall to AThread the way the case says and waits for it.
void WaitFrom(TMainWait AHow, TBriskThread& AThread, std::function<void()> ACall) {
  switch (AHow) {
    case TMainWait::Synchronize:
      AThread.Synchronize(std::move(ACall));
      return;
    case TMainWait::Invoke:
      EXPECT_EQ(AThread.Invoke([&ACall] {
        ACall();
        return 7;
      }),
                7);
      return;
    case TMainWait::SynchronizeFor:
      EXPECT_TRUE(AThread.SynchronizeFor(std::move(ACall), test::kPatience));
      return;
  }
}

class MainThreadWaiting : public ::testing::TestWithParam<TMainWait> {
 protected:
  void SetUp() override { ASSERT_TRUE(TThread::IsMainThread()) << "gtest runs tests on main"; }
  void TearDown() override { TThread::SetWakeMainThread(nullptr); }
};

// The main thread waits for a call that waits for the main thread.
TEST_P(MainThreadWaiting, RunsAHandOverMadeByTheCallItWaitsFor) {
  const TWatchdog watchdog("a main thread waiting for a call that waits for it");
  auto calls = NewBriskThread();
  bool ranOnMain = false;
  bool callFinished = false;
  WaitFrom(GetParam(), *calls, [&] {
    TThread::Synchronize([&] { ranOnMain = TThread::IsMainThread(); });
    callFinished = true;
  });
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(callFinished);
}

// The other order: the hand-over to the main thread is already pending when
// the main thread begins to wait for a call queued behind the one that made it.
TEST_P(MainThreadWaiting, RunsAHandOverPendingBeforeItBeganToWait) {
  const TWatchdog watchdog("a main thread waiting behind a pending hand-over to it");
  TGate handedOver;
  TThread::SetWakeMainThread([&handedOver] { handedOver.Open(); });
  auto calls = NewBriskThread();
  std::vector<std::string> order;  // each entry made after the one before it, by happens-before
  calls->Queue([&] { TThread::Synchronize([&] { order.push_back("hand-over to main"); }); });
  ASSERT_TRUE(handedOver.Wait());
  WaitFrom(GetParam(), *calls, [&] { order.push_back("call waited for"); });
  EXPECT_EQ(order, (std::vector<std::string>{"hand-over to main", "call waited for"}));
}

// Hand-overs to the main thread keep their order while it serves them in a
// wait; a queued one that fails does not end the wait but is raised after it.
TEST_P(MainThreadWaiting, RunsHandOversInOrderAndRaisesAQueuedFailureAfterTheWait) {
  const TWatchdog watchdog("a main thread serving queued hand-overs");
  auto calls = NewBriskThread();
  std::vector<std::string> order;  // each entry made after the one before it, by happens-before
  bool callFinished = false;
  try {
    WaitFrom(GetParam(), *calls, [&] {
      TThread::Queue([&] { order.push_back("queued 1"); });
      TThread::Queue([] { throw std::runtime_error("queued 2 failed"); });
      TThread::Queue([&] { order.push_back("queued 3"); });
      TThread::Synchronize([&] { order.push_back("synchronized"); });
      callFinished = true;
    });
    ADD_FAILURE() << "the queued failure was not raised";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "queued 2 failed");
  }
  EXPECT_TRUE(callFinished) << "the wait ended before the call had finished";
  EXPECT_EQ(order, (std::vector<std::string>{"queued 1", "queued 3", "synchronized"}));
}

INSTANTIATE_TEST_SUITE_P(Waits, MainThreadWaiting,
                         ::testing::Values(TMainWait::Synchronize, TMainWait::Invoke,
                                           TMainWait::SynchronizeFor),
                         MainWaitName);

// A hand-over q1 that waits lets later hand-overs run inside its wait, like a
// nested event loop; the failure of a queued q2 that runs so belongs to
// neither q1's wait nor q1's caller: it leaves the CheckSynchronize that ran
// q1, once q1 has returned, as it would have had q2 run after q1.
enum class TOuterHandOver { Queued, Synchronized };

class MainThreadNestedServing : public ::testing::TestWithParam<TOuterHandOver> {
 protected:
  void SetUp() override { ASSERT_TRUE(TThread::IsMainThread()) << "gtest runs tests on main"; }
};

TEST_P(MainThreadNestedServing, ANestedHandOversFailureLeavesAfterTheOuterOne) {
  const TWatchdog watchdog("a hand-over that waits while another fails");
  auto calls = NewBriskThread();
  std::vector<std::string> order;  // main thread only
  std::string q1Caught;
  const auto q1 = [&] {
    order.push_back("q1-begin");
    try {
      calls->Synchronize([&order] {
        TThread::Queue([&order] {
          order.push_back("q2");
          throw std::runtime_error("q2 failed");
        });
        // Runs only after q2: the main thread serves q2 inside q1's wait.
        TThread::Synchronize([] {});
      });
    } catch (const std::exception& E) {
      q1Caught = E.what();
    }
    order.push_back("q1-end");
  };
  std::string raised;
  if (GetParam() == TOuterHandOver::Queued) {
    TThread::Queue(q1);
    try {
      TThread::CheckSynchronize();
    } catch (const std::runtime_error& E) {
      raised = E.what();
    }
  } else {
    TSuperEvent callerDone;
    std::string callerCaught;
    std::thread caller([&] {
      try {
        TThread::Synchronize(q1);
      } catch (const std::exception& E) {
        callerCaught = E.what();
      }
      callerDone.SetEvent();
      TThread::NotifyMainThreadWaiter();
    });
    try {
      TThread::WaitServingMainThread(callerDone);
    } catch (const std::runtime_error& E) {
      raised = E.what();
    }
    caller.join();
    EXPECT_EQ(callerCaught, "") << "q2's failure reached q1's caller";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"q1-begin", "q2", "q1-end"}));
  EXPECT_EQ(q1Caught, "") << "q2's failure came out of q1's own wait";
  EXPECT_EQ(raised, "q2 failed");
}

INSTANTIATE_TEST_SUITE_P(Outer, MainThreadNestedServing,
                         ::testing::Values(TOuterHandOver::Queued, TOuterHandOver::Synchronized),
                         [](const ::testing::TestParamInfo<TOuterHandOver>& AInfo) {
                           return AInfo.param == TOuterHandOver::Queued ? "Queued" : "Synchronized";
                         });

// ------------------------------------------------------------- Invoke ---

TEST(BriskThreadInvoke, GivesBackWhatTheCallReturnsOfEveryKind) {
  auto calls = NewBriskThread();
  std::vector<int> ledger{1, 2, 3};
  EXPECT_EQ(calls->Invoke([&] { return ledger.size(); }), 3u);

  auto owned = calls->Invoke([] { return std::make_unique<std::string>("moved out"); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, "moved out");

  int& second = calls->Invoke([&ledger]() -> int& { return ledger[1]; });
  EXPECT_EQ(&second, &ledger[1]);

  // A result that points into the function itself (a reference, a pointer, a
  // view) points into the caller's object, not into a copy that went with
  // the call and whose storage the next call reuses.
  struct TOwnValue {
    int Value;
    const int& operator()() const { return Value; }
  };
  struct TOwnAddress {
    int Value;
    const int* operator()() const { return &Value; }
  };
  struct TOwnText {
    char Text[8];
    std::string_view operator()() const { return {Text, sizeof Text}; }
  };
  const TOwnValue value{42};
  EXPECT_EQ(&calls->Invoke(value), &value.Value);
  const TOwnAddress address{42};
  EXPECT_EQ(calls->Invoke(address), &address.Value);
  const TOwnText text{"abcdefg"};
  EXPECT_EQ(calls->Invoke(text).data(), text.Text);

  // Aligned beyond a cache line, more than the caller's wait is by itself.
  struct alignas(128) TWide {
    int Value;
  };
  EXPECT_EQ(calls->Invoke([] { return TWide{9}; }).Value, 9);

  std::thread::id ranOn;
  calls->Invoke([&ranOn] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, calls->ThreadID());
}

int ReturnsSeven() { return 7; }

// Whatever form the function takes, Invoke calls it once and gives back its
// result; one that the call changes is the caller's own object, so the caller
// sees the change.
TEST(BriskThreadInvoke, CallsTheFunctionInEveryFormAndTheCallersOwnObjectWhenItChanges) {
  struct TCounter {
    int Calls = 0;
    int operator()() { return ++Calls; }
  };
  auto calls = NewBriskThread();
  TCounter counter;
  EXPECT_EQ(calls->Invoke(counter), 1);
  EXPECT_EQ(calls->Invoke(counter), 2);
  EXPECT_EQ(counter.Calls, 2) << "the call ran on a copy of the caller's object";
  auto mutableCounter = [n = 0]() mutable { return ++n; };
  EXPECT_EQ(calls->Invoke(mutableCounter), 1);
  EXPECT_EQ(calls->Invoke(mutableCounter), 2) << "the call ran on a copy of the caller's lambda";

  EXPECT_EQ(calls->Invoke(&ReturnsSeven), 7);
  int a = 1;
  int b = 2;
  int c = 3;
  EXPECT_EQ(calls->Invoke([&a] { return a * 10; }), 10);
  EXPECT_EQ(calls->Invoke([&a, &b, &c] { return a + b + c; }), 6);
  const auto byValue = [a, b, c] { return a * b * c; };
  EXPECT_EQ(calls->Invoke(byValue), 6);
}

// --------------------------------------- whose function Invoke calls ---

// Where Invoke is called: from another thread, or on the worker itself,
// where it runs the function in place.
enum class TInvokeFrom { AnotherThread, TheWorker };

template <class F>
int InvokeFrom(TBriskThread& AThread, TInvokeFrom AFrom, F&& AFunction) {
  if (AFrom == TInvokeFrom::AnotherThread) return AThread.Invoke(std::forward<F>(AFunction));
  int result = 0;
  bool inPlace = false;
  AThread.Synchronize([&] {
    inPlace = AThread.RunsCallsInPlace();
    result = AThread.Invoke(std::forward<F>(AFunction));
  });
  EXPECT_TRUE(inPlace);
  return result;
}

int gPlainCalls = 0;
int CountPlainCall() { return ++gPlainCalls; }

// A const call that changes the object: through a mutable member.
struct TMutableMemberCounter {
  mutable int Calls = 0;
  int operator()() const { return ++Calls; }
};
// Counts only when called as non-const; called as const it gives -1.
struct TOverloadedCounter {
  int Calls = 0;
  int operator()() { return ++Calls; }
  int operator()() const { return -1; }
};

// One way to hand Invoke a function: `Observe` makes the function, invokes it
// twice from where it is told and gives back what the caller sees (the two
// results, then what the function holds afterwards, when it is still there).
struct TInvokedFunction {
  const char* Name;
  std::vector<int> (*Observe)(TBriskThread& AThread, TInvokeFrom AFrom);
  // What the caller must see, from either place. A function object the
  // caller names is called itself, so it holds what the calls changed; a
  // small temporary is called as what it is (its own operator(), the
  // non-const one here), and a small object handed over with std::move
  // keeps its state.
  std::vector<int> Expected;
};

void PrintTo(const TInvokedFunction& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const TInvokedFunction kInvokedFunctions[] = {
    {"ConstCallOnAMutableMember",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       TMutableMemberCounter counter;
       const int first = InvokeFrom(AThread, AFrom, counter);
       const int second = InvokeFrom(AThread, AFrom, counter);
       return std::vector{first, second, counter.Calls};
     },
     {1, 2, 2}},
    {"ConstObjectWithAMutableMember",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       const TMutableMemberCounter counter;
       const int first = InvokeFrom(AThread, AFrom, counter);
       const int second = InvokeFrom(AThread, AFrom, counter);
       return std::vector{first, second, counter.Calls};
     },
     {1, 2, 2}},
    {"NonConstBesideAConstOperator",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       TOverloadedCounter counter;
       const int first = InvokeFrom(AThread, AFrom, counter);
       const int second = InvokeFrom(AThread, AFrom, counter);
       return std::vector{first, second, counter.Calls};
     },
     {1, 2, 2}},
    {"LambdaHoldingAMutableMember",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       const auto holder = [inner = TMutableMemberCounter{}] { return inner(); };
       const int first = InvokeFrom(AThread, AFrom, holder);
       const int second = InvokeFrom(AThread, AFrom, holder);
       return std::vector{first, second, holder()};
     },
     {1, 2, 3}},
    {"MutableLambda",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       auto counter = [n = 0]() mutable { return ++n; };
       const int first = InvokeFrom(AThread, AFrom, counter);
       const int second = InvokeFrom(AThread, AFrom, counter);
       return std::vector{first, second, counter()};
     },
     {1, 2, 3}},
    {"LambdaCapturingAReference",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       int n = 0;
       const auto counter = [&n] { return ++n; };
       const int first = InvokeFrom(AThread, AFrom, counter);
       const int second = InvokeFrom(AThread, AFrom, counter);
       return std::vector{first, second, n};
     },
     {1, 2, 2}},
    {"TemporaryWithANonConstOperator",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       const int first = InvokeFrom(AThread, AFrom, TOverloadedCounter{});
       const int second = InvokeFrom(AThread, AFrom, TOverloadedCounter{});
       return std::vector{first, second};
     },
     {1, 1}},
    {"ConstTemporary",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       using TConst = const TOverloadedCounter;
       const int first = InvokeFrom(AThread, AFrom, TConst{});
       const int second = InvokeFrom(AThread, AFrom, TConst{});
       return std::vector{first, second};
     },
     {-1, -1}},
    {"MovedFromObject",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       TOverloadedCounter counter;
       const int first = InvokeFrom(AThread, AFrom, std::move(counter));
       const int second =
           InvokeFrom(AThread, AFrom, std::move(counter));  // NOLINT(bugprone-use-after-move)
       return std::vector{first, second, counter.Calls};    // NOLINT(bugprone-use-after-move)
     },
     {1, 1, 0}},
    {"FunctionByName",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       gPlainCalls = 0;
       const int first = InvokeFrom(AThread, AFrom, CountPlainCall);
       const int second = InvokeFrom(AThread, AFrom, CountPlainCall);
       return std::vector{first, second, gPlainCalls};
     },
     {1, 2, 2}},
    {"FunctionPointer",
     [](TBriskThread& AThread, TInvokeFrom AFrom) {
       gPlainCalls = 0;
       const int first = InvokeFrom(AThread, AFrom, &CountPlainCall);
       int (*const pointer)() = &CountPlainCall;
       const int second = InvokeFrom(AThread, AFrom, pointer);
       return std::vector{first, second, gPlainCalls};
     },
     {1, 2, 2}},
};

class BriskThreadInvokeCalls : public ::testing::TestWithParam<TInvokedFunction> {};

TEST_P(BriskThreadInvokeCalls, TheSameFunctionFromAnotherThreadAsOnTheWorker) {
  auto calls = NewBriskThread();
  const std::vector<int> fromAnotherThread = GetParam().Observe(*calls, TInvokeFrom::AnotherThread);
  const std::vector<int> onTheWorker = GetParam().Observe(*calls, TInvokeFrom::TheWorker);
  EXPECT_EQ(fromAnotherThread, GetParam().Expected) << "from another thread";
  EXPECT_EQ(onTheWorker, GetParam().Expected) << "on the worker";
}

INSTANTIATE_TEST_SUITE_P(Forms, BriskThreadInvokeCalls, ::testing::ValuesIn(kInvokedFunctions),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// What a call raises, whatever its type, comes back to the caller instead of
// going to the debug callback, and the thread goes on.
TEST(BriskThreadInvoke, RaisesTheCallsFailureInTheCallerAndTheThreadGoesOn) {
  auto calls = NewBriskThread();
  std::atomic<int> reports{0};
  calls->SetOnDebugMsg([&reports](const std::string&) { ++reports; });

  EXPECT_THROW(calls->Invoke([]() -> int { throw std::runtime_error("std failure"); }),
               std::runtime_error);
  EXPECT_THROW(calls->Invoke([] { throw Exception("framework failure"); }), Exception);
  EXPECT_THROW(calls->Invoke([] { throw TLoopEnder{}; }), TLoopEnder);
  EXPECT_THROW(calls->Invoke([] { throw 42; }), int);
  try {
    calls->Invoke([] { throw std::invalid_argument("exact text"); });
    ADD_FAILURE() << "nothing was raised";
  } catch (const std::invalid_argument& E) {
    EXPECT_STREQ(E.what(), "exact text");
  }

  EXPECT_EQ(reports.load(), 0);
  EXPECT_EQ(calls->Invoke([] { return 5; }), 5) << "the thread did not go on";
  EXPECT_FALSE(calls->Finished());
}

TEST(BriskThreadInvoke, RunsInPlaceOnItsOwnThread) {
  auto calls = NewBriskThread();
  const int inner = calls->Invoke([&calls] {
    const int value = calls->Invoke([] { return 11; });
    try {
      calls->Invoke([] { throw 3; });
    } catch (int raised) {
      return value + raised;
    }
    return -1;
  });
  EXPECT_EQ(inner, 14);
}

TEST(BriskThreadInvoke, RaisesThreadEndedOnAnEndedThread) {
  auto calls = NewBriskThread();
  EXPECT_THROW(calls->Invoke([] { throw TLoopEnder{}; }), TLoopEnder);
  // The failure above ended nothing: Invoke took it. Now end the loop.
  calls->Queue([] { throw TLoopEnder{}; });
  ASSERT_TRUE(test::EventuallyTrue([&calls] { return calls->Finished(); }));
  TLiveCounter live;
  bool ran = false;
  EXPECT_THROW(calls->Invoke([&ran, token = live.Token()] {
    ran = true;
    return 1;
  }),
               EThreadEnded);
  EXPECT_FALSE(ran);
  EXPECT_EQ(live.Alive(), 0);
}

// Holds the worker in a call that ends its loop once released, and runs
// `ACall` on a thread of its own until that thread is blocked behind the held
// call; then releases the worker, whose loop ends before the call can run,
// and joins the thread, whatever the waits found.
template <class F>
void CallWhileTheLoopEnds(TBriskThread& ACalls, F ACall) {
  TGate holding;
  TGate release;
  ACalls.Queue([&holding, &release] {
    holding.Open();
    release.Wait();
    throw TLoopEnder{};
  });
  ASSERT_TRUE(holding.Wait());
  TGate probeReady;
  TProbedThread probe;
  std::thread caller([&] {
    probe = TProbedThread::Current();
    probeReady.Open();
    ACall();
  });
  const bool blocked =
      probeReady.Wait() && test::EventuallyTrue([&probe] { return probe.BlockedOnOwnStack(); });
  release.Open();
  caller.join();
  ASSERT_TRUE(blocked) << "the caller did not block behind the held call";
}

// The thread ends while the caller waits behind the running call.
TEST(BriskThreadInvoke, RaisesThreadEndedWhenTheThreadEndsBeforeTheCallRan) {
  auto calls = NewBriskThread();
  std::atomic<bool> ran{false};
  std::atomic<bool> raisedEnded{false};
  ASSERT_NO_FATAL_FAILURE(CallWhileTheLoopEnds(*calls, [&] {
    try {
      calls->Invoke([&ran] { ran = true; });
    } catch (const EThreadEnded&) {
      raisedEnded = true;
    }
  }));
  EXPECT_TRUE(raisedEnded.load());
  EXPECT_FALSE(ran.load());
}

// ------------------------------------------------------------- cycles ---

// Call-queue threads tagged 1..N, so that a message can be checked.
std::vector<TThreadPtr<TBriskThread>> NewTaggedThreads(int ACount) {
  std::vector<TThreadPtr<TBriskThread>> threads;
  for (int i = 0; i < ACount; ++i) {
    threads.push_back(NewBriskThread());
    threads.back()->SetTagID(i + 1);
  }
  return threads;
}

// One waits first and is blocked; the thread that closes the cycle is
// refused, its call not appended, and the first goes on once the refused
// call returns.
TEST(BriskThreadCycles, TheWaitThatClosesATwoThreadCycleIsRefusedWithItsCycleNamed) {
  const TWatchdog watchdog("a two-thread cycle");
  auto threads = NewTaggedThreads(2);
  TBriskThread& a = *threads[0];
  TBriskThread& b = *threads[1];
  TGate bHolding;
  TGate aProbeReady;
  TProbedThread aWorker;
  std::atomic<bool> bCallRan{false};
  std::string refusal;
  b.Queue([&] {
    bHolding.Open();
    // Closes the cycle only once A's worker is blocked in its wait for us.
    ASSERT_TRUE(aProbeReady.Wait());
    ASSERT_TRUE(test::EventuallyTrue([&aWorker] { return aWorker.BlockedOnOwnStack(); }));
    try {
      a.Synchronize([&] { bCallRan = true; }, "b asks a");
    } catch (const EDeadlock& E) {
      refusal = E.what();
    }
  });
  ASSERT_TRUE(bHolding.Wait());
  std::atomic<bool> aWaited{false};
  a.Queue([&] {
    aWorker = TProbedThread::Current();
    aProbeReady.Open();
    b.Synchronize([] {}, "a asks b");
    aWaited = true;
  });
  a.Synchronize([] {});
  b.Synchronize([] {});
  EXPECT_TRUE(aWaited.load());
  EXPECT_FALSE(bCallRan.load()) << "the refused call was appended and ran";
  EXPECT_EQ(refusal, "a wait that would close a cycle was refused: " + b.Name() +
                         " waits in \"b asks a\" for " + a.Name() + " waits in \"a asks b\" for " +
                         b.Name());
  EXPECT_NE(refusal.find("TBriskThread#1"), std::string::npos) << refusal;
}

// Threads with neither a name nor a tag, waits with no debug text: the
// message still tells the threads apart (class name and number) and says
// where each wait was made.
TEST(BriskThreadCycles, ARefusalNamesUnnamedThreadsAndWaitsWithoutTextByTheirLine) {
  const TWatchdog watchdog("a cycle of unnamed threads");
  auto a = NewBriskThread();
  auto b = NewBriskThread();
  TGate aWaiting;
  TProbedThread aWorker;
  std::string refusal;
  int aLine = 0;
  int bLine = 0;
  b->Queue([&] {
    ASSERT_TRUE(aWaiting.Wait());
    ASSERT_TRUE(test::EventuallyTrue([&aWorker] { return aWorker.BlockedOnOwnStack(); }));
    try {
      bLine = __LINE__ + 1;
      a->Synchronize([] {});
    } catch (const EDeadlock& E) {
      refusal = E.what();
    }
  });
  a->Queue([&] {
    aWorker = TProbedThread::Current();
    aWaiting.Open();
    aLine = __LINE__ + 1;
    b->Synchronize([] {});
  });
  a->Synchronize([] {});
  b->Synchronize([] {});
  const std::string file = "brisk_thread_wait_test.cpp:";
  EXPECT_NE(a->Name(), b->Name());
  EXPECT_EQ(refusal, "a wait that would close a cycle was refused: " + b->Name() + " waits at " +
                         file + std::to_string(bLine) + " for " + a->Name() + " waits at " + file +
                         std::to_string(aLine) + " for " + b->Name());
  EXPECT_NE(a->Name().find("TBriskThread#"), std::string::npos) << a->Name();
}

// Every thread of the cycle starts its wait at the same moment; in each round
// exactly one is refused and every call completes. ACount threads: thread i's
// call waits on thread i+1, the last on the first.
class BriskThreadCycleRace : public ::testing::TestWithParam<int> {};

TEST_P(BriskThreadCycleRace, ExactlyOneWaitIsRefusedEachRound) {
  const TWatchdog watchdog("threads closing one cycle together");
  const int count = GetParam();
  auto threads = NewTaggedThreads(count);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    test::TLatch start(count);
    std::atomic<int> refused{0};
    std::atomic<int> waitsDone{0};
    for (int i = 0; i < count; ++i) {
      TBriskThread& next = *threads[(i + 1) % count];
      threads[i]->Queue([&start, &refused, &waitsDone, &next] {
        start.arrive_and_wait();
        try {
          next.Synchronize([] {}, "cycle");
          ++waitsDone;
        } catch (const EDeadlock&) {
          ++refused;
        }
      });
    }
    for (auto& thread : threads) thread->Synchronize([] {});
    ASSERT_EQ(refused.load(), 1) << "round " << round;
    ASSERT_EQ(waitsDone.load(), count - 1) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BriskThreadCycleRace, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& AInfo) {
                           return std::to_string(AInfo.param) + "Threads";
                         });

// A chain that closes no cycle waits as usual, and Invoke and SynchronizeFor
// are refused like Synchronize.
TEST(BriskThreadCycles, AChainWithoutACycleWaitsAndEveryWaitKindIsRefused) {
  const TWatchdog watchdog("chains of waits");
  auto threads = NewTaggedThreads(3);
  TBriskThread& a = *threads[0];
  TBriskThread& b = *threads[1];
  TBriskThread& c = *threads[2];
  const int chain = a.Invoke([&] { return b.Invoke([&] { return c.Invoke([] { return 3; }); }); });
  EXPECT_EQ(chain, 3);

  std::vector<std::string> refusedKinds;
  a.Synchronize([&] {
    b.Synchronize([&] {
      try {
        a.Synchronize([] {});
      } catch (const EDeadlock&) {
        refusedKinds.push_back("Synchronize");
      }
      try {
        static_cast<void>(a.Invoke([] { return 1; }));
      } catch (const EDeadlock&) {
        refusedKinds.push_back("Invoke");
      }
      try {
        static_cast<void>(a.SynchronizeFor([] {}, test::kPatience));
      } catch (const EDeadlock&) {
        refusedKinds.push_back("SynchronizeFor");
      }
      // In place on its own thread is no cycle.
      b.Synchronize([] {});
    });
  });
  EXPECT_EQ(refusedKinds, (std::vector<std::string>{"Synchronize", "Invoke", "SynchronizeFor"}));
}

// A's call waits for x on B; x queues y on B, and y waits for A. When x ends,
// B releases A and starts y at once: A's wait must have ended by then, or y
// would find B -> A -> B and be refused though A is about to go on.
TEST(BriskThreadCycles, AWaitEndsAsItsCallCompletesSoTheNextCallIsNotRefused) {
  const TWatchdog watchdog("a call that waits back on its caller's thread");
  auto threads = NewTaggedThreads(2);
  TBriskThread& a = *threads[0];
  TBriskThread& b = *threads[1];
  constexpr int kRounds = 2000;
  int refused = 0;  // written by y on B
  int zRan = 0;     // written by z on A
  std::string firstRefusal;
  for (int round = 0; round < kRounds; ++round) {
    a.Synchronize([&] {
      b.Synchronize(
          [&] {
            b.Queue([&] {
              try {
                a.Synchronize([&] { ++zRan; }, "y waits for A");
              } catch (const EDeadlock& E) {
                if (refused++ == 0) firstRefusal = E.what();
              }
            });
          },
          "A waits for x on B");
    });
    b.Synchronize([] {});  // after y
  }
  EXPECT_EQ(refused, 0) << firstRefusal;
  EXPECT_EQ(zRan, kRounds);
}

// The main thread serves hand-overs while it waits, so a wait for the main
// thread blocks nobody by itself; a hand-over that the main thread is running
// does, and a wait made from inside it can close a cycle.
struct TMainCycleCase {
  const char* Name;
  // Runs on the main thread with threads A and B; gives the refusal's text,
  // or "" when nothing was refused.
  std::function<std::string(TBriskThread& A, TBriskThread& B)> Run;
  // What the refusal says; "" when nothing may be refused.
  std::function<std::string(TBriskThread& A, TBriskThread& B)> Expected;
};

class BriskThreadMainCycles : public ::testing::TestWithParam<TMainCycleCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(TThread::IsMainThread()) << "gtest runs tests on main"; }
};

TEST_P(BriskThreadMainCycles, IsRefusedOnlyWhenTheMainThreadsHandOverIsPartOfIt) {
  const TWatchdog watchdog(GetParam().Name);
  auto threads = NewTaggedThreads(2);
  TBriskThread& a = *threads[0];
  TBriskThread& b = *threads[1];
  EXPECT_EQ(GetParam().Run(a, b), GetParam().Expected(a, b));
  // Both threads still serve.
  EXPECT_EQ(a.Invoke([] { return 1; }) + b.Invoke([] { return 2; }), 3);
}

// Runs AWait, catching EDeadlock into ARefusal.
void Refusable(std::string& ARefusal, const std::function<void()>& AWait) {
  try {
    AWait();
  } catch (const EDeadlock& E) {
    ARefusal = E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BriskThreadMainCycles,
    ::testing::Values(
        // main -> A; A's call waits for h on main; h waits for A.
        TMainCycleCase{
            "TheHandOverWaitsForTheThreadThatWaitsForIt",
            [](TBriskThread& A, TBriskThread&) {
              std::string refusal;
              bool gRan = false;
              A.Synchronize(
                  [&] {
                    TThread::Invoke([&] {
                      Refusable(refusal, [&] {
                        static_cast<void>(A.Invoke(
                            [&] {
                              gRan = true;
                              return 1;
                            },
                            "h asks a"));
                      });
                    });
                  },
                  "main asks a");
              EXPECT_FALSE(gRan) << "the refused call ran";
              return refusal;
            },
            [](TBriskThread& A, TBriskThread&) {
              return "a wait that would close a cycle was refused: the main thread waits in "
                     "\"h asks a\" for " +
                     A.Name() + " waits for its hand-over to the main thread";
            }},
        // main -> A; A's call waits for h on main; h waits for B; B's call
        // waits for A: B closes the cycle.
        TMainCycleCase{"ACycleOfThreeThroughTheMainThread",
                       [](TBriskThread& A, TBriskThread& B) {
                         std::string refusal;
                         A.Synchronize([&] {
                           TThread::Synchronize([&] {
                             B.Synchronize(
                                 [&] {
                                   Refusable(refusal, [&] { A.Synchronize([] {}, "b asks a"); });
                                 },
                                 "h asks b");
                           });
                         });
                         return refusal;
                       },
                       [](TBriskThread& A, TBriskThread& B) {
                         return "a wait that would close a cycle was refused: " + B.Name() +
                                " waits in \"b asks a\" for " + A.Name() +
                                " waits for its hand-over to the main thread waits in \"h asks "
                                "b\" for " +
                                B.Name();
                       }},
        // main -> A; A's call waits for h on main; h waits for B, which
        // waits for nobody: no cycle.
        TMainCycleCase{"TheHandOverWaitsForAnotherThread",
                       [](TBriskThread& A, TBriskThread& B) {
                         std::string refusal;
                         int got = 0;
                         A.Synchronize([&] {
                           got = TThread::Invoke([&] {
                             int inner = 0;
                             Refusable(refusal, [&] { inner = B.Invoke([] { return 5; }); });
                             return inner;
                           });
                         });
                         EXPECT_EQ(got, 5);
                         return refusal;
                       },
                       [](TBriskThread&, TBriskThread&) { return std::string(); }},
        // A hands h to the main thread and waits; the main thread, busy
        // elsewhere, only then waits for A, and serves h meanwhile: no cycle.
        TMainCycleCase{"AHandOverPendingBeforeTheMainThreadWaits",
                       [](TBriskThread& A, TBriskThread&) {
                         std::string refusal;
                         TGate handedOver;
                         bool hRan = false;
                         A.Queue([&] {
                           // The main thread is not waiting yet: it serves h
                           // once it waits for A below.
                           handedOver.Open();
                           TThread::Synchronize([&] { hRan = true; });
                         });
                         EXPECT_TRUE(handedOver.Wait());
                         Refusable(refusal, [&] { A.Synchronize([] {}, "main asks a"); });
                         EXPECT_TRUE(hRan);
                         return refusal;
                       },
                       [](TBriskThread&, TBriskThread&) { return std::string(); }},
        // The main thread's wait inside h at depth 1 ends; its outer wait for
        // A is no part of what h's caller waits for, so B's wait for A, made
        // while h runs, closes nothing.
        TMainCycleCase{"TheMainThreadsOuterWaitIsNoPartOfTheHandOver",
                       [](TBriskThread& A, TBriskThread& B) {
                         std::string refusal;
                         A.Synchronize([&] {
                           TThread::Synchronize([&] {
                             // B waits for A, which waits for h: no cycle,
                             // B is released once h and A's call are done.
                             B.Queue([&] {
                               Refusable(refusal, [&] { A.Synchronize([] {}, "b asks a"); });
                             });
                           });
                         });
                         B.Synchronize([] {});
                         return refusal;
                       },
                       [](TBriskThread&, TBriskThread&) { return std::string(); }}),
    [](const ::testing::TestParamInfo<TMainCycleCase>& AInfo) { return AInfo.param.Name; });

// ----------------------------------------------------- SynchronizeFor ---

TEST(BriskThreadSynchronizeFor, RunsACallThatStartsInTimeAndSaysSo) {
  auto calls = NewBriskThread();
  TLiveCounter live;
  std::thread::id ranOn;
  EXPECT_TRUE(calls->SynchronizeFor(
      [&ranOn, token = live.Token()] { ranOn = std::this_thread::get_id(); }, test::kPatience));
  EXPECT_EQ(ranOn, calls->ThreadID());
  EXPECT_EQ(live.Alive(), 0) << "the closure outlived SynchronizeFor";
  // A failure goes to the debug callback, as for Synchronize: the call ran.
  std::string report;
  calls->SetOnDebugMsg([&report](const std::string& AMsg) { report = AMsg; });
  EXPECT_TRUE(
      calls->SynchronizeFor([] { throw std::runtime_error("late"); }, test::kPatience, "bounded"));
  EXPECT_EQ(report, "DebugInfo:bounded\r\nErrMsg:late");
}

// The call that has not started when the limit passes never runs, and its
// closure is gone when SynchronizeFor returns false. Two places where it can
// wait: in the queue behind a running call, or already taken by the worker
// into its batch behind that call.
TEST(BriskThreadSynchronizeFor, WithdrawsACallStillInTheQueue) {
  auto calls = NewBriskThread();
  THeldWorker held(*calls);
  ASSERT_TRUE(held.Running());
  TLiveCounter live;
  std::atomic<int> runs{0};
  EXPECT_FALSE(calls->SynchronizeFor([&runs, token = live.Token()] { ++runs; }, 20ms));
  EXPECT_EQ(live.Alive(), 0) << "the withdrawn closure outlived SynchronizeFor";
  held.Release();
  calls->Synchronize([] {});
  EXPECT_EQ(runs.load(), 0);
}

TEST(BriskThreadSynchronizeFor, WithdrawsACallAlreadyTakenIntoTheWorkersBatch) {
  // Appended before the thread starts, both calls go into the worker's first
  // batch; the first holds the worker until the second's caller has given up.
  auto calls = TThread::CreateSuspended<TBriskThread>(false);
  TGate holding;
  TGate callerGaveUp;
  std::atomic<bool> callerWaitingWhenTaken{false};
  std::atomic<bool> callerReturned{false};
  calls->Queue([&] {
    callerWaitingWhenTaken = !callerReturned.load();
    holding.Open();
    callerGaveUp.Wait();
  });
  TLiveCounter live;
  std::atomic<int> runs{0};
  std::atomic<bool> result{true};
  std::atomic<int> aliveOnReturn{-1};
  TGate probeReady;
  TProbedThread probe;
  std::thread caller([&] {
    probe = TProbedThread::Current();
    probeReady.Open();
    result = calls->SynchronizeFor([&runs, token = live.Token()] { ++runs; }, 2s);
    aliveOnReturn = live.Alive();
    callerReturned = true;
    callerGaveUp.Open();
  });
  ASSERT_TRUE(probeReady.Wait());
  ASSERT_TRUE(test::EventuallyTrue([&probe] { return probe.BlockedOnOwnStack(); }));
  calls->Start();
  ASSERT_TRUE(holding.Wait());
  caller.join();
  calls->Synchronize([] {});
  ASSERT_TRUE(callerWaitingWhenTaken.load()) << "the batch was taken after the limit: no case";
  EXPECT_FALSE(result.load());
  EXPECT_EQ(aliveOnReturn.load(), 0) << "the withdrawn closure outlived SynchronizeFor";
  EXPECT_EQ(runs.load(), 0);
}

// A call whose limit passes while it runs is waited for to its end: the call
// outlasts the caller's limit on purpose.
TEST(BriskThreadSynchronizeFor, WaitsForACallThatStartedToFinish) {
  auto calls = NewBriskThread();
  constexpr auto kLimit = 200ms;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  const auto limitPassed = std::chrono::steady_clock::now() + kLimit;
  const bool ran = calls->SynchronizeFor(
      [&] {
        started = true;
        std::this_thread::sleep_until(limitPassed + 100ms);
        finished = true;
      },
      kLimit);
  ASSERT_TRUE(started.load()) << "the worker did not start the call within " << kLimit.count()
                              << " ms: no case";
  EXPECT_TRUE(ran);
  EXPECT_TRUE(finished.load()) << "SynchronizeFor returned while its call was running";
}

TEST(BriskThreadSynchronizeFor, SaysNotRunWhenTheThreadEndsFirstAndRaisesOnceEnded) {
  auto calls = NewBriskThread();
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false};
  ASSERT_NO_FATAL_FAILURE(CallWhileTheLoopEnds(*calls, [&] {
    result = calls->SynchronizeFor([&ran] { ran = true; }, test::kPatience) ? 1 : 0;
  }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(ran.load());
  EXPECT_THROW(static_cast<void>(calls->SynchronizeFor([] {}, 1s)), EThreadEnded);
}

// The main thread, waiting in SynchronizeFor, serves a hand-over that
// destroys the very thread it waits for: the destruction completes (it waits
// for no caller), and the wait then says that its call did not run.
TEST(BriskThreadSynchronizeFor, TheWaitingMainThreadMayDestroyTheThreadItWaitsFor) {
  ASSERT_TRUE(TThread::IsMainThread()) << "gtest runs tests on main";
  const TWatchdog watchdog("a main thread destroying the thread it waits for");
  auto calls = NewBriskThread();
  TBriskThread* raw = calls.get();  // the owning pointer is cleared while it is destroyed
  TGate holding;
  // Holds the worker until the destruction tells it to stop, so that the
  // call waited for stays pending.
  calls->Queue([&holding, raw] {
    holding.Open();
    EXPECT_TRUE(test::EventuallyTrue([raw] { return raw->Terminated(); }));
  });
  ASSERT_TRUE(holding.Wait());
  bool destroyed = false;
  TThread::Queue([&] {
    calls.reset();
    destroyed = true;
  });
  bool ran = false;
  EXPECT_FALSE(raw->SynchronizeFor([&ran] { ran = true; }, test::kPatience));
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
}

// The limit races the start: many short limits against a worker kept busy by
// another producer. Every call either ran exactly once and its caller heard
// true, or never ran and its caller heard false.
TEST(BriskThreadSynchronizeFor, EveryCallRunsOnceOrIsWithdrawnOnceWhenTheLimitRacesTheStart) {
  auto calls = NewBriskThread();
  constexpr int kCallers = 3;
  constexpr int kCallsEach = 2000;
  std::atomic<bool> stop{false};
  // Keeps the worker waking and sleeping without building a backlog, so
  // that starts fall on both sides of the limits.
  std::thread busy([&] {
    while (!stop.load()) calls->Synchronize([] {});
  });
  std::vector<std::vector<int>> runsOf(kCallers, std::vector<int>(kCallsEach, 0));
  std::vector<std::vector<char>> saidRan(kCallers, std::vector<char>(kCallsEach, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCallsEach; ++i) {
        const auto limit = std::chrono::milliseconds(i % 3);
        saidRan[c][i] = calls->SynchronizeFor([&runsOf, c, i] { ++runsOf[c][i]; }, limit) ? 1 : 0;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  stop = true;
  busy.join();
  calls->Synchronize([] {});  // withdrawn records in the batch are behind us now
  int ran = 0;
  int withdrawn = 0;
  calls->Synchronize([&] {
    for (int c = 0; c < kCallers; ++c) {
      for (int i = 0; i < kCallsEach; ++i) {
        EXPECT_EQ(runsOf[c][i], saidRan[c][i]) << "caller " << c << " call " << i;
        (saidRan[c][i] != 0 ? ran : withdrawn)++;
      }
    }
  });
  EXPECT_EQ(ran + withdrawn, kCallers * kCallsEach);
  // Not a check of the outcome, which the machine decides: what was exercised.
  std::printf("limit racing the start: %d ran, %d withdrawn\n", ran, withdrawn);
}

}  // namespace
}  // namespace brisk
