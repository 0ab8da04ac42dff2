// What the call queue and the signalled worker tell about their work: where a
// failing call was handed over, the structured report of each kind of
// failure, the counts after a stress run, the stall watch around calls and
// waits, the call under way, and the worker-thread assertions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StallLog.h"
#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uDiagnostics.h"
#include "brisk/framework/uSimpleThread.h"
#include "brisk/framework/uStallWatch.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::CurrentTid;
using test::EventuallyTrue;
using test::kPatience;
using test::StaysFalse;
using test::TGate;
using test::THeldWorker;
using test::TStallLog;

// Text reports and structured reports in the order in which they arrived, so
// that a test can see which came first.
class TFailureLog {
 public:
  TOnStatusMsg TextCallback() {
    return [this](const std::string& AText) {
      const std::lock_guard<std::mutex> guard(FMutex);
      FEvents.push_back("text");
      FTexts.push_back(AText);
      FChanged.notify_all();
    };
  }
  TOnFailure Callback(const TThread* AThread = nullptr) {
    return [this, AThread](const TFailureReport& AReport) {
      const std::lock_guard<std::mutex> guard(FMutex);
      FEvents.push_back("report");
      FReports.push_back(AReport);
      FOnThread.push_back(AThread == nullptr || AThread->IsCurrentThread());
      FChanged.notify_all();
    };
  }
  bool WaitForReports(std::size_t ACount) {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, kPatience, [&] { return FReports.size() >= ACount; });
  }
  std::vector<TFailureReport> Reports() {
    const std::lock_guard<std::mutex> guard(FMutex);
    return FReports;
  }
  std::vector<std::string> Texts() {
    const std::lock_guard<std::mutex> guard(FMutex);
    return FTexts;
  }
  std::vector<std::string> Events() {
    const std::lock_guard<std::mutex> guard(FMutex);
    return FEvents;
  }
  std::vector<bool> OnThread() {
    const std::lock_guard<std::mutex> guard(FMutex);
    return FOnThread;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;      // guarded by FMutex
  std::vector<std::string> FTexts;       // guarded by FMutex
  std::vector<TFailureReport> FReports;  // guarded by FMutex
  std::vector<bool> FOnThread;           // guarded by FMutex
};

// A call-queue thread whose loop a test can end while the object lives on,
// to count what the end dropped and what came too late.
class TEndableBrisk : public TBriskThread {
 public:
  TEndableBrisk() : TBriskThread(false) {}
  void End() { WaitThreadStop(); }
};

// A signalled worker with a public constructor.
class TWorker : public TSimpleThread {
 public:
  TWorker() : TSimpleThread(false) {}
  using TSimpleThread::WaitThreadStop;
};

void ExpectOriginAt(const TCallOrigin& AOrigin, int ALine) {
  EXPECT_STREQ(AOrigin.Where.file_name(), __FILE__);
  EXPECT_EQ(AOrigin.Where.line(), static_cast<std::uint_least32_t>(ALine));
  EXPECT_EQ(AOrigin.ThreadID, CurrentTid()) << "the handing thread is the test's own";
}

// Nothing runs and nothing is pending: each of ACalls hand-overs has run.
void ExpectEveryCallRan(const TBriskThread& AThread, std::uint64_t ACalls) {
  const TThreadCounters counters = AThread.Counters();
  EXPECT_EQ(counters.Handed, ACalls);
  EXPECT_EQ(counters.Ran, ACalls);
  EXPECT_EQ(counters.Pending, 0U);
  EXPECT_FALSE(AThread.RunningCall().has_value());
}

// ------------------------------------------------------ failing calls ---

// Every way of handing a call over that reports its failure: the report
// names the line of the hand-over, after the unchanged text report.
enum class TFailingHandOver { Queue, QueueMethod, Synchronize, SynchronizeFor };

class TThrower {
 public:
  void Throw() { throw std::runtime_error("method failed"); }
};

class BriskDiagnosticsFailingCall : public ::testing::TestWithParam<TFailingHandOver> {};

TEST_P(BriskDiagnosticsFailingCall, ReportNamesTheLineThatHandedTheCallOver) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  thread->SetOnDebugMsg(log.TextCallback());
  thread->SetOnFailure(log.Callback(thread.get()));
  TThrower thrower;
  const auto fail = [] { throw std::runtime_error("method failed"); };
  int line = 0;
  switch (GetParam()) {
    case TFailingHandOver::Queue:
      line = __LINE__ + 1;
      thread->Queue(fail, "the queued one");
      break;
    case TFailingHandOver::QueueMethod:
      line = __LINE__ + 1;
      thread->Queue(TMethod::Of<&TThrower::Throw>(&thrower), "the queued one");
      break;
    case TFailingHandOver::Synchronize:
      line = __LINE__ + 1;
      thread->Synchronize(fail, "the queued one");
      break;
    case TFailingHandOver::SynchronizeFor:
      line = __LINE__ + 1;
      EXPECT_TRUE(thread->SynchronizeFor(fail, kPatience, "the queued one"));
      break;
  }
  ASSERT_TRUE(log.WaitForReports(1));
  const TFailureReport report = log.Reports().at(0);
  EXPECT_EQ(report.Kind, TFailureKind::fkCall);
  EXPECT_EQ(report.Message, "method failed");
  EXPECT_EQ(report.DebugInfo, "the queued one");
  EXPECT_EQ(report.Thread, thread->Name());
  ExpectOriginAt(report.Origin, line);
  // The callback makes the thread timed: both times are there.
  ASSERT_TRUE(report.Waited.has_value());
  ASSERT_TRUE(report.Ran.has_value());
  EXPECT_GE(report.Waited->count(), 0);
  EXPECT_GE(report.Ran->count(), 0);
  ASSERT_TRUE(report.Failure);
  EXPECT_THROW(std::rethrow_exception(report.Failure), std::runtime_error);
  // The text report is exactly as before, and it went out first.
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"DebugInfo:the queued one\r\nErrMsg:method failed"});
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"text", "report"}));
  EXPECT_EQ(log.OnThread(), std::vector<bool>{true}) << "reported on the worker";
}

INSTANTIATE_TEST_SUITE_P(EachHandOver, BriskDiagnosticsFailingCall,
                         ::testing::Values(TFailingHandOver::Queue, TFailingHandOver::QueueMethod,
                                           TFailingHandOver::Synchronize,
                                           TFailingHandOver::SynchronizeFor));

TEST(BriskDiagnostics, CallRunInPlaceOnTheWorkerIsReportedFromItsOwnLine) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  thread->SetOnFailure(log.Callback());
  int line = 0;
  thread->Synchronize([&] {
    line = __LINE__ + 1;
    thread->Synchronize([] { throw std::runtime_error("inner"); }, "in place");
  });
  ASSERT_TRUE(log.WaitForReports(1));
  const TFailureReport report = log.Reports().at(0);
  EXPECT_EQ(report.DebugInfo, "in place");
  EXPECT_EQ(report.Origin.Where.line(), static_cast<std::uint_least32_t>(line));
  EXPECT_EQ(report.Origin.ThreadID, thread->SystemThreadID()) << "handed over by the worker itself";
}

TEST(BriskDiagnostics, WithoutCallbackOrWatchNothingIsTimed) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  // A callback set after the hand-over: the call was not timed when handed over.
  THeldWorker held(*thread);
  ASSERT_TRUE(held.Running());
  thread->Queue([] { throw std::runtime_error("late"); });
  thread->SetOnFailure(log.Callback());
  held.Release();
  ASSERT_TRUE(log.WaitForReports(1));
  const TFailureReport report = log.Reports().at(0);
  EXPECT_FALSE(report.Waited.has_value()) << "no hand-over time was read";
  EXPECT_TRUE(report.Ran.has_value()) << "the run was timed: the callback was set by then";
}

TEST(BriskDiagnostics, InvokeFailureGoesToTheCallerNotTheCallback) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  thread->SetOnFailure(log.Callback());
  EXPECT_THROW(thread->Invoke([]() -> int { throw std::runtime_error("to the caller"); }),
               std::runtime_error);
  thread->Synchronize([] {});
  EXPECT_TRUE(log.Reports().empty());
  const TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Ran, 2U);
  EXPECT_EQ(counters.Failed, 0U) << "the failure went to the caller";
}

// --------------------------------------------- failures that end a thread ---

TEST(BriskDiagnostics, CallThatEndsTheThreadIsReportedBeforeTheEnd) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  std::atomic<bool> loopRunningAtReport{false};
  thread->SetOnFailure([&, inner = log.Callback(thread.get())](const TFailureReport& AReport) {
    loopRunningAtReport = !thread->Finished();
    inner(AReport);
  });
  const int line = __LINE__ + 1;
  thread->Queue([] { throw 42; }, "ends it");
  ASSERT_TRUE(log.WaitForReports(1));
  thread->WaitFor();
  const std::vector<TFailureReport> reports = log.Reports();
  ASSERT_EQ(reports.size(), 1U) << "reported once, not again as the loop ends";
  EXPECT_EQ(reports[0].Kind, TFailureKind::fkThreadEnd);
  EXPECT_EQ(reports[0].Message, DescribeFailure(thread->FatalException()));
  EXPECT_NE(reports[0].Message.find("int"), std::string::npos) << reports[0].Message;
  EXPECT_EQ(reports[0].DebugInfo, "ends it");
  ExpectOriginAt(reports[0].Origin, line);
  EXPECT_TRUE(loopRunningAtReport.load());
  EXPECT_EQ(log.OnThread(), std::vector<bool>{true});
  EXPECT_EQ(thread->Counters().Failed, 1U);
}

TEST(BriskDiagnostics, WorkerRunFailureIsReportedAfterItsFourLines) {
  auto worker = TThread::Create<TWorker>();
  TFailureLog log;
  worker->SetTagID(7);
  worker->SetOnDebugMsg(log.TextCallback());
  worker->SetOnFailure(log.Callback(worker.get()));
  const int line = __LINE__ + 1;
  worker->ExeProcInThread([] { throw std::runtime_error("run failed"); });
  ASSERT_TRUE(log.WaitForReports(1));
  const TFailureReport report = log.Reports().at(0);
  EXPECT_EQ(report.Kind, TFailureKind::fkWorkerRun);
  EXPECT_EQ(report.Message, "run failed");
  EXPECT_TRUE(report.DebugInfo.empty());
  EXPECT_EQ(report.Thread, worker->Name());
  ExpectOriginAt(report.Origin, line);
  EXPECT_TRUE(report.Waited.has_value());
  EXPECT_TRUE(report.Ran.has_value());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                             "ClassName:TWorker\r\nTagID:7\r\nParam:0\r\nErrMsg:run failed\r\n"});
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"text", "report"}));
  EXPECT_EQ(log.OnThread(), std::vector<bool>{true});
}

// The two ways a signalled worker ends on a failure: something that is no
// std::exception, and a text report that fails.
struct TEndingCase {
  const char* Name;
  bool ReportFails;
};

class WorkerDiagnosticsEnding : public ::testing::TestWithParam<TEndingCase> {};

TEST_P(WorkerDiagnosticsEnding, ReportedOnceBeforeTheThreadEnds) {
  auto worker = TThread::Create<TWorker>();
  TFailureLog log;
  std::atomic<bool> loopRunningAtReport{false};
  if (GetParam().ReportFails) {
    worker->SetOnDebugMsg([](const std::string&) { throw std::logic_error("report failed"); });
  }
  worker->SetOnFailure([&, inner = log.Callback(worker.get())](const TFailureReport& AReport) {
    loopRunningAtReport = !worker->Finished();
    inner(AReport);
  });
  int line = 0;
  if (GetParam().ReportFails) {
    line = __LINE__ + 1;
    worker->ExeProcInThread([] { throw std::runtime_error("run failed"); });
  } else {
    line = __LINE__ + 1;
    worker->ExeProcInThread([] { throw std::string("a string"); });
  }
  ASSERT_TRUE(log.WaitForReports(1));
  worker->WaitFor();
  const std::vector<TFailureReport> reports = log.Reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].Kind, TFailureKind::fkThreadEnd);
  EXPECT_EQ(reports[0].Message, DescribeFailure(worker->FatalException()));
  EXPECT_NE(reports[0].Message.find(GetParam().ReportFails ? "report failed" : "a string"),
            std::string::npos)
      << reports[0].Message;
  if (!GetParam().ReportFails) ExpectOriginAt(reports[0].Origin, line);
  EXPECT_TRUE(loopRunningAtReport.load());
  EXPECT_EQ(log.OnThread(), std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(EachWay, WorkerDiagnosticsEnding,
                         ::testing::Values(TEndingCase{"NotAnException", false},
                                           TEndingCase{"ReportFails", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(WorkerDiagnostics, FailingCallbackEndsTheThreadAsAFailingReportDoes) {
  auto worker = TThread::Create<TWorker>();
  TGate reported;
  worker->SetOnFailure([&](const TFailureReport& AReport) {
    if (AReport.Kind == TFailureKind::fkThreadEnd) {
      reported.Open();
      return;
    }
    throw std::logic_error("callback failed");
  });
  worker->ExeProcInThread([] { throw std::runtime_error("run failed"); });
  worker->WaitFor();
  EXPECT_TRUE(reported.IsOpen());
  ASSERT_TRUE(worker->FatalException());
  EXPECT_THROW(std::rethrow_exception(worker->FatalException()), std::logic_error);
}

// ------------------------------------------------------------- counters ---

TEST(WorkerDiagnostics, CountsHandOversAndRunsThatMerge) {
  auto worker = TThread::Create<TWorker>();
  TGate running;
  TGate hold;
  std::atomic<int> runs{0};
  worker->ExeProcInThread([&] {
    running.Open();
    hold.Wait();
    ++runs;
  });
  ASSERT_TRUE(running.Wait());
  for (int i = 0; i < 3; ++i) worker->ExeProcInThread([&] { ++runs; });
  TThreadCounters counters = worker->Counters();
  EXPECT_EQ(counters.Handed, 4U);
  EXPECT_EQ(counters.Pending, 3U) << "stored while the first run runs";
  EXPECT_EQ(counters.LargestBacklog, 3U);
  EXPECT_EQ(counters.Ran, 0U);
  hold.Open();
  // The three merge into one run of the last.
  ASSERT_TRUE(EventuallyTrue([&] { return worker->Counters().Ran == 2; }));
  counters = worker->Counters();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(counters.Pending, 0U);
  EXPECT_EQ(counters.Failed, 0U);
  EXPECT_EQ(counters.Dropped, 0U);
}

TEST(WorkerDiagnostics, HandOverPendingAtTheEndIsDropped) {
  auto worker = TThread::Create<TWorker>();
  TGate running;
  TGate hold;
  worker->ExeProcInThread([&] {
    running.Open();
    hold.Wait();
  });
  ASSERT_TRUE(running.Wait());
  worker->ExeProcInThread([] { ADD_FAILURE() << "ran after the end"; });
  worker->Terminate();
  hold.Open();
  worker->WaitThreadStop();
  const TThreadCounters counters = worker->Counters();
  EXPECT_EQ(counters.Handed, 2U);
  EXPECT_EQ(counters.Ran, 1U);
  EXPECT_EQ(counters.Dropped, 1U);
  EXPECT_EQ(counters.Pending, 0U);
}

// Several producers hand over every kind of call, some of which fail and some
// of which are given up on; then the thread ends with calls still pending and
// the producers keep trying. Every hand-over is accounted for exactly once.
TEST(BriskDiagnostics, CountersAddUpAfterAStressRun) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 400;
  constexpr int kLateTries = 5;
  constexpr int kPendingAtEnd = 20;
  auto thread = TThread::Create<TEndableBrisk>();
  std::atomic<std::uint64_t> ran{0};
  std::atomic<std::uint64_t> threw{0};
  std::atomic<std::uint64_t> withdrawn{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> handed{0};
  const auto work = [&] { ran.fetch_add(1); };
  const auto fail = [&] {
    ran.fetch_add(1);
    threw.fetch_add(1);
    throw std::runtime_error("counted");
  };
  {
    test::TLatch start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          handed.fetch_add(1);
          switch ((i + p) % 5) {
            case 0:
              thread->Queue(work);
              break;
            case 1:
              thread->Synchronize(work);
              break;
            case 2:
              thread->Queue(fail);
              break;
            case 3:
              // A limit of nothing: withdrawn unless the worker claimed it.
              if (!thread->SynchronizeFor(work, 0ms)) withdrawn.fetch_add(1);
              break;
            case 4:
              EXPECT_THROW(thread->Invoke([]() -> int { throw 1; }), int);
              ran.fetch_add(1);  // ran, and its failure went to the caller
              break;
          }
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
  }
  // Calls still pending when the loop ends are dropped.
  THeldWorker held(*thread);
  handed.fetch_add(1);
  ran.fetch_add(1);
  ASSERT_TRUE(held.Running());
  for (int i = 0; i < kPendingAtEnd; ++i) {
    thread->Queue(work);
    handed.fetch_add(1);
  }
  thread->Terminate();
  held.Release();
  thread->End();
  // Too late: refused, from several threads.
  {
    std::vector<std::thread> late;
    for (int p = 0; p < kProducers; ++p) {
      late.emplace_back([&] {
        for (int i = 0; i < kLateTries; ++i) {
          handed.fetch_add(1);
          try {
            thread->Queue(work);
          } catch (const EThreadEnded&) {
            refused.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& producer : late) producer.join();
  }
  const TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Handed, handed.load());
  EXPECT_EQ(counters.Ran, ran.load());
  EXPECT_EQ(counters.Failed, threw.load());
  EXPECT_EQ(counters.Withdrawn, withdrawn.load());
  EXPECT_EQ(counters.Refused, refused.load());
  EXPECT_EQ(counters.Refused, static_cast<std::uint64_t>(kProducers * kLateTries));
  EXPECT_EQ(counters.Pending, 0U);
  EXPECT_EQ(counters.Handed,
            counters.Ran + counters.Dropped + counters.Withdrawn + counters.Refused);
  EXPECT_GE(counters.Dropped, 1U) << "calls were pending behind the last one when it ended";
  EXPECT_GE(counters.LargestBacklog, static_cast<std::uint64_t>(kPendingAtEnd));
}

TEST(BriskDiagnostics, PendingAndTheRunningCallWhileACallRuns) {
  auto thread = TThread::Create<TBriskThread>(false);
  EXPECT_FALSE(thread->RunningCall().has_value());
  TGate running;
  TGate hold;
  const int line = __LINE__ + 1;
  thread->Queue([&] {
    running.Open();
    hold.Wait();
  });
  ASSERT_TRUE(running.Wait());
  for (int i = 0; i < 3; ++i) thread->Queue([] {});
  const std::optional<TRunningCall> call = thread->RunningCall();
  ASSERT_TRUE(call.has_value());
  ExpectOriginAt(call->Origin, line);
  EXPECT_LE(call->Since, std::chrono::steady_clock::now());
  const TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Handed, 4U);
  EXPECT_EQ(counters.Pending, 3U) << "the running call is neither pending nor ran";
  EXPECT_EQ(counters.Ran, 0U);
  hold.Open();
  thread->Synchronize([] {});
  ExpectEveryCallRan(*thread, 5U);
}

// A Synchronize that a running call makes to its own thread runs in place,
// inside the outer call: both run, neither is pending, and the outer call
// stays the one under way (and under the stall watch) before, during and
// after the inner one.
TEST(BriskDiagnostics, CallRunInPlaceInsideAnotherIsPartOfIt) {
  auto thread = TThread::Create<TBriskThread>(false);
  TThreadCounters during;
  TThreadCounters after;
  std::optional<TRunningCall> before;
  std::optional<TRunningCall> inside;
  std::optional<TRunningCall> behind;
  const int line = __LINE__ + 1;
  thread->Synchronize([&] {
    before = thread->RunningCall();
    thread->Synchronize([&] {
      during = thread->Counters();
      inside = thread->RunningCall();
    });
    behind = thread->RunningCall();
    after = thread->Counters();
  });
  EXPECT_EQ(during.Handed, 2U);
  EXPECT_EQ(during.Ran, 0U);
  EXPECT_EQ(during.Pending, 0U) << "both calls run";
  EXPECT_EQ(after.Ran, 1U);
  EXPECT_EQ(after.Pending, 0U);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(inside.has_value());
  ASSERT_TRUE(behind.has_value());
  for (const TRunningCall& call : {*before, *inside, *behind}) {
    ExpectOriginAt(call.Origin, line);
    EXPECT_EQ(call.Unit, before->Unit);
  }
  ExpectEveryCallRan(*thread, 2U);
}

// A call run in place inside another raises what is not a std::exception
// into the outer call, as any function would. Caught there, nothing has
// ended and nothing is reported; let through, the thread ends with the outer
// call, reported once, from the outer call's line.
TEST(BriskDiagnostics, InPlaceCallsThrowIntoTheOuterCallWhichMayCatchIt) {
  auto thread = TThread::Create<TBriskThread>(false);
  TFailureLog log;
  thread->SetOnFailure(log.Callback(thread.get()));
  bool caught = false;
  thread->Synchronize([&] {
    try {
      thread->Synchronize([] { throw 7; }, "inner, caught");
    } catch (int) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
  thread->Synchronize([] {}, "after");
  EXPECT_TRUE(log.Reports().empty()) << "the thread did not end";
  TThreadCounters counters = thread->Counters();
  EXPECT_EQ(counters.Ran, 3U);
  EXPECT_EQ(counters.Failed, 0U);

  const int line = __LINE__ + 1;
  thread->Queue([&] { thread->Synchronize([] { throw 8; }, "inner"); }, "outer");
  ASSERT_TRUE(log.WaitForReports(1));
  thread->WaitFor();
  const std::vector<TFailureReport> reports = log.Reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].Kind, TFailureKind::fkThreadEnd);
  EXPECT_EQ(reports[0].DebugInfo, "outer");
  ExpectOriginAt(reports[0].Origin, line);
  counters = thread->Counters();
  EXPECT_EQ(counters.Ran, 5U);
  EXPECT_EQ(counters.Failed, 1U) << "one call raised into the report";
}

// --------------------------------------------------------- stall watch ---

TEST(BriskDiagnostics, CallThatRunsTooLongIsReportedOnceAndAgainAtItsEnd) {
  auto thread = TThread::Create<TBriskThread>(false);
  TStallLog log;
  TGate stalled;
  // The long call waits until the watchdog has reported it.
  thread->SetStallWatch(20ms, log.Callback([&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skRunning) stalled.Open();
  }));
  TGate running;
  const int line = __LINE__ + 1;
  thread->Queue([&] {
    running.Open();
    stalled.Wait();
  });
  ASSERT_TRUE(running.Wait());
  thread->Queue([] {});
  thread->Queue([] {});
  ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));
  thread->Synchronize([] {});
  thread->ClearStallWatch();
  const std::vector<TStallReport> runningReports = log.Of(TStallKind::skRunning);
  const std::vector<TStallReport> finished = log.Of(TStallKind::skFinished);
  ASSERT_EQ(runningReports.size(), 1U);
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(runningReports[0].Thread, thread->Name());
  ExpectOriginAt(runningReports[0].Origin, line);
  EXPECT_GE(runningReports[0].Elapsed, 20ms);
  EXPECT_FALSE(runningReports[0].ElapsedExact)
      << "a watch alone reads no clock: the time runs from the watchdog's first look";
  EXPECT_EQ(runningReports[0].Backlog, 2U);
  EXPECT_EQ(finished[0].Unit, runningReports[0].Unit);
  EXPECT_GE(finished[0].Elapsed, runningReports[0].Elapsed);
}

// A stall report that asks the stalled thread something waits for the
// stalled call, which ends once the thread is told to stop: destroying the
// thread then must tell it before it waits for the report.
TEST(BriskDiagnostics, ThreadWhoseStallReportWaitsForItCanBeDestroyed) {
  auto thread = TThread::Create<TBriskThread>(false);
  TBriskThread* raw = thread.get();
  TGate inReport;
  std::atomic<bool> once{false};
  thread->SetStallWatch(20ms, [&](const TStallReport& AReport) {
    if (AReport.Kind != TStallKind::skRunning || once.exchange(true)) return;
    inReport.Open();
    raw->Synchronize([] {}, "what are you doing?");
  });
  TGate running;
  thread->Queue([&] {
    running.Open();
    // A long call that ends on WaitStop, as long calls should.
    while (!raw->WaitStop()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(running.Wait());
  ASSERT_TRUE(inReport.Wait());
  TGate destroyed;
  std::thread owner([&] {
    thread.reset();
    destroyed.Open();
  });
  const bool done = destroyed.Wait();
  EXPECT_TRUE(done) << "the destruction waits for the report, the report for the call, and "
                       "the call for the stop that the destruction has not yet given";
  if (!done) raw->StopThread();  // breaks the cycle, so that the test can end
  owner.join();
}

TEST(BriskDiagnostics, CallerWaitingTooLongIsReportedNamingTheThread) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetName("TWaitedFor");
  TStallLog log;
  TGate waitReported;
  thread->SetStallWatch(20ms, log.Callback([&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skWaiting) waitReported.Open();
  }));
  TGate running;
  thread->Queue([&] {
    running.Open();
    waitReported.Wait();
  });
  ASSERT_TRUE(running.Wait());
  const int line = __LINE__ + 1;
  thread->Synchronize([] {});
  ASSERT_TRUE(log.WaitFor(TStallKind::skWaitOver));
  thread->ClearStallWatch();
  const std::vector<TStallReport> waiting = log.Of(TStallKind::skWaiting);
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].Thread, "TWaitedFor");
  EXPECT_NE(waiting[0].ToString().find("TWaitedFor"), std::string::npos) << waiting[0].ToString();
  ExpectOriginAt(waiting[0].Origin, line);
  EXPECT_GE(waiting[0].Elapsed, 20ms);
  ASSERT_EQ(log.Of(TStallKind::skWaitOver).size(), 1U);
}

TEST(BriskDiagnostics, CallsWithinTheLimitAreNeverReported) {
  auto thread = TThread::Create<TBriskThread>(false);
  TStallLog log;
  constexpr auto kLimit = 200ms;
  thread->SetStallWatch(kLimit, log.Callback());
  for (int i = 0; i < 200; ++i) {
    thread->Queue([] {});
    thread->Synchronize([] {});
  }
  // Past the limit since the last call ended: a call or a wait left marked
  // as running would be reported by now.
  EXPECT_TRUE(StaysFalse([&] { return log.Count() != 0; }, 3 * kLimit));
  thread->ClearStallWatch();
  EXPECT_EQ(log.Count(), 0U);
}

// A stall report that hands something to the main thread, as the
// demonstration's reports do, while the main thread releases the watched
// thread: the release waits for the report, and serves the main thread's
// hand-overs meanwhile, or neither could end.
enum class TReach { Synchronize, Invoke };

struct TReleaseCase {
  const char* Case;
  bool CallQueue;  // a call-queue thread; otherwise a signalled worker
  TReach Reach;
};

void PrintTo(const TReleaseCase& ACase, std::ostream* AOut) { *AOut << ACase.Case; }

class StallReportReachingTheMainThread : public ::testing::TestWithParam<TReleaseCase> {};

TEST_P(StallReportReachingTheMainThread, LetsTheMainThreadReleaseTheThread) {
  const TReleaseCase& param = GetParam();
  ASSERT_TRUE(TThread::IsMainThread());
  TThreadPtr<TSimpleThread> thread;
  if (param.CallQueue) {
    thread = TThread::Create<TBriskThread>(false);
  } else {
    thread = TThread::Create<TWorker>();
  }
  TGate inReport;
  std::atomic<bool> once{false};
  std::atomic<int> served{0};
  thread->SetStallWatch(20ms, [&](const TStallReport& AReport) {
    if (AReport.Kind != TStallKind::skRunning || once.exchange(true)) return;
    inReport.Open();
    if (param.Reach == TReach::Synchronize) {
      TThread::Synchronize([&] { ++served; });
    } else {
      served += TThread::Invoke([] { return 1; });
    }
  });
  // A call that lasts until its report has begun.
  const auto stall = [&] { inReport.Wait(); };
  if (param.CallQueue) {
    static_cast<TBriskThread&>(*thread).Queue(stall);
  } else {
    thread->ExeProcInThread(stall);
  }
  ASSERT_TRUE(inReport.Wait());
  {
    const test::TWatchdog guard("the release of a thread whose report waits for the main thread");
    thread.reset();
  }
  EXPECT_EQ(served.load(), 1) << "the report's hand-over ran once, within the release";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallReportReachingTheMainThread,
    ::testing::Values(TReleaseCase{"CallQueueSynchronize", true, TReach::Synchronize},
                      TReleaseCase{"CallQueueInvoke", true, TReach::Invoke},
                      TReleaseCase{"WorkerSynchronize", false, TReach::Synchronize}),
    [](const auto& AInfo) { return std::string(AInfo.param.Case); });

// Two threads switch a watch off at once while a report of it runs: the one
// that finds the watch off already waits for the report all the same, so
// that it may release the thread as soon as it returns.
TEST(BriskDiagnostics, EveryClearStallWatchWaitsForTheReportUnderWay) {
  auto thread = TThread::Create<TBriskThread>(false);
  TBriskThread* const raw = thread.get();
  TGate inReport;
  TGate mayReturn;
  std::atomic<bool> reportRuns{false};
  thread->SetStallWatch(20ms, [&](const TStallReport& AReport) {
    if (AReport.Kind != TStallKind::skRunning) return;
    reportRuns.store(true);
    inReport.Open();
    EXPECT_TRUE(mayReturn.Wait());
    reportRuns.store(false);
  });
  thread->Queue([&] { inReport.Wait(); });
  ASSERT_TRUE(inReport.Wait());

  std::thread first([&] { raw->ClearStallWatch(); });
  // The first has switched the watch off, and waits for the report.
  ASSERT_TRUE(EventuallyTrue([] { return TStallWatch::Watchdog().Watched == 0; }));
  std::atomic<bool> probed{false};
  test::TProbedThread probe;
  std::atomic<bool> returned{false};
  std::atomic<bool> reportOutlivedClear{false};
  std::thread second([&] {
    probe = test::TProbedThread::Current();
    probed.store(true);
    raw->ClearStallWatch();
    reportOutlivedClear.store(reportRuns.load());
    thread.reset();
    returned.store(true);
  });
  // Until the second has come back, or waits on its own stack for the report.
  EXPECT_TRUE(EventuallyTrue(
      [&] { return returned.load() || (probed.load() && probe.BlockedOnOwnStack()); }));
  mayReturn.Open();
  first.join();
  second.join();
  EXPECT_FALSE(reportOutlivedClear.load())
      << "ClearStallWatch returned while a report of its watch still ran";
}

// The main thread's wait for a call stops its clock while the main thread
// serves a hand-over, which is its own work: a short call is not blamed for
// a long hand-over served during the wait, from the test's own level or from
// inside a hand-over; a wait that stays long without serving is reported.
struct TServingWaitCase {
  const char* Case;
  bool LongCall;  // the call lasts until its caller's wait has been reported
  bool Nested;    // the wait is made inside a hand-over that the main thread runs
};

void PrintTo(const TServingWaitCase& ACase, std::ostream* AOut) { *AOut << ACase.Case; }

class MainThreadWaitWhileServing : public ::testing::TestWithParam<TServingWaitCase> {};

TEST_P(MainThreadWaitWhileServing, CountsOnlyTheTimeNotServing) {
  using std::chrono::steady_clock;
  const TServingWaitCase& param = GetParam();
  ASSERT_TRUE(TThread::IsMainThread());
  constexpr auto kLimit = 50ms;
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetName("A");
  TStallLog log;
  TGate waitReported;
  thread->SetStallWatch(kLimit, log.Callback([&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skWaiting) waitReported.Open();
  }));
  // Handed to the main thread before the wait, so that the wait serves it
  // from its start: keeps the main thread busy for several limits and until
  // the watchdog has looked again after them; with a short call, also until
  // the call is over, so that nothing of the wait is left after it.
  TGate handOverBegun;
  TGate callEnding;
  steady_clock::duration served{};
  const auto longHandOver = [&] {
    const steady_clock::time_point begun = steady_clock::now();
    handOverBegun.Open();
    while (steady_clock::now() - begun < 4 * kLimit) std::this_thread::sleep_for(kLimit / 10);
    EXPECT_TRUE(test::WatchdogLooks(2));
    if (!param.LongCall) {
      EXPECT_TRUE(callEnding.Wait());
    }
    served = steady_clock::now() - begun;
  };
  steady_clock::duration waited{};
  const auto wait = [&] {
    TThread::Queue(longHandOver);
    const steady_clock::time_point begun = steady_clock::now();
    thread->Synchronize([&] {
      // Runs while the main thread serves; a long call lasts until its
      // caller's wait has been reported.
      EXPECT_TRUE(handOverBegun.Wait());
      if (param.LongCall) {
        EXPECT_TRUE(waitReported.Wait());
      } else {
        callEnding.Open();
      }
    });
    waited = steady_clock::now() - begun;
  };
  if (param.Nested) {
    TThread::Queue(wait);
    EXPECT_TRUE(TThread::CheckSynchronize());
  } else {
    wait();
  }
  ASSERT_TRUE(handOverBegun.IsOpen());

  if (param.LongCall) {
    ASSERT_TRUE(log.WaitFor(TStallKind::skWaitOver));
    const TStallReport over = log.Of(TStallKind::skWaitOver).at(0);
    EXPECT_GE(log.Of(TStallKind::skWaiting).at(0).Elapsed, kLimit);
    EXPECT_LE(over.Elapsed, waited - served) << "the time served was counted as waiting";
  } else {
    // Looks enough for a wait left marked, or one timed with the hand-over.
    ASSERT_TRUE(test::WatchdogLooks(3));
    for (const TStallReport& report : log.Of(TStallKind::skWaiting)) {
      ADD_FAILURE() << "blames a short call: " << report.ToString();
    }
  }
  thread->ClearStallWatch();
}

INSTANTIATE_TEST_SUITE_P(Cases, MainThreadWaitWhileServing,
                         ::testing::Values(TServingWaitCase{"ShortCall", false, false},
                                           TServingWaitCase{"LongCall", true, false},
                                           TServingWaitCase{"ShortCallNested", false, true},
                                           TServingWaitCase{"LongCallNested", true, true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Case); });

TEST(WorkerDiagnostics, RunThatRunsTooLongIsReported) {
  auto worker = TThread::Create<TWorker>();
  TStallLog log;
  TGate stalled;
  worker->SetStallWatch(20ms, log.Callback([&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skRunning) stalled.Open();
  }));
  const int line = __LINE__ + 1;
  worker->ExeProcInThread([&] { stalled.Wait(); });
  ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));
  worker->ClearStallWatch();
  const std::vector<TStallReport> runningReports = log.Of(TStallKind::skRunning);
  ASSERT_EQ(runningReports.size(), 1U);
  EXPECT_EQ(runningReports[0].Thread, worker->Name());
  ExpectOriginAt(runningReports[0].Origin, line);
  EXPECT_EQ(log.Of(TStallKind::skFinished).size(), 1U);
}

TEST(BriskDiagnostics, StallWatchRefusesAMeaninglessSetting) {
  auto thread = TThread::Create<TBriskThread>(false);
  EXPECT_THROW(thread->SetStallWatch(0ms, [](const TStallReport&) {}), Exception);
  EXPECT_THROW(thread->SetStallWatch(10ms, TOnStall()), Exception);
  // Still usable and untimed afterwards.
  thread->Synchronize([] {});
  EXPECT_EQ(thread->Counters().Ran, 1U);
}

// ----------------------------------------------------- thread assertions ---

TEST(BriskDiagnostics, AssertionsNameTheThreadAndTheCallersLine) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetName("TAsserted");
  // Running by now, so that its kernel id is known.
  thread->Synchronize([] {});
  int line = 0;
  try {
    line = __LINE__ + 1;
    thread->AssertWorkerThread();
    ADD_FAILURE() << "the test's thread passed as the worker";
  } catch (const EWrongThread& E) {
    const std::string message = E.what();
    EXPECT_NE(message.find("must run on the worker of TAsserted (tid " +
                           std::to_string(thread->SystemThreadID()) + ")"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(std::string(__FILE__) + ":" + std::to_string(line)), std::string::npos)
        << message;
    EXPECT_NE(message.find("(tid " + std::to_string(CurrentTid()) + ")"), std::string::npos)
        << message;
  }
  EXPECT_NO_THROW(thread->AssertNotWorkerThread());
  EXPECT_NO_THROW(thread->Invoke([&] { thread->AssertWorkerThread(); }));
  try {
    thread->Invoke([&] {
      line = __LINE__ + 1;
      thread->AssertNotWorkerThread();
    });
    ADD_FAILURE() << "the worker passed as another thread";
  } catch (const EWrongThread& E) {
    const std::string message = E.what();
    EXPECT_NE(message.find("must not run on the worker of TAsserted"), std::string::npos)
        << message;
    EXPECT_NE(message.find(std::string(__FILE__) + ":" + std::to_string(line)), std::string::npos)
        << message;
  }
}

// ------------------------------------------------- the record of a call ---

TEST(BriskDiagnostics, DebugTextKeepsTextAndLineThroughMoves) {
  struct TCase {
    const char* Text;
  };
  for (const TCase& c : {TCase{""}, TCase{"some text"}}) {
    const TSourceLocation here = TSourceLocation::current();
    TDebugText text(c.Text, here);
    TDebugText moved(std::move(text));
    EXPECT_EQ(moved.View(), c.Text);
    EXPECT_STREQ(moved.Where().file_name(), here.file_name());
    EXPECT_EQ(moved.Where().line(), here.line());
    TDebugText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.View(), c.Text);
    EXPECT_EQ(assigned.Where().line(), here.line());
  }
  EXPECT_EQ(TDebugText().Where().line(), 0U);
}

}  // namespace
}  // namespace brisk

namespace brisk {
namespace {

// The calls behind a stalled one may have been taken with it in one batch,
// which only the worker may look into: the report still finds the oldest.
TEST(BriskDiagnostics, StallReportFindsTheOldestCallInTheBatchInHand) {
  TGate first;
  TGate entered;
  TGate release;
  TStallLog log;
  auto worker = TThread::Create<TBriskThread>(false);
  worker->SetStallWatch(std::chrono::hours(1), log.Callback());
  // Held in a first call while the next three are queued: the worker then
  // takes all three at once.
  worker->Queue([&] { EXPECT_TRUE(first.Wait()); });
  worker->Queue(
      [&] {
        entered.Open();
        EXPECT_TRUE(release.Wait());
      },
      "stalls");
  const std::uint_least32_t oldestLine = TSourceLocation::current().line() + 1;
  worker->Queue([] {}, "first behind");
  worker->Queue([] {}, "second behind");
  first.Open();
  ASSERT_TRUE(entered.Wait());
  worker->SetStallWatch(20ms, log.Callback());
  ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  const TStallReport report = log.Of(TStallKind::skRunning).front();
  release.Open();
  worker->Synchronize([] {});
  worker->ClearStallWatch();
  EXPECT_EQ(report.Backlog, 2U);
  ASSERT_TRUE(report.Oldest.has_value()) << report.ToString();
  EXPECT_EQ(report.Oldest->Origin.Where.line(), oldestLine);
  // Untimed: the hand-overs carry no time.
  EXPECT_FALSE(report.Oldest->Age.has_value());
  EXPECT_TRUE(report.Waiters.empty());
}

// A stalled call's report carries its evidence: how many calls wait behind
// it, the oldest of them with its line, thread and age, and every thread
// blocked on the stalled one, through a thread that waits for it in turn.
TEST(BriskDiagnostics, StallReportNamesTheOldestCallAndTheChainOfWaiters) {
  constexpr auto kNever = std::chrono::hours(1);
  TGate entered;
  TGate release;
  TStallLog log;
  auto worker = TThread::Create<TBriskThread>(false);
  auto relay = TThread::Create<TBriskThread>(false);
  // Timed, so that the report knows how long the oldest call has waited.
  worker->SetOnFailure([](const TFailureReport&) {});
  // Both watched from the start, so that the waits on them are published;
  // the limit is lowered once everything waits.
  worker->SetStallWatch(kNever, log.Callback());
  relay->SetStallWatch(kNever, [](const TStallReport&) {});
  worker->Queue(
      [&] {
        entered.Open();
        EXPECT_TRUE(release.Wait());
      },
      "stalls");
  ASSERT_TRUE(entered.Wait());
  const std::uint_least32_t oldestLine = TSourceLocation::current().line() + 1;
  worker->Queue([] {}, "behind");
  worker->Queue([] {}, "behind");
  std::int32_t directTid = 0;
  std::int32_t chainedTid = 0;
  std::uint_least32_t directLine = 0;
  std::uint_least32_t relayLine = 0;
  std::uint_least32_t chainedLine = 0;
  test::TLatch named(2);
  std::thread direct([&] {
    directTid = CurrentTid();
    named.count_down();
    directLine = TSourceLocation::current().line() + 1;
    worker->Synchronize([] {}, "waits directly");
  });
  relay->Queue([&] {
    relayLine = TSourceLocation::current().line() + 1;
    worker->Synchronize([] {}, "relays");
  });
  std::thread chained([&] {
    chainedTid = CurrentTid();
    named.count_down();
    chainedLine = TSourceLocation::current().line() + 1;
    relay->Synchronize([] {}, "waits through the relay");
  });
  named.wait();
  // No event tells that a caller has begun its wait; its call in the queue
  // does (the wait is published before the append).
  ASSERT_TRUE(EventuallyTrue([&] { return worker->Counters().Pending == 4; }));
  ASSERT_TRUE(EventuallyTrue([&] { return relay->Counters().Pending == 1; }));
  worker->SetStallWatch(20ms, log.Callback());
  ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  const TStallReport report = log.Of(TStallKind::skRunning).front();
  release.Open();
  direct.join();
  chained.join();
  worker->ClearStallWatch();
  relay->ClearStallWatch();

  EXPECT_EQ(report.Backlog, 4U);
  ASSERT_TRUE(report.Oldest.has_value());
  EXPECT_EQ(report.Oldest->Origin.Where.line(), oldestLine);
  EXPECT_EQ(report.Oldest->Origin.ThreadID, CurrentTid());
  ASSERT_TRUE(report.Oldest->Age.has_value());
  EXPECT_GT(report.Oldest->Age->count(), 0);
  struct TExpected {
    std::int32_t Tid;
    std::uint_least32_t Line;
    std::size_t Depth;
    std::int32_t WaitsFor;
  };
  const std::vector<TExpected> expected{
      {directTid, directLine, 1, worker->SystemThreadID()},
      {relay->SystemThreadID(), relayLine, 1, worker->SystemThreadID()},
      {chainedTid, chainedLine, 2, relay->SystemThreadID()},
  };
  ASSERT_EQ(report.Waiters.size(), expected.size());
  for (const TExpected& want : expected) {
    const auto found = std::find_if(
        report.Waiters.begin(), report.Waiters.end(),
        [&](const TStallWaiter& AWaiter) { return AWaiter.Origin.ThreadID == want.Tid; });
    ASSERT_NE(found, report.Waiters.end()) << "tid " << want.Tid << " is not among the waiters";
    EXPECT_EQ(found->Origin.Where.line(), want.Line);
    EXPECT_EQ(found->Depth, want.Depth);
    EXPECT_EQ(found->WaitsFor, want.WaitsFor);
  }
  // Nearest first: the chained waiter after the one it waits for.
  EXPECT_EQ(report.Waiters.back().Depth, 2U);
  const std::string text = report.ToString();
  EXPECT_NE(text.find("4 waiting behind it; the oldest handed over "), std::string::npos) << text;
  EXPECT_NE(text.find(":" + std::to_string(oldestLine) + " in "), std::string::npos) << text;
  EXPECT_NE(text.find("; waited on by "), std::string::npos) << text;
  EXPECT_NE(text.find("waiting for tid " + std::to_string(relay->SystemThreadID())),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace brisk
