#include "brisk/framework/uSimpleThread.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using test::EventuallyTrue;
using test::StaysFalse;
using test::TGate;
using test::TLiveCounter;
using test::TRecorder;
using test::TWatchdog;
using Clock = std::chrono::steady_clock;

// Counts the runs of one procedure and the thread of the last one.
class TRuns {
 public:
  void Record() {
    // Notified under the lock: a waiter may destroy this object as soon as it
    // sees the count, and must not find the worker still inside notify_all.
    std::lock_guard<std::mutex> guard(FMutex);
    ++FCount;
    FThread = std::this_thread::get_id();
    FChanged.notify_all();
  }
  TProcRef Proc() {
    return TProcRef([this] { Record(); });
  }
  int Count() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FCount;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FThread;
  }
  // True when at least `ACount` runs happened within the patience bound.
  bool WaitForCount(int ACount) {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, test::kPatience, [&] { return FCount >= ACount; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FCount = 0;           // guarded by FMutex
  std::thread::id FThread;  // guarded by FMutex
};

// A failure that carries a serial number, so that HandleException can tell
// that it received the very object the procedure threw.
class TTaggedError : public Exception {
 public:
  TTaggedError(const std::string& AMessage, int ASerial) : Exception(AMessage), Serial(ASerial) {}
  int Serial;
};

// What a probe thread's hooks saw; outlives the thread object.
struct TLoopLog {
  std::atomic<int> BeforeLoopRuns{0};
  std::atomic<int> AfterLoopRuns{0};
  std::atomic<std::thread::id> BeforeLoopThread{};
  std::atomic<std::thread::id> AfterLoopThread{};
  TGate BeforeLoopDone;
  TGate* HoldBeforeLoop = nullptr;  // set before Create: BeforeLoop waits for it

  // HandleException: what it received and how many debug reports had arrived.
  TRecorder Handled;
  std::atomic<int> HandledSerial{-1};
  std::atomic<bool> HandledAnException{false};
  std::atomic<int> ReportsBeforeHandled{-1};
  TRecorder* Reports = nullptr;  // the debug recorder to count, if any
  std::atomic<bool> ThrowFromHandleException{false};

  TRuns* MethodRuns = nullptr;  // what TProbeThread::Work records into
};

class TProbeThread : public TSimpleThread {
 public:
  explicit TProbeThread(TLoopLog& ALog, bool AAllowedActiveX = false)
      : TSimpleThread(AAllowedActiveX), FLog(ALog) {}

  using TSimpleThread::DoOnStatusMsg;
  using TSimpleThread::SleepExceptStopped;
  using TSimpleThread::WaitThreadStop;

  void Work() { FLog.MethodRuns->Record(); }
  TMethod WorkMethod() { return TMethod::Of<&TProbeThread::Work>(this); }

 protected:
  void BeforeLoop() override {
    FLog.BeforeLoopThread.store(std::this_thread::get_id());
    if (FLog.HoldBeforeLoop != nullptr) FLog.HoldBeforeLoop->Wait();
    FLog.BeforeLoopRuns.fetch_add(1);
    FLog.BeforeLoopDone.Open();
  }
  void AfterLoop() override {
    FLog.AfterLoopThread.store(std::this_thread::get_id());
    FLog.AfterLoopRuns.fetch_add(1);
  }
  void HandleException(const std::exception& E) override {
    if (FLog.Reports != nullptr) {
      FLog.ReportsBeforeHandled.store(static_cast<int>(FLog.Reports->Messages().size()));
    }
    if (const auto* tagged = dynamic_cast<const TTaggedError*>(&E)) {
      FLog.HandledSerial.store(tagged->Serial);
    }
    FLog.HandledAnException.store(dynamic_cast<const Exception*>(&E) != nullptr);
    FLog.Handled.Callback()(E.what());
    if (FLog.ThrowFromHandleException.load()) throw Exception("HandleException failed");
  }

 private:
  TLoopLog& FLog;
};

// The most-derived class whose name the failure report carries.
class TMyThread : public TProbeThread {
 public:
  using TProbeThread::TProbeThread;
};

// Hands over a closure and waits for it: every earlier hand-over that was
// going to run has run by then.
bool Flush(TSimpleThread& AThread) {
  // The closure shares the gate: the worker may still be inside Open when the
  // wait here returns, and the stored closure keeps the gate alive until then.
  const auto ran = std::make_shared<TGate>();
  AThread.ExeProcInThread(TProcRef([ran] { ran->Open(); }));
  return ran->Wait();
}

// Holds the worker inside a run until Release.
class TRunHolder {
 public:
  TProcRef Proc() {
    return TProcRef([this] {
      FEntered.Open();
      FRelease.Wait();
    });
  }
  bool WaitEntered() { return FEntered.Wait(); }
  void Release() { FRelease.Open(); }

 private:
  TGate FEntered;
  TGate FRelease;
};

TRuns* gPlainRuns = nullptr;
void PlainProc() { gPlainRuns->Record(); }

// ------------------------------------------------------- construction ---

class TSimpleThreadConstruction : public ::testing::TestWithParam<bool> {};

TEST_P(TSimpleThreadConstruction, BeforeLoopRunsOnceInTheWorkerAndNothingElse) {
  TLoopLog log;
  TRuns runs;
  log.MethodRuns = &runs;
  auto thread = TThread::Create<TProbeThread>(log, /*AAllowedActiveX=*/GetParam());
  ASSERT_TRUE(log.BeforeLoopDone.Wait());
  EXPECT_EQ(log.BeforeLoopRuns.load(), 1);
  EXPECT_EQ(log.BeforeLoopThread.load(), thread->ThreadID());
  EXPECT_NE(log.BeforeLoopThread.load(), std::this_thread::get_id());
  EXPECT_EQ(runs.Count(), 0);
  EXPECT_FALSE(thread->WaitStop());
  EXPECT_EQ(thread->TagID(), 0);
  EXPECT_EQ(thread->Param(), 0);
  EXPECT_FALSE(thread->Finished());
  EXPECT_EQ(log.AfterLoopRuns.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ActiveX, TSimpleThreadConstruction, ::testing::Bool());

// ----------------------------------------------------------- hand-over ---

enum class TKind { Plain, Method, Closure };

class TSimpleThreadKinds : public ::testing::TestWithParam<TKind> {
 protected:
  void HandOver(TProbeThread& AThread, TRuns& ARuns) {
    switch (GetParam()) {
      case TKind::Plain:
        gPlainRuns = &ARuns;
        AThread.ExeProcInThread(&PlainProc);
        break;
      case TKind::Method:
        AThread.ExeProcInThread(AThread.WorkMethod());
        break;
      case TKind::Closure:
        AThread.ExeProcInThread(ARuns.Proc());
        break;
    }
  }
};

TEST_P(TSimpleThreadKinds, OneHandOverRunsOnceInTheWorker) {
  TLoopLog log;
  TRuns runs;
  log.MethodRuns = &runs;
  auto thread = TThread::Create<TProbeThread>(log);
  ASSERT_TRUE(log.BeforeLoopDone.Wait());
  HandOver(*thread, runs);
  ASSERT_TRUE(runs.WaitForCount(1));
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(runs.Count(), 1);
  EXPECT_EQ(runs.Thread(), thread->ThreadID());
  EXPECT_NE(runs.Thread(), std::this_thread::get_id());
}

TEST_P(TSimpleThreadKinds, HandOverRightAfterConstructionRuns) {
  TLoopLog log;
  TRuns runs;
  log.MethodRuns = &runs;
  auto thread = TThread::Create<TProbeThread>(log);
  HandOver(*thread, runs);
  ASSERT_TRUE(runs.WaitForCount(1));
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(runs.Count(), 1);
}

TEST_P(TSimpleThreadKinds, HandOverBeforeTheFirstWaitRunsWhenTheWorkerGetsThere) {
  TLoopLog log;
  TRuns runs;
  TGate holdBeforeLoop;
  log.MethodRuns = &runs;
  log.HoldBeforeLoop = &holdBeforeLoop;
  auto thread = TThread::Create<TProbeThread>(log);
  HandOver(*thread, runs);  // the worker is still in BeforeLoop
  EXPECT_EQ(runs.Count(), 0);
  holdBeforeLoop.Open();
  ASSERT_TRUE(runs.WaitForCount(1));
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(runs.Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TSimpleThreadKinds,
                         ::testing::Values(TKind::Plain, TKind::Method, TKind::Closure),
                         [](const ::testing::TestParamInfo<TKind>& AInfo) {
                           switch (AInfo.param) {
                             case TKind::Plain:
                               return "Plain";
                             case TKind::Method:
                               return "Method";
                             case TKind::Closure:
                               return "Closure";
                           }
                           return "Unknown";
                         });

TEST(TSimpleThreadMerge, TwoHandOversBeforeTheFirstRunGiveOneRunOfTheLater) {
  TLoopLog log;
  TGate holdBeforeLoop;
  log.HoldBeforeLoop = &holdBeforeLoop;
  auto thread = TThread::Create<TProbeThread>(log);
  TRuns earlier;
  TRuns later;
  thread->ExeProcInThread(earlier.Proc());
  thread->ExeProcInThread(later.Proc());
  holdBeforeLoop.Open();
  ASSERT_TRUE(later.WaitForCount(1));
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(earlier.Count(), 0);
  EXPECT_EQ(later.Count(), 1);
}

class TSimpleThreadDuringRun : public ::testing::TestWithParam<int> {};

TEST_P(TSimpleThreadDuringRun, HandOversDuringARunGiveExactlyOneFurtherRunOfTheLast) {
  const int handOvers = GetParam();
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TRunHolder holder;
  thread->ExeProcInThread(holder.Proc());
  ASSERT_TRUE(holder.WaitEntered());

  std::vector<TRuns> runs(static_cast<std::size_t>(handOvers));
  for (TRuns& each : runs) thread->ExeProcInThread(each.Proc());
  holder.Release();

  ASSERT_TRUE(runs.back().WaitForCount(1));
  ASSERT_TRUE(Flush(*thread));
  for (int i = 0; i + 1 < handOvers; ++i) EXPECT_EQ(runs[i].Count(), 0) << "hand-over " << i;
  EXPECT_EQ(runs.back().Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(HandOvers, TSimpleThreadDuringRun, ::testing::Values(1, 2, 5));

// Its method holds the first run until released; later runs pass straight on.
class TGatedThread : public TProbeThread {
 public:
  using TProbeThread::TProbeThread;
  TGate Entered;
  TGate Release;
  std::atomic<int> Runs{0};

  void GatedWork() {
    if (Runs.fetch_add(1) == 0) {
      Entered.Open();
      Release.Wait();
    }
  }
  TMethod GatedMethod() { return TMethod::Of<&TGatedThread::GatedWork>(this); }
};

TEST(TSimpleThreadMerge, TheSameMethodHandedOverDuringItsRunRunsOnceMore) {
  // The call queue's pattern: every caller hands over the one method again.
  TLoopLog log;
  auto thread = TThread::Create<TGatedThread>(log);
  thread->ExeProcInThread(thread->GatedMethod());
  ASSERT_TRUE(thread->Entered.Wait());
  for (int i = 0; i < 5; ++i) thread->ExeProcInThread(thread->GatedMethod());
  thread->Release.Open();
  ASSERT_TRUE(EventuallyTrue([&] { return thread->Runs.load() >= 2; }));
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(thread->Runs.load(), 2);
}

// Its method hands itself over again until it has run `Target` times.
class TRepeatingThread : public TProbeThread {
 public:
  TRepeatingThread(TLoopLog& ALog, int ATarget) : TProbeThread(ALog), FTarget(ATarget) {}
  TGate Done;
  int Runs = 0;  // worker only until Done opens

  void Repeat() {
    ++Runs;
    if (Runs < FTarget) {
      ExeProcInThread(TMethod::Of<&TRepeatingThread::Repeat>(this));
    } else {
      Done.Open();
    }
  }

 private:
  const int FTarget;
};

TEST(TSimpleThreadRepeat, AProcedureThatHandsItselfOverRepeatsUntilItStops) {
  TLoopLog log;
  auto thread = TThread::Create<TRepeatingThread>(log, 1000);
  thread->ExeProcInThread(TMethod::Of<&TRepeatingThread::Repeat>(thread.get()));
  ASSERT_TRUE(thread->Done.Wait());
  ASSERT_TRUE(Flush(*thread));
  EXPECT_EQ(thread->Runs, 1000);
}

// The park hooks run on the worker, so what they hand over marks the next
// run instead of setting the event; the park must see it all the same.
enum class TParkHook { ParkLimit, ParkedLong };

class TParkHookThread : public TSimpleThread {
 public:
  explicit TParkHookThread(TParkHook AHook) : TSimpleThread(false), FHook(AHook) {}

  TGate Ran;

 protected:
  std::uint32_t ParkLimit() override {
    if (FHook == TParkHook::ParkLimit) HandOverOnce();
    // A short timed park until the hand-over is made: ParkedLong comes soon.
    return FHandedOver ? INFINITE : 1;
  }
  void ParkedLong() override {
    if (FHook == TParkHook::ParkedLong) HandOverOnce();
  }

 private:
  void HandOverOnce() {
    if (FHandedOver) return;
    FHandedOver = true;
    ExeProcInThread([this] { Ran.Open(); });
  }

  const TParkHook FHook;
  bool FHandedOver = false;  // worker only
};

class TSimpleThreadParkHooks : public ::testing::TestWithParam<TParkHook> {};

TEST_P(TSimpleThreadParkHooks, AHandOverFromAParkHookRunsWithoutAnotherWake) {
  auto thread = TThread::Create<TParkHookThread>(GetParam());
  EXPECT_TRUE(thread->Ran.Wait()) << "the worker parked on its own hand-over";
}

INSTANTIATE_TEST_SUITE_P(Hooks, TSimpleThreadParkHooks,
                         ::testing::Values(TParkHook::ParkLimit, TParkHook::ParkedLong),
                         [](const ::testing::TestParamInfo<TParkHook>& AInfo) {
                           return AInfo.param == TParkHook::ParkLimit ? "ParkLimit" : "ParkedLong";
                         });

TEST(TSimpleThreadClosure, StaysReferencedUntilTheNextClosureReplacesIt) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TLiveCounter live;
  TGate ran;
  TProcRef closure([token = live.Token(), &ran] { ran.Open(); });
  thread->ExeProcInThread(closure);
  ASSERT_TRUE(ran.Wait());
  ASSERT_TRUE(EventuallyTrue([&] { return closure.UseCount() == 2; }))
      << "the run's own reference was not released";

  TRuns plain;
  gPlainRuns = &plain;
  thread->ExeProcInThread(&PlainProc);
  ASSERT_TRUE(plain.WaitForCount(1));
  EXPECT_EQ(closure.UseCount(), 2) << "a plain hand-over released the stored closure";
  EXPECT_EQ(live.Alive(), 1);

  TRuns next;
  thread->ExeProcInThread(next.Proc());
  EXPECT_EQ(closure.UseCount(), 1);
  ASSERT_TRUE(next.WaitForCount(1));
  closure = TProcRef();
  EXPECT_EQ(live.Alive(), 0);
  EXPECT_EQ(plain.Count(), 1);
}

TEST(TSimpleThreadClosure, DestructionReleasesTheStoredClosure) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TLiveCounter live;
  TGate ran;
  thread->ExeProcInThread(TProcRef([token = live.Token(), &ran] { ran.Open(); }));
  ASSERT_TRUE(ran.Wait());
  TRuns plain;
  gPlainRuns = &plain;
  thread->ExeProcInThread(&PlainProc);
  ASSERT_TRUE(plain.WaitForCount(1));
  EXPECT_EQ(live.Alive(), 1);
  thread.reset();
  EXPECT_EQ(live.Alive(), 0);
  EXPECT_EQ(plain.Count(), 1) << "destruction ran the stored procedure again";
}

// Handed over as it is, a lambda is a closure, with captures or without: it
// replaces the stored closure. A function pointer takes the plain form, which
// leaves the stored closure alone.
struct TCallableCase {
  const char* Name;
  void (*HandOver)(TSimpleThread& AThread);  // hands over a call of PlainProc's
  bool TakenAsClosure;
};

class TSimpleThreadCallables : public ::testing::TestWithParam<TCallableCase> {};

TEST_P(TSimpleThreadCallables, ALambdaIsAClosureAndAFunctionPointerThePlainForm) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TLiveCounter live;
  TGate ran;
  thread->ExeProcInThread(TProcRef([token = live.Token(), &ran] { ran.Open(); }));
  ASSERT_TRUE(ran.Wait());

  TRuns runs;
  gPlainRuns = &runs;
  GetParam().HandOver(*thread);
  ASSERT_TRUE(runs.WaitForCount(1));
  EXPECT_EQ(runs.Thread(), thread->ThreadID());
  // The run of the first closure, and its own reference, ended before this
  // run began: only the stored reference can be left.
  if (GetParam().TakenAsClosure) {
    EXPECT_EQ(live.Alive(), 0) << "the stored closure was not replaced";
  } else {
    EXPECT_EQ(live.Alive(), 1) << "a plain hand-over replaced the stored closure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TSimpleThreadCallables,
    ::testing::Values(
        TCallableCase{
            "LambdaWithoutCaptures",
            [](TSimpleThread& AThread) { AThread.ExeProcInThread([] { gPlainRuns->Record(); }); },
            true},
        TCallableCase{"LambdaWithCaptures",
                      [](TSimpleThread& AThread) {
                        AThread.ExeProcInThread([runs = gPlainRuns] { runs->Record(); });
                      },
                      true},
        TCallableCase{"StdFunction",
                      [](TSimpleThread& AThread) {
                        AThread.ExeProcInThread(std::function<void()>(&PlainProc));
                      },
                      true},
        TCallableCase{"FunctionPointer",
                      [](TSimpleThread& AThread) { AThread.ExeProcInThread(&PlainProc); }, false},
        TCallableCase{"FunctionName",
                      [](TSimpleThread& AThread) { AThread.ExeProcInThread(PlainProc); }, false},
        TCallableCase{
            "LambdaTurnedIntoAPointer",
            [](TSimpleThread& AThread) { AThread.ExeProcInThread(+[] { gPlainRuns->Record(); }); },
            false}),
    [](const ::testing::TestParamInfo<TCallableCase>& AInfo) {
      return std::string(AInfo.param.Name);
    });

// ------------------------------------------------------------- failures ---

struct TReportCase {
  const char* Name;
  std::int32_t TagID;
  std::int32_t Param;
  bool StandardError;  // std::runtime_error instead of an Exception
  const char* Expected;
};

class TSimpleThreadReport : public ::testing::TestWithParam<TReportCase> {};

TEST_P(TSimpleThreadReport, FourLinesThenHandleExceptionThenTheNextHandOver) {
  const TReportCase& param = GetParam();
  TLoopLog log;
  TRecorder reports;
  log.Reports = &reports;
  auto thread = TThread::Create<TMyThread>(log);
  thread->SetTagID(param.TagID);
  thread->SetParam(param.Param);
  thread->SetOnDebugMsg(reports.Callback());

  if (param.StandardError) {
    thread->ExeProcInThread(TProcRef([] { throw std::runtime_error("boom"); }));
  } else {
    thread->ExeProcInThread(TProcRef([] { throw TTaggedError("boom", 17); }));
  }
  ASSERT_TRUE(log.Handled.WaitForCount(1));
  ASSERT_EQ(reports.Messages().size(), 1u);
  EXPECT_EQ(reports.Messages()[0], param.Expected);
  EXPECT_EQ(log.ReportsBeforeHandled.load(), 1) << "HandleException ran before the report";
  EXPECT_EQ(log.Handled.Messages(), std::vector<std::string>{"boom"});
  if (!param.StandardError) {
    EXPECT_EQ(log.HandledSerial.load(), 17);
  }

  TRuns next;
  thread->ExeProcInThread(next.Proc());
  ASSERT_TRUE(next.WaitForCount(1)) << "the thread stopped serving after a failure";
  EXPECT_EQ(reports.Messages().size(), 1u);
  EXPECT_FALSE(thread->Finished());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TSimpleThreadReport,
    ::testing::Values(TReportCase{"NegativeTag", -7, 0, false,
                                  "ClassName:TMyThread\r\nTagID:-7\r\nParam:0\r\nErrMsg:boom\r\n"},
                      TReportCase{"TaskThreadTwo", 2, 0, false,
                                  "ClassName:TMyThread\r\nTagID:2\r\nParam:0\r\nErrMsg:boom\r\n"},
                      TReportCase{"Extremes", INT32_MIN, INT32_MAX, false,
                                  "ClassName:TMyThread\r\nTagID:-2147483648\r\nParam:2147483647\r\n"
                                  "ErrMsg:boom\r\n"},
                      TReportCase{
                          "SmallestIntegers", INT32_MIN, INT32_MIN, true,
                          "ClassName:TMyThread\r\nTagID:-2147483648\r\nParam:-2147483648\r\n"
                          "ErrMsg:boom\r\n"},
                      TReportCase{"NegativeParam", 0, -1, false,
                                  "ClassName:TMyThread\r\nTagID:0\r\nParam:-1\r\nErrMsg:boom\r\n"},
                      TReportCase{"StandardError", 5, 6, true,
                                  "ClassName:TMyThread\r\nTagID:5\r\nParam:6\r\nErrMsg:boom\r\n"}),
    [](const ::testing::TestParamInfo<TReportCase>& AInfo) { return AInfo.param.Name; });

TEST(TSimpleThreadFailure, WithoutDebugCallbackTheReportIsDroppedAndHandleExceptionStillRuns) {
  TLoopLog log;
  auto thread = TThread::Create<TMyThread>(log);
  thread->ExeProcInThread(TProcRef([] { throw TTaggedError("quiet", 3); }));
  ASSERT_TRUE(log.Handled.WaitForCount(1));
  EXPECT_EQ(log.HandledSerial.load(), 3);
  TRuns next;
  thread->ExeProcInThread(next.Proc());
  EXPECT_TRUE(next.WaitForCount(1));
}

class TSimpleThreadNullProc : public ::testing::TestWithParam<TKind> {};

TEST_P(TSimpleThreadNullProc, FailsWithAnExceptionReportedLikeAnyOther) {
  TLoopLog log;
  TRecorder reports;
  auto thread = TThread::Create<TMyThread>(log);
  thread->SetOnDebugMsg(reports.Callback());
  switch (GetParam()) {
    case TKind::Plain:
      thread->ExeProcInThread(TSimpleThread::TGeneralProc{nullptr});
      break;
    case TKind::Method:
      thread->ExeProcInThread(TMethod{});
      break;
    case TKind::Closure:
      thread->ExeProcInThread(TProcRef{});
      break;
  }
  ASSERT_TRUE(log.Handled.WaitForCount(1));
  EXPECT_TRUE(log.HandledAnException.load()) << "not an Exception";
  ASSERT_EQ(reports.Messages().size(), 1u);
  const std::string report = reports.Messages()[0];
  const std::string head = "ClassName:TMyThread\r\nTagID:0\r\nParam:0\r\nErrMsg:";
  EXPECT_EQ(report.substr(0, head.size()), head) << report;
  EXPECT_NE(report.find("no procedure"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  EXPECT_EQ(report, head + "no procedure was handed over\r\n");

  TRuns next;
  thread->ExeProcInThread(next.Proc());
  EXPECT_TRUE(next.WaitForCount(1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TSimpleThreadNullProc,
                         ::testing::Values(TKind::Plain, TKind::Method, TKind::Closure));

TEST(TSimpleThreadFailure, AFailingStatusCallbackFailsTheProcedure) {
  TLoopLog log;
  TRecorder reports;
  auto thread = TThread::Create<TMyThread>(log);
  std::atomic<std::thread::id> calledOn{};
  thread->SetOnStatusMsg([&](const std::string&) {
    calledOn.store(std::this_thread::get_id());
    throw Exception("status down");
  });
  thread->SetOnDebugMsg(reports.Callback());
  TMyThread* self = thread.get();
  thread->ExeProcInThread(TProcRef([self] { self->DoOnStatusMsg("working"); }));
  ASSERT_TRUE(reports.WaitForCount(1));
  EXPECT_EQ(reports.Messages()[0],
            "ClassName:TMyThread\r\nTagID:0\r\nParam:0\r\nErrMsg:status down\r\n");
  EXPECT_EQ(calledOn.load(), thread->ThreadID());
}

TEST(TSimpleThreadMessages, StatusMessagesGoOutInTheWorkerAndUnsetCallbacksDrop) {
  TLoopLog log;
  TRecorder status;  // outlives the thread, whose worker may still be inside it
  auto thread = TThread::Create<TMyThread>(log);
  TMyThread* self = thread.get();
  TRuns dropped;
  // No callbacks yet: the message is dropped and the run ends normally.
  thread->ExeProcInThread(TProcRef([self, &dropped] {
    self->DoOnStatusMsg("nobody listens");
    dropped.Record();
  }));
  ASSERT_TRUE(dropped.WaitForCount(1));
  EXPECT_EQ(log.Handled.Messages().size(), 0u);

  thread->SetOnStatusMsg(status.Callback());
  thread->ExeProcInThread(TProcRef([self] { self->DoOnStatusMsg("hello"); }));
  ASSERT_TRUE(status.WaitForCount(1));
  EXPECT_EQ(status.Messages(), std::vector<std::string>{"hello"});
}

// Without a debug callback the loop's report of a failed run goes to the
// process's default debug sink, in the same four lines, and the loop goes on.
TEST(TSimpleThreadMessages, WithoutADebugCallbackAFailuresReportGoesToTheDefaultSink) {
  TRecorder sink;
  TOnStatusMsg previous = SetDefaultDebugSink(sink.Callback());
  {
    TLoopLog log;
    auto thread = TThread::Create<TMyThread>(log);
    thread->SetTagID(3);
    thread->ExeProcInThread(TProcRef([] { throw Exception("unheard"); }));
    EXPECT_TRUE(sink.WaitForCount(1));
    EXPECT_TRUE(Flush(*thread)) << "the loop stopped after the failure";
  }
  SetDefaultDebugSink(std::move(previous));
  EXPECT_EQ(
      sink.Messages(),
      std::vector<std::string>{"ClassName:TMyThread\r\nTagID:3\r\nParam:0\r\nErrMsg:unheard\r\n"});
}

enum class TFatal { DebugCallbackThrows, HandleExceptionThrows, NonStandardThrow };

class TSimpleThreadFatal : public ::testing::TestWithParam<TFatal> {};

TEST_P(TSimpleThreadFatal, EndsTheThreadWithoutAfterLoop) {
  TLoopLog log;
  auto thread = TThread::Create<TMyThread>(log);
  switch (GetParam()) {
    case TFatal::DebugCallbackThrows:
      thread->SetOnDebugMsg([](const std::string&) { throw EListError("debug channel broken"); });
      thread->ExeProcInThread(TProcRef([] { throw Exception("first"); }));
      break;
    case TFatal::HandleExceptionThrows:
      log.ThrowFromHandleException.store(true);
      thread->ExeProcInThread(TProcRef([] { throw Exception("first"); }));
      break;
    case TFatal::NonStandardThrow:
      thread->ExeProcInThread(TProcRef([] { throw 42; }));
      break;
  }
  ASSERT_TRUE(EventuallyTrue([&] { return thread->Finished(); })) << "the thread went on";
  ASSERT_NE(thread->FatalException(), nullptr);
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const EListError& E) {
    EXPECT_EQ(GetParam(), TFatal::DebugCallbackThrows);
    EXPECT_STREQ(E.what(), "debug channel broken");
  } catch (const Exception& E) {
    EXPECT_EQ(GetParam(), TFatal::HandleExceptionThrows);
    EXPECT_STREQ(E.what(), "HandleException failed");
  } catch (int value) {
    EXPECT_EQ(GetParam(), TFatal::NonStandardThrow);
    EXPECT_EQ(value, 42);
  }
  EXPECT_EQ(log.AfterLoopRuns.load(), 0);
  if (GetParam() == TFatal::DebugCallbackThrows) {
    EXPECT_EQ(log.Handled.Messages().size(), 0u) << "HandleException ran after a failed report";
  }

  // Later hand-overs are accepted and run nothing, the stop flag still
  // answers; destruction completes.
  TRuns later;
  thread->ExeProcInThread(later.Proc());
  thread->StartThread();
  EXPECT_FALSE(thread->WaitStop());
  thread->StopThread();
  EXPECT_TRUE(thread->WaitStop());
  {
    TWatchdog watchdog("destroying a thread whose loop ended by a failure");
    thread.reset();
  }
  EXPECT_EQ(later.Count(), 0);
  EXPECT_EQ(log.AfterLoopRuns.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Causes, TSimpleThreadFatal,
                         ::testing::Values(TFatal::DebugCallbackThrows,
                                           TFatal::HandleExceptionThrows,
                                           TFatal::NonStandardThrow));

// ----------------------------------------------------------- stop flag ---

TEST(TSimpleThreadStop, StopThreadDoesNotStopTheLoopAndStartThreadClearsIt) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  EXPECT_FALSE(thread->WaitStop());
  thread->StopThread();
  EXPECT_TRUE(thread->WaitStop());
  TRuns runs;
  thread->ExeProcInThread(runs.Proc());
  ASSERT_TRUE(runs.WaitForCount(1));
  thread->StartThread();
  EXPECT_FALSE(thread->WaitStop());
}

TEST(TSimpleThreadStop, TerminateAloneLeavesAParkedWorkerParked) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  ASSERT_TRUE(log.BeforeLoopDone.Wait());
  thread->Terminate();
  EXPECT_TRUE(StaysFalse([&] { return thread->Finished(); })) << "Terminate woke the worker";

  TRuns runs;
  thread->ExeProcInThread(runs.Proc());
  ASSERT_TRUE(EventuallyTrue([&] { return thread->Finished(); }));
  EXPECT_EQ(runs.Count(), 0) << "ran a hand-over after Terminate";
  EXPECT_EQ(log.AfterLoopRuns.load(), 1);
  EXPECT_EQ(log.AfterLoopThread.load(), thread->ThreadID());
}

// The closure left in the slot goes with the thread; its destructor (user
// code) hands a new closure to that same thread, which is being destroyed.
// The new one must be released too, not left in a slot nobody empties.
TEST(TSimpleThreadDestruction, AClosureHandedOverByTheStoredClosuresDestructorIsReleased) {
  struct THandsOverWhenReleased {
    TSimpleThread* Thread;
    TLiveCounter::TToken Token;
    ~THandsOverWhenReleased() {
      Thread->ExeProcInThread(TProcRef([token = Token] {}));
    }
  };
  TLoopLog log;
  TLiveCounter live;
  auto thread = TThread::Create<TMyThread>(log);
  auto ran = std::make_shared<TGate>();
  {
    // Built in place: a moved-from temporary would hand over on its own.
    const std::shared_ptr<THandsOverWhenReleased> holder(
        new THandsOverWhenReleased{thread.get(), live.Token()});
    thread->ExeProcInThread(TProcRef([holder, ran] { ran->Open(); }));
  }
  ASSERT_TRUE(ran->Wait());
  EXPECT_EQ(live.Alive(), 1);  // the holder, kept by the stored closure
  thread.reset();
  EXPECT_EQ(live.Alive(), 0) << "the closure handed over during destruction was never released";
}

// ------------------------------------------------------------- sleeping ---

// A clock that a test drives: every Sleep advances it by one step.
struct TFakeClock {
  std::uint32_t Now = 0;
  std::uint32_t Step = 50;
  int Sleeps = 0;
  std::vector<std::uint32_t> Asked;
  std::atomic<bool>* StopAtSleep = nullptr;  // set it when Sleeps reaches StopAfter
  int StopAfter = 0;

  std::uint32_t GetTickCount() const { return Now; }
  void Sleep(std::uint32_t AMilliseconds) {
    Asked.push_back(AMilliseconds);
    ++Sleeps;
    Now += Step;
    if (StopAtSleep != nullptr && Sleeps == StopAfter) StopAtSleep->store(true);
  }
};

struct TSleepCase {
  const char* Name;
  std::uint32_t Start;
  std::uint32_t TimeOut;
  bool StoppedBefore;
  int StopAfter;  // 0: nobody stops it during the sleep
  int ExpectedSteps;
};

class TSleepExceptStopped : public ::testing::TestWithParam<TSleepCase> {};

TEST_P(TSleepExceptStopped, CountsStepsOnAFakeClock) {
  const TSleepCase& param = GetParam();
  TFakeClock clock;
  clock.Now = param.Start;
  std::atomic<bool> stop{param.StoppedBefore};
  if (param.StopAfter > 0) {
    clock.StopAtSleep = &stop;
    clock.StopAfter = param.StopAfter;
  }
  detail::SleepExceptStoppedOn(clock, stop, param.TimeOut);
  EXPECT_EQ(clock.Sleeps, param.ExpectedSteps);
  for (std::uint32_t asked : clock.Asked) EXPECT_EQ(asked, 50u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TSleepExceptStopped,
    ::testing::Values(
        TSleepCase{"TimeOut1000", 0, 1000, false, 0, 21},
        TSleepCase{"TimeOut999", 0, 999, false, 0, 20},
        TSleepCase{"TimeOut1001", 0, 1001, false, 0, 21}, TSleepCase{"TimeOut0", 0, 0, false, 0, 1},
        TSleepCase{"TimeOut49", 0, 49, false, 0, 1}, TSleepCase{"TimeOut50", 0, 50, false, 0, 2},
        TSleepCase{"StoppedBefore", 0, 1000, true, 0, 0},
        TSleepCase{"StoppedBeforeTimeOut0", 0, 0, true, 0, 0},
        TSleepCase{"StoppedDuringTheThirdStep", 0, 1000, false, 3, 3},
        TSleepCase{"WrapsAround", 0xFFFFFFF0u, 1000, false, 0, 21},
        TSleepCase{"WrapsAroundLate", 0xFFFFFFFFu - 520u, 1000, false, 0, 21},
        TSleepCase{"LongTimeOut", 0, 10000, false, 0, 201},
        // A negative SleepTime is taken as unsigned: -1 still
        // sleeps after 100 000 steps (5 000 000 ms, across the
        // wrap), and only the stop ends it.
        TSleepCase{"MinusOneOnlyAStopEnds", 0xFFFF0000u,
                   static_cast<std::uint32_t>(std::int32_t{-1}), false, 100000, 100000}),
    [](const ::testing::TestParamInfo<TSleepCase>& AInfo) { return AInfo.param.Name; });

// A clock that moves in exact 50 ms steps, lean enough for the 86 million
// steps of a time-out near 2^32 ms. It stops the sleep itself once it has gone
// past the steps the time-out needs, so that a sleep that would never end
// fails the test instead of hanging it.
struct TStepClock {
  std::uint32_t Now = 0;
  std::uint64_t Sleeps = 0;
  std::uint64_t StopAfter = 0;
  std::atomic<bool>* Stop = nullptr;

  std::uint32_t GetTickCount() const { return Now; }
  void Sleep(std::uint32_t /*AMilliseconds*/) {
    ++Sleeps;
    Now += 50;
    if (Sleeps == StopAfter) Stop->store(true, std::memory_order_relaxed);
  }
};

struct TLongSleepCase {
  const char* Name;
  std::uint32_t Start;
  std::uint32_t TimeOut;
};

class TSleepNearTheWrap : public ::testing::TestWithParam<TLongSleepCase> {};

// More than ATimeOut ms must pass, and then the sleep ends by itself: for the
// time-outs here the first multiple of 50 above them is 2^32 + 4 ms, which a
// 32-bit count of the elapsed time never reaches.
TEST_P(TSleepNearTheWrap, EndsByItselfOnceMoreThanTheTimeOutHasPassed) {
  constexpr std::uint64_t kSteps = 85899346;  // 50 * kSteps = 2^32 + 4
  TStepClock clock;
  clock.Now = GetParam().Start;
  std::atomic<bool> stop{false};
  clock.Stop = &stop;
  clock.StopAfter = kSteps + 10;
  detail::SleepExceptStoppedOn(clock, stop, GetParam().TimeOut);
  EXPECT_FALSE(stop.load()) << "the sleep did not end by itself; the clock stopped it";
  EXPECT_EQ(clock.Sleeps, kSteps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TSleepNearTheWrap,
    ::testing::Values(TLongSleepCase{"FirstBeyondTheLastStep", 0, 4294967250u},
                      TLongSleepCase{"Largest", 0, 4294967295u},
                      TLongSleepCase{"LargestFromLateInTheCounter", 0xFFFFFF00u, 4294967295u}),
    [](const ::testing::TestParamInfo<TLongSleepCase>& AInfo) { return AInfo.param.Name; });

// Sleeps in a procedure and records how long the sleep took.
class TSleeperThread : public TProbeThread {
 public:
  using TProbeThread::TProbeThread;
  TGate Entered;
  TGate Done;
  std::atomic<std::int64_t> SleptMs{-1};
  std::uint32_t TimeOut = 10000;

  void Nap() {
    Entered.Open();
    const Clock::time_point start = Clock::now();
    SleepExceptStopped(TimeOut);
    SleptMs.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    Done.Open();
  }
  TMethod NapMethod() { return TMethod::Of<&TSleeperThread::Nap>(this); }
};

TEST(TSleepExceptStoppedRealClock, StopThreadFromAnotherThreadEndsALongSleep) {
  TLoopLog log;
  auto thread = TThread::Create<TSleeperThread>(log);
  thread->ExeProcInThread(thread->NapMethod());
  ASSERT_TRUE(thread->Entered.Wait());
  thread->StopThread();
  ASSERT_TRUE(thread->Done.Wait());
  EXPECT_LT(thread->SleptMs.load(), 5000) << "the stop did not cut the 10 s sleep short";
}

TEST(TSleepExceptStoppedRealClock, TimeOutZeroSleepsOneStep) {
  TLoopLog log;
  auto thread = TThread::Create<TSleeperThread>(log);
  thread->TimeOut = 0;
  thread->ExeProcInThread(thread->NapMethod());
  ASSERT_TRUE(thread->Done.Wait());
  EXPECT_GE(thread->SleptMs.load(), 50);
}

// --------------------------------------------------------- destruction ---

TEST(TSimpleThreadDestruction, ParkedThreadRunsNothingAndAfterLoopRanInTheWorker) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TRuns runs;
  thread->ExeProcInThread(runs.Proc());
  ASSERT_TRUE(runs.WaitForCount(1));
  const std::thread::id worker = thread->ThreadID();
  {
    TWatchdog watchdog("destroying a parked thread");
    thread.reset();
  }
  EXPECT_EQ(runs.Count(), 1) << "the wake-up of the destruction ran the stored procedure";
  EXPECT_EQ(log.BeforeLoopRuns.load(), 1);
  EXPECT_EQ(log.AfterLoopRuns.load(), 1);
  EXPECT_EQ(log.AfterLoopThread.load(), worker);
}

TEST(TSimpleThreadDestruction, WaitThreadStopTwiceReturnsAtOnceTheSecondTime) {
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  // Once the loop runs: a thread terminated before its body starts would
  // skip both hooks.
  ASSERT_TRUE(log.BeforeLoopDone.Wait());
  thread->WaitThreadStop();
  EXPECT_TRUE(thread->Finished());
  EXPECT_TRUE(thread->WaitStop());
  TWatchdog watchdog("a second WaitThreadStop");
  thread->WaitThreadStop();
  thread.reset();
  EXPECT_EQ(log.AfterLoopRuns.load(), 1);
}

// What a busy thread's destruction saw; outlives the thread.
struct TBusyLog {
  std::atomic<bool> WorkFinished{false};
  std::atomic<bool> ThreadEndedBeforeDestructor{false};
  std::atomic<std::size_t> DataSizeInDestructor{0};
};

enum class TBusyStyle { PollsWaitStop, SleepsExceptStopped };

// A procedure that works on members of the subclass until it is stopped, then
// writes them once more: the destructor must wait for all of it before any
// member goes away.
class TBusyThread : public TProbeThread {
 public:
  TBusyThread(TLoopLog& ALog, TBusyLog& ABusy, TBusyStyle AStyle)
      : TProbeThread(ALog), FBusy(ABusy), FStyle(AStyle) {}
  ~TBusyThread() override {
    FBusy.ThreadEndedBeforeDestructor.store(Finished());
    FBusy.DataSizeInDestructor.store(FData.size());
  }
  TGate Entered;

  void Churn() {
    Entered.Open();
    if (FStyle == TBusyStyle::SleepsExceptStopped) {
      SleepExceptStopped(10000);
    } else {
      while (!WaitStop()) {
        FData.push_back(static_cast<int>(FData.size()));
        if (FData.size() > 1000) FData.clear();
        std::this_thread::yield();
      }
    }
    FText.assign(200, 'x');
    FData.assign(100, 7);
    FBusy.WorkFinished.store(true);
  }
  TMethod ChurnMethod() { return TMethod::Of<&TBusyThread::Churn>(this); }

 private:
  TBusyLog& FBusy;
  const TBusyStyle FStyle;
  std::vector<int> FData;
  std::string FText;
};

class TSimpleThreadBusyDestruction : public ::testing::TestWithParam<TBusyStyle> {};

TEST_P(TSimpleThreadBusyDestruction, WaitsForTheRunningProcedureAndRunsNothingAfterIt) {
  TLoopLog log;
  TBusyLog busy;
  auto thread = TThread::Create<TBusyThread>(log, busy, GetParam());
  thread->ExeProcInThread(thread->ChurnMethod());
  ASSERT_TRUE(thread->Entered.Wait());
  // A hand-over pending behind the running procedure must not run.
  TRuns pending;
  thread->ExeProcInThread(pending.Proc());

  const Clock::time_point start = Clock::now();
  {
    TWatchdog watchdog("destroying a thread while its procedure runs");
    thread.reset();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(busy.WorkFinished.load());
  EXPECT_TRUE(busy.ThreadEndedBeforeDestructor.load())
      << "a destructor body ran while the worker was still inside the object";
  EXPECT_EQ(busy.DataSizeInDestructor.load(), 100u);
  EXPECT_EQ(pending.Count(), 0) << "a hand-over ran after the destruction began";
  EXPECT_EQ(log.AfterLoopRuns.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Styles, TSimpleThreadBusyDestruction,
                         ::testing::Values(TBusyStyle::PollsWaitStop,
                                           TBusyStyle::SleepsExceptStopped));

TEST(TSimpleThreadDestruction, TerminatedBeforeItsBodyStartsRunsNeitherHook) {
  TLoopLog log;
  auto thread = TThread::CreateSuspended<TProbeThread>(log);
  thread->Terminate();
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(log.BeforeLoopRuns.load(), 0);
  EXPECT_EQ(log.AfterLoopRuns.load(), 0);
  thread.reset();
  EXPECT_EQ(log.AfterLoopRuns.load(), 0);
}

// Where and how often the hook for pending work ran; outlives the thread.
struct TReleaseLog {
  std::atomic<int> Runs{0};
  std::atomic<std::thread::id> Thread{};
};

class TReleasingThread : public TProbeThread {
 public:
  TReleasingThread(TLoopLog& ALog, TReleaseLog& ARelease)
      : TProbeThread(ALog), FRelease(ARelease) {}

 protected:
  void ReleasePending() override {
    FRelease.Thread.store(std::this_thread::get_id());
    FRelease.Runs.fetch_add(1);
  }

 private:
  TReleaseLog& FRelease;
};

enum class TWorkerEnd {
  StoppedWhileParked,
  LoopEndedByAFailure,
  TerminatedBeforeItsBody,
  NeverStarted
};

struct TReleaseCase {
  const char* Name;
  TWorkerEnd End;
  bool InTheWorker;  // otherwise in the owner's thread
};

class TSimpleThreadReleasePending : public ::testing::TestWithParam<TReleaseCase> {};

// However the worker ends, the hook runs once, by the time it has ended: in
// the worker as its last act, or in the owner's shutdown for a thread that
// never started. A second WaitThreadStop and the destruction add no run.
TEST_P(TSimpleThreadReleasePending, RunsOnceByTheTimeTheWorkerHasEnded) {
  TLoopLog log;
  TReleaseLog release;
  TThreadPtr<TReleasingThread> thread;
  switch (GetParam().End) {
    case TWorkerEnd::StoppedWhileParked:
      thread = TThread::Create<TReleasingThread>(log, release);
      ASSERT_TRUE(log.BeforeLoopDone.Wait());
      break;
    case TWorkerEnd::LoopEndedByAFailure:
      thread = TThread::Create<TReleasingThread>(log, release);
      thread->ExeProcInThread([] { throw 42; });
      thread->WaitFor();
      EXPECT_EQ(release.Runs.load(), 1) << "not run as the loop ended";
      break;
    case TWorkerEnd::TerminatedBeforeItsBody:
      thread = TThread::CreateSuspended<TReleasingThread>(log, release);
      thread->Terminate();
      thread->Start();
      thread->WaitFor();
      EXPECT_EQ(release.Runs.load(), 1) << "not run by a worker that skipped its loop";
      break;
    case TWorkerEnd::NeverStarted:
      thread = TThread::CreateSuspended<TReleasingThread>(log, release);
      break;
  }
  const std::thread::id worker = thread->ThreadID();
  thread->WaitThreadStop();
  EXPECT_EQ(release.Runs.load(), 1);
  EXPECT_EQ(release.Thread.load(), GetParam().InTheWorker ? worker : std::this_thread::get_id());
  thread->WaitThreadStop();
  thread.reset();
  EXPECT_EQ(release.Runs.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TSimpleThreadReleasePending,
    ::testing::Values(TReleaseCase{"StoppedWhileParked", TWorkerEnd::StoppedWhileParked, true},
                      TReleaseCase{"LoopEndedByAFailure", TWorkerEnd::LoopEndedByAFailure, true},
                      TReleaseCase{"TerminatedBeforeItsBody", TWorkerEnd::TerminatedBeforeItsBody,
                                   true},
                      TReleaseCase{"NeverStarted", TWorkerEnd::NeverStarted, false}),
    [](const ::testing::TestParamInfo<TReleaseCase>& AInfo) {
      return std::string(AInfo.param.Name);
    });

// --------------------------------------------------------------- stress ---

TEST(TSimpleThreadStress, NoHandOverIsLostInAPingPongWithTheWorker) {
  // Each round hands over a closure and waits for it with a time-out: a lost
  // wake-up fails the round instead of hanging the test.
  const int rounds = test::UnderSanitizer() ? 5'000 : 50'000;
  TLoopLog log;
  auto thread = TThread::Create<TProbeThread>(log);
  TEvent done;
  int ran = 0;  // written by the worker, read here after `done`
  int lost = 0;
  for (int i = 0; i < rounds && lost == 0; ++i) {
    thread->ExeProcInThread(TProcRef([&] {
      ++ran;
      done.SetEvent();
    }));
    if (done.WaitFor(5000) != TWaitResult::wrSignaled) ++lost;
    done.ResetEvent();
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(ran, rounds);
}

TEST(TSimpleThreadStress, ConcurrentHandOversOfEveryKindStayWhole) {
  // Hand-overs from several threads overlap one another and the worker's read
  // of the stored procedure. Each run must be one of the handed procedures,
  // whole; the last one after all others must run. ThreadSanitizer watches.
  constexpr int kThreads = 4;
  const int perThread = test::UnderSanitizer() ? 2'000 : 20'000;
  TLoopLog log;
  TRuns methodRuns;
  TRuns plainRuns;
  TRuns closureRuns;
  log.MethodRuns = &methodRuns;
  gPlainRuns = &plainRuns;
  auto thread = TThread::Create<TProbeThread>(log);
  const TProcRef closure = closureRuns.Proc();

  std::vector<std::thread> handers;
  for (int t = 0; t < kThreads; ++t) {
    handers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        switch ((i + t) % 3) {
          case 0:
            thread->ExeProcInThread(thread->WorkMethod());
            break;
          case 1:
            thread->ExeProcInThread(&PlainProc);
            break;
          default:
            thread->ExeProcInThread(closure);
            break;
        }
      }
    });
  }
  for (std::thread& hander : handers) hander.join();
  const auto total = [&] { return methodRuns.Count() + plainRuns.Count() + closureRuns.Count(); };
  // The last wake-up is still pending or its run is under way: whatever is
  // stored now, one of the three, runs once more.
  ASSERT_TRUE(EventuallyTrue([&] { return total() >= 1; })) << "the last hand-over was lost";
  ASSERT_TRUE(Flush(*thread));
  EXPECT_LE(total(), kThreads * perThread);
  EXPECT_EQ(log.Handled.Messages().size(), 0u) << "a torn hand-over ran as a null procedure";
}

}  // namespace
}  // namespace brisk
