// Fault injection: failures that are not ordinary call failures, thrown in
// the middle of running work. Each case checks the outcome that the headers
// promise and that no thread is left blocked.
//
//   a call that throws a non-std::exception object among synchronous callers
//   a debug callback that throws (always, once, a non-std::exception object)
//   a status callback that throws in a task thread
//   an OnTest handler that throws, itself or inside the call-queue thread
#include "brisk/framework/uBriskThread.h"

#include <atomic>
#include <exception>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StressSupport.h"
#include "TestSupport.h"
#include "brisk/rtl/SysUtils.h"
#include "uTestThread.h"

namespace brisk {
namespace {

using demo::TTestThread;
using test::TGate;
using test::TLiveCounter;
using test::TRecorder;

// Thrown where the framework expects std::exception; it is not one.
struct TNotAnException {
  int Code;
};

int FatalCode(const TThread& AThread) {
  try {
    if (AThread.FatalException()) std::rethrow_exception(AThread.FatalException());
  } catch (const TNotAnException& E) {
    return E.Code;
  } catch (...) {
    return -1;
  }
  return 0;
}

std::string FatalMessage(const TThread& AThread) {
  try {
    if (AThread.FatalException()) std::rethrow_exception(AThread.FatalException());
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "<not a std::exception>";
  }
  return "<none>";
}

// The thread's loop has ended: every later hand-over is refused.
void ExpectRefusesCalls(TBriskThread& AThread) {
  EXPECT_THROW(AThread.Queue([] {}), EThreadEnded);
  EXPECT_THROW(AThread.Synchronize([] {}), EThreadEnded);
  EXPECT_THROW(AThread.Synchronize(TThreadProcedure{}), EThreadEnded);
}

// ---------------------------------------------------------------------------
// A call throws a non-std::exception object while producers stream
// Synchronize calls. The thread ends; the failing call's caller is told so
// (EThreadEnded: the thread ended during its call), and every caller behind
// it gets EThreadEnded too (its call never ran, or the loop had ended before
// it was appended); exactly the calls before the failing one ran and returned
// normally; all closures go.

TEST(FaultInjection, NonStdThrowAmongSynchronousCallersEndsTheThreadAndReleasesEveryCaller) {
  constexpr int kProducers = 4;
  constexpr int kCallsEach = 40;
  auto random = test::SeededRandom("FaultInjection.NonStd");
  const int rounds = test::StressSize(200, 40);
  long long released = 0, refused = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    const int failAt = static_cast<int>(random() % (kProducers * kCallsEach));
    // Declared before the thread, so that they outlive it.
    TRecorder debug;
    TLiveCounter live;
    int started = 0;  // worker only
    std::atomic<int> returnedNormally{0}, endedDuring{0}, endedBefore{0}, refusedAtAppend{0},
        otherFailure{0};
    std::atomic<int> done{0};
    TGate allDone;
    auto thread = TThread::Create<TBriskThread>(false);
    thread->SetOnDebugMsg(debug.Callback());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          try {
            thread->Synchronize([&, token = live.Token()] {
              if (started++ == failAt) throw TNotAnException{failAt + 1};
            });
            returnedNormally.fetch_add(1);
          } catch (const EThreadEnded& E) {
            const std::string what = E.what();
            if (what ==
                "TBriskThread ended during the call: something other than a "
                "std::exception was raised") {
              endedDuring.fetch_add(1);
            } else if (what == "TBriskThread ended before the call ran") {
              endedBefore.fetch_add(1);
            } else if (what == "TBriskThread has ended; the call was not run") {
              refusedAtAppend.fetch_add(1);
            } else {
              otherFailure.fetch_add(1);
            }
            break;
          } catch (...) {
            otherFailure.fetch_add(1);
            break;
          }
        }
        if (done.fetch_add(1) + 1 == kProducers) allDone.Open();
      });
    }
    test::WaitOrAbort(allDone, "a Synchronize caller stayed blocked after a non-std throw");
    for (std::thread& producer : producers) producer.join();
    thread->WaitFor();

    EXPECT_EQ(started, failAt + 1) << "only the calls up to the failing one ran";
    EXPECT_EQ(FatalCode(*thread), failAt + 1);
    EXPECT_EQ(otherFailure.load(), 0);
    EXPECT_EQ(returnedNormally.load(), failAt) << "exactly the calls that ran returned normally";
    EXPECT_EQ(endedDuring.load(), 1) << "the failing call's caller is told the thread ended";
    EXPECT_LE(endedDuring.load() + endedBefore.load() + refusedAtAppend.load(), kProducers);
    EXPECT_TRUE(debug.Messages().empty()) << "a non-std failure is not reported";
    EXPECT_EQ(live.Alive(), 0) << "the pending closures were released when the loop ended";
    ExpectRefusesCalls(*thread);
    released += endedBefore.load();
    refused += refusedAtAppend.load();
    thread.reset();
  }
  test::ReportFigure("nonstd_throw_rounds", rounds);
  test::ReportFigure("nonstd_throw_callers_released_unrun", released);
  test::ReportFigure("nonstd_throw_callers_refused", refused);
}

// ---------------------------------------------------------------------------
// The debug callback throws while a failing call is reported.

struct TDebugFault {
  const char* Name;
  // How the callback fails: on every report, only on the first, or with a
  // non-std::exception object.
  enum { kAlways, kOnce, kNonStd } Mode;
  bool ThreadEnds;
};

void PrintTo(const TDebugFault& AFault, std::ostream* AOut) { *AOut << AFault.Name; }

class FaultInjectionDebugCallback : public ::testing::TestWithParam<TDebugFault> {};

TEST_P(FaultInjectionDebugCallback, CallerIsReleasedAndTheDocumentedOutcomeFollows) {
  const TDebugFault fault = GetParam();
  std::atomic<int> reports{0};
  std::vector<std::string> seen;  // worker only until the thread has ended or synchronised
  TGate hold;
  TLiveCounter live;
  bool behindRan = false;
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetOnDebugMsg([&](const std::string& AMsg) {
    const int n = reports.fetch_add(1);
    seen.push_back(AMsg);
    if (fault.Mode == TDebugFault::kNonStd) throw TNotAnException{7};
    if (fault.Mode == TDebugFault::kAlways || n == 0) throw std::runtime_error("callback broke");
  });
  // Hold the worker so that the failing call and the one behind it are both
  // pending before either runs.
  thread->Queue([&hold] { test::WaitOrAbort(hold, "the test did not release the worker"); });
  thread->Queue([token = live.Token()] { throw std::runtime_error("call failed"); }, "failing");
  thread->Queue([&behindRan, token = live.Token()] { behindRan = true; });
  hold.Open();

  if (fault.ThreadEnds) {
    thread->WaitFor();
    EXPECT_FALSE(behindRan);
    EXPECT_EQ(live.Alive(), 0);
    ExpectRefusesCalls(*thread);
    if (fault.Mode == TDebugFault::kNonStd) {
      EXPECT_EQ(FatalCode(*thread), 7);
      EXPECT_EQ(reports.load(), 1);
    } else {
      // The call's report failed; the loop reported that failure, and the
      // callback failed again inside the loop's own report.
      EXPECT_EQ(FatalMessage(*thread), "callback broke");
      EXPECT_EQ(reports.load(), 2);
    }
  } else {
    // A std::exception from the callback is a failure of the procedure that
    // the loop ran: reported in the loop's own four lines, and the thread
    // goes on with the calls behind.
    thread->Synchronize([] {});
    EXPECT_TRUE(behindRan);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "DebugInfo:failing\r\nErrMsg:call failed");
    EXPECT_EQ(seen[1], "ClassName:TBriskThread\r\nTagID:0\r\nParam:0\r\nErrMsg:callback broke\r\n");
    bool later = false;
    thread->Synchronize([&later] { later = true; });
    EXPECT_TRUE(later);
    EXPECT_FALSE(thread->FatalException());
  }
  thread.reset();
  EXPECT_EQ(live.Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjectionDebugCallback,
                         ::testing::Values(TDebugFault{"ThrowsAlways", TDebugFault::kAlways, true},
                                           TDebugFault{"ThrowsOnce", TDebugFault::kOnce, false},
                                           TDebugFault{"ThrowsNonStd", TDebugFault::kNonStd, true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A Synchronize caller whose call's report ends the thread is released, and
// told that the thread ended during its call.
TEST(FaultInjection, SynchronizeCallerOfACallWhoseReportEndsTheThreadIsTold) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetOnDebugMsg([](const std::string&) { throw TNotAnException{3}; });
  EXPECT_THROW(thread->Synchronize([] { throw std::runtime_error("call failed"); }, "failing"),
               EThreadEnded);
  thread->WaitFor();
  EXPECT_EQ(FatalCode(*thread), 3);
  ExpectRefusesCalls(*thread);
}

// ---------------------------------------------------------------------------
// Task threads: the status callback or the OnTest handler fails in a pass.

std::string Fetching(int ATag) {
  return "TestThread.TagID:" + std::to_string(ATag) + ",准备从数据库领取任务!";
}

std::string LoopReport(int ATag, const std::string& AMessage) {
  return "ClassName:TTestThread\r\nTagID:" + std::to_string(ATag) +
         "\r\nParam:0\r\nErrMsg:" + AMessage + "\r\n";
}

struct TTaskFault {
  const char* Name;
  enum { kStatusStd, kStatusNonStd, kOnTestStd, kOnTestNonStd } Mode;
};

void PrintTo(const TTaskFault& AFault, std::ostream* AOut) { *AOut << AFault.Name; }

class FaultInjectionTaskThread : public ::testing::TestWithParam<TTaskFault> {};

TEST_P(FaultInjectionTaskThread, PassEndsAndTheThreadParksOrEnds) {
  const TTaskFault fault = GetParam();
  constexpr int kTag = 4;
  TRecorder debug;
  TRecorder status;
  std::atomic<int> asked{0};
  std::atomic<bool> armed{true};  // the fault fires in the first pass only
  auto thread = TThread::Create<TTestThread>(false);
  thread->SetTagID(kTag);
  thread->SetSleepTime(0);
  thread->SetOnDebugMsg(debug.Callback());
  thread->SetOnStatusMsg([&, record = status.Callback()](const std::string& AMsg) {
    record(AMsg);
    if (!armed.exchange(false)) return;
    if (fault.Mode == TTaskFault::kStatusStd) throw std::runtime_error("status broke");
    if (fault.Mode == TTaskFault::kStatusNonStd) throw TNotAnException{11};
    armed = true;  // not this kind of fault
  });
  thread->SetOnTest([&](TTestThread& Sender) {
    asked.fetch_add(1);
    Sender.SetTaskCode(0);
    if (!armed.exchange(false)) return;
    if (fault.Mode == TTaskFault::kOnTestStd) throw std::runtime_error("handler broke");
    if (fault.Mode == TTaskFault::kOnTestNonStd) throw TNotAnException{12};
  });
  thread->StartThread();

  const bool ends =
      fault.Mode == TTaskFault::kStatusNonStd || fault.Mode == TTaskFault::kOnTestNonStd;
  const int askedInFailingPass =
      fault.Mode == TTaskFault::kStatusStd || fault.Mode == TTaskFault::kStatusNonStd ? 0 : 1;
  if (ends) {
    thread->WaitFor();
    EXPECT_EQ(FatalCode(*thread), fault.Mode == TTaskFault::kStatusNonStd ? 11 : 12);
    EXPECT_TRUE(debug.Messages().empty());
    EXPECT_EQ(asked.load(), askedInFailingPass);
    // A hand-over to an ended loop is stored and runs nothing; destruction
    // still completes (below).
    thread->StartThread();
    EXPECT_EQ(asked.load(), askedInFailingPass);
  } else {
    ASSERT_TRUE(debug.WaitForCount(1));
    const std::string why = fault.Mode == TTaskFault::kStatusStd ? "status broke" : "handler broke";
    EXPECT_EQ(debug.Messages()[0], LoopReport(kTag, why));
    EXPECT_EQ(asked.load(), askedInFailingPass);
    // The pass armed nothing: the next StartThread gives one ordinary pass,
    // which asks, gets no task and parks.
    thread->StartThread();
    ASSERT_TRUE(status.WaitForCount(3));
    EXPECT_EQ(status.Messages()[1], Fetching(kTag));
    EXPECT_EQ(status.Messages()[2], "TestThread.TagID:4,未获得任务,线程结束");
    EXPECT_EQ(asked.load(), askedInFailingPass + 1);
    EXPECT_EQ(debug.Messages().size(), 1u);
  }
  thread.reset();  // returns: no thread is left blocked
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FaultInjectionTaskThread,
    ::testing::Values(TTaskFault{"StatusCallbackThrows", TTaskFault::kStatusStd},
                      TTaskFault{"StatusCallbackThrowsNonStd", TTaskFault::kStatusNonStd},
                      TTaskFault{"OnTestThrows", TTaskFault::kOnTestStd},
                      TTaskFault{"OnTestThrowsNonStd", TTaskFault::kOnTestNonStd}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The OnTest handler asks through the call-queue thread, as the demonstration
// does, and the dealing call throws a non-std::exception object there: the
// call-queue thread ends, and the ask raises EThreadEnded in the asking task
// thread, whose loop reports it and parks; its next ask is refused with
// EThreadEnded, which its loop reports too.
TEST(FaultInjection, DealingCallThatEndsTheCallQueueThreadReleasesTheAskingTaskThread) {
  constexpr int kTag = 2;
  TRecorder status, debug;
  std::atomic<int> dealt{0};
  auto queue = TThread::Create<TBriskThread>(false);
  auto task = TThread::Create<TTestThread>(false);
  task->SetTagID(kTag);
  task->SetOnStatusMsg(status.Callback());
  task->SetOnDebugMsg(debug.Callback());
  task->SetOnTest([&](TTestThread& Sender) {
    queue->Synchronize([&] {
      if (dealt.fetch_add(1) == 0) throw TNotAnException{5};
      Sender.SetTaskCode(1);
    });
  });
  task->StartThread();
  ASSERT_TRUE(debug.WaitForCount(1));
  EXPECT_EQ(debug.Messages()[0],
            LoopReport(kTag,
                       "TBriskThread ended during the call: something other than a std::exception "
                       "was raised"));
  queue->WaitFor();
  EXPECT_EQ(FatalCode(*queue), 5);

  task->StartThread();
  ASSERT_TRUE(debug.WaitForCount(2));
  EXPECT_EQ(debug.Messages()[1], LoopReport(kTag, "TBriskThread has ended; the call was not run"));
  EXPECT_EQ(status.Messages(), (std::vector<std::string>{Fetching(kTag), Fetching(kTag)}))
      << "a pass whose ask failed reports no task of its own";
  EXPECT_EQ(dealt.load(), 1);
  task.reset();
  queue.reset();
}

}  // namespace
}  // namespace brisk
