// Bad input and misuse, one case each, with the outcome that the headers
// document. docs/reliability.md carries the same table.
#include <atomic>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uSimpleList.h"
#include "brisk/framework/uSimpleThread.h"
#include "brisk/rtl/SysUtils.h"
#include "uTestThread.h"

namespace brisk {
namespace {

using demo::TTestThread;
using test::TGate;
using test::TRecorder;

class TPlainWorker : public TSimpleThread {
 public:
  TPlainWorker() : TSimpleThread(false) {}
};

std::string LoopReport(const std::string& AClass, std::int32_t ATag, std::int32_t AParam,
                       const std::string& AMessage) {
  return "ClassName:" + AClass + "\r\nTagID:" + std::to_string(ATag) +
         "\r\nParam:" + std::to_string(AParam) + "\r\nErrMsg:" + AMessage + "\r\n";
}

// ------------------------------------------------------ null procedure ---

struct TNullHandOver {
  const char* Name;
  void (*HandOver)(TPlainWorker&);
};

class MisuseNullProcedure : public ::testing::TestWithParam<TNullHandOver> {};

// A null procedure is accepted; its run fails with an Exception, reported
// like any other failure, and the worker serves the next hand-over.
TEST_P(MisuseNullProcedure, WorkerReportsItAndGoesOn) {
  // Declared before the thread, so that they outlive it.
  TRecorder debug;
  TGate ran;
  auto worker = TThread::Create<TPlainWorker>();
  worker->SetOnDebugMsg(debug.Callback());
  GetParam().HandOver(*worker);
  ASSERT_TRUE(debug.WaitForCount(1));
  EXPECT_EQ(debug.Messages()[0], LoopReport("TPlainWorker", 0, 0, "no procedure was handed over"));
  worker->ExeProcInThread(TSimpleThread::TAnonymousProc([&ran] { ran.Open(); }));
  EXPECT_TRUE(ran.Wait());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MisuseNullProcedure,
    ::testing::Values(
        TNullHandOver{"General",
                      [](TPlainWorker& W) { W.ExeProcInThread(TSimpleThread::TGeneralProc{}); }},
        TNullHandOver{"Object",
                      [](TPlainWorker& W) { W.ExeProcInThread(TSimpleThread::TObjectProc{}); }},
        TNullHandOver{"Anonymous",
                      [](TPlainWorker& W) { W.ExeProcInThread(TSimpleThread::TAnonymousProc{}); }}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// An empty call handed to the call-queue thread runs nothing and reports
// nothing; a Synchronize caller returns normally; the queue goes on.
TEST(Misuse, EmptyCallToTheCallQueueThreadRunsNothingAndReportsNothing) {
  TRecorder debug;
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetOnDebugMsg(debug.Callback());
  thread->Queue(TThreadProcedure{});
  thread->Queue(TThreadMethod{});
  thread->Queue(static_cast<void (*)()>(nullptr));
  thread->Synchronize(TThreadProcedure{});
  thread->Synchronize(TThreadMethod{});
  int after = 0;
  thread->Synchronize([&after] { ++after; });
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(debug.Messages().empty());
}

// ------------------------------------------- Unlock by a non-holder ---

// Unlock by a thread that does not hold the lock raises ELockError and
// releases nothing: the holder still holds it and releases it once.
TEST(Misuse, UnlockByAThreadThatDoesNotHoldTheListLockRaisesAndReleasesNothing) {
  TSimpleList<int> list;
  EXPECT_THROW(list.Unlock(), ELockError) << "nobody holds it";

  list.Lock();
  bool raised = false;
  std::thread other([&] {
    try {
      list.Unlock();
    } catch (const ELockError&) {
      raised = true;
    }
  });
  other.join();
  EXPECT_TRUE(raised);
  EXPECT_NO_THROW(list.Unlock()) << "the holder still held the lock";
  EXPECT_THROW(list.Unlock(), ELockError) << "and held it once";

  // Another thread can take it now; had the failed Unlock corrupted the
  // lock, this would block or the holder check would be wrong.
  std::thread taker([&] {
    list.Lock();
    list.Unlock();
  });
  taker.join();
}

// --------------------------------------------- PopByIndex out of range ---

class MisusePopByIndex : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(MisusePopByIndex, GivesTheEmptyValueAndLeavesTheListAlone) {
  TSimpleList<const char*> list;
  const char* a = "a";
  const char* b = "b";
  const char* c = "c";
  list.Add(a);
  list.Add(b);
  list.Add(c);
  const std::int32_t index = GetParam() == -2 ? list.Count() : GetParam();
  EXPECT_EQ(list.PopByIndex(index), nullptr);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  EXPECT_EQ(list[2], c);
}

// -2 stands for Count.
INSTANTIATE_TEST_SUITE_P(Indexes, MisusePopByIndex,
                         ::testing::Values(-1, -2, 3, 4, INT_MIN, INT_MAX));

TEST(Misuse, PopOnAnEmptyListGivesTheEmptyValue) {
  TSimpleList<int*> list;
  EXPECT_EQ(list.PopFirst(), nullptr);
  EXPECT_EQ(list.PopLast(), nullptr);
  EXPECT_EQ(list.PopByIndex(0), nullptr);
  EXPECT_EQ(list.Count(), 0);
}

// ------------------------------- Synchronize on the call-queue thread ---

// Synchronize from inside a call runs the call in place, before the calls
// already waiting, with the same failure report; the outer call goes on.
TEST(Misuse, SynchronizeOnTheCallQueueThreadItselfRunsTheCallInPlace) {
  TRecorder debug;
  std::vector<std::string> order;  // written by the worker only
  auto thread = TThread::Create<TBriskThread>(false);
  thread->SetOnDebugMsg(debug.Callback());
  TBriskThread* self = thread.get();
  thread->Synchronize([&] {
    self->Queue([&] { order.push_back("queued earlier"); });
    self->Synchronize([&] { order.push_back("in place"); });
    order.push_back("after in place");
    self->Synchronize([] { throw std::runtime_error("inner failed"); }, "inner");
    order.push_back("after failing in place");
  });
  thread->Synchronize([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"in place", "after in place", "after failing in place",
                                             "queued earlier"}));
  ASSERT_EQ(debug.Messages().size(), 1u);
  EXPECT_EQ(debug.Messages()[0], "DebugInfo:inner\r\nErrMsg:inner failed");
}

// ------------------------------------ hand-over to an ended loop ---

struct TLoopEnder {
  int Code;
};

TEST(Misuse, HandOverToAWorkerWhoseLoopHasEndedRunsNothing) {
  auto worker = TThread::Create<TPlainWorker>();
  worker->ExeProcInThread(TSimpleThread::TAnonymousProc([] { throw TLoopEnder{1}; }));
  worker->WaitFor();
  ASSERT_TRUE(worker->Finished());
  std::atomic<int> ran{0};
  // Stored, the event set, and nobody runs it; the calls return at once.
  worker->ExeProcInThread(TSimpleThread::TAnonymousProc([&ran] { ran.fetch_add(1); }));
  worker->StartThread();
  worker->StopThread();
  worker.reset();  // destruction still completes
  EXPECT_EQ(ran.load(), 0);
}

TEST(Misuse, HandOverToACallQueueThreadWhoseLoopHasEndedRaisesEThreadEnded) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->Queue([] { throw TLoopEnder{2}; });
  thread->WaitFor();
  std::atomic<int> ran{0};
  const auto count = [&ran] { ran.fetch_add(1); };
  EXPECT_THROW(thread->Queue(count), EThreadEnded);
  EXPECT_THROW(thread->Synchronize(count), EThreadEnded);
  try {
    thread->Queue(count, "late");
  } catch (const EThreadEnded& E) {
    EXPECT_EQ(std::string(E.what()), "TBriskThread has ended; the call was not run");
  }
  thread.reset();
  EXPECT_EQ(ran.load(), 0);
}

// --------------------------------------- StartThread after StopThread ---

TEST(Misuse, StartThreadAfterStopThreadClearsTheStopAndATaskThreadRunsAPass) {
  TRecorder status;
  auto thread = TThread::Create<TTestThread>(false);
  thread->SetSleepTime(0);
  thread->SetOnStatusMsg(status.Callback());
  thread->StopThread();
  EXPECT_TRUE(thread->WaitStop());
  thread->StartThread();
  EXPECT_FALSE(thread->WaitStop());
  ASSERT_TRUE(status.WaitForCount(2));
  EXPECT_EQ(status.Messages()[0], "TestThread.TagID:0,准备从数据库领取任务!");
  EXPECT_EQ(status.Messages()[1], "TestThread.TagID:0,未获得任务,线程结束");
}

// -------------------------------------------------- negative SleepTime ---

// A clock that moves 50 ms per sleep step and asks for a stop after a set
// number of steps.
struct TSteppingClock {
  std::uint32_t Now = 0xFFFF0000u;  // near the wrap, on purpose
  long long Steps = 0;
  long long StopAfter = 0;
  std::atomic<bool>* Stop = nullptr;
  std::uint32_t GetTickCount() const { return Now; }
  void Sleep(std::uint32_t AMilliseconds) {
    Now += AMilliseconds;
    if (++Steps == StopAfter) Stop->store(true);
  }
};

// -1 is taken as 4294967295 ms: after 100 000 steps (5 000 000 ms, across the
// counter's wrap) the sleep still goes on, and only the stop ends it.
TEST(Misuse, NegativeSleepTimeIsAVeryLongSleepThatOnlyAStopEnds) {
  std::atomic<bool> stop{false};
  TSteppingClock clock;
  clock.StopAfter = 100000;
  clock.Stop = &stop;
  detail::SleepExceptStoppedOn(clock, stop, static_cast<std::uint32_t>(std::int32_t{-1}));
  EXPECT_EQ(clock.Steps, 100000);
}

TEST(Misuse, TaskThreadWithANegativeSleepTimeWorksUntilStopped) {
  TGate working;
  TRecorder status;
  auto thread = TThread::Create<TTestThread>(false);
  thread->SetTagID(3);
  thread->SetSleepTime(-1);
  thread->SetOnTest([](TTestThread& Sender) { Sender.SetTaskCode(1); });
  thread->SetOnStatusMsg([&, record = status.Callback()](const std::string& AMsg) {
    record(AMsg);
    if (AMsg == "TestThread.TagID:3,已获得任务代码:1") working.Open();
  });
  thread->StartThread();
  ASSERT_TRUE(working.Wait());
  thread->StopThread();
  ASSERT_TRUE(status.WaitForCount(3));
  EXPECT_EQ(status.Messages()[2], "TestThread.TagID:3,任务结束!");
  thread.reset();
  EXPECT_EQ(status.Messages().size(), 3u) << "the pass after a stop is silent";
}

// ------------------------------------- smallest TagID in the report ---

TEST(Misuse, SmallestIntegersAreWrittenInFullInTheFailureReport) {
  TRecorder debug;
  auto worker = TThread::Create<TPlainWorker>();
  worker->SetTagID(INT32_MIN);
  worker->SetParam(INT32_MIN);
  worker->SetOnDebugMsg(debug.Callback());
  worker->ExeProcInThread(TSimpleThread::TAnonymousProc([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(debug.WaitForCount(1));
  EXPECT_EQ(debug.Messages()[0],
            "ClassName:TPlainWorker\r\nTagID:-2147483648\r\nParam:-2147483648\r\nErrMsg:boom\r\n");
}

TEST(Misuse, SmallestTagIDIsWrittenInFullInTheStatusText) {
  TRecorder status;
  auto thread = TThread::Create<TTestThread>(false);
  thread->SetTagID(INT32_MIN);
  thread->SetOnStatusMsg(status.Callback());
  thread->SetOnTest([](TTestThread& Sender) { Sender.SetTaskCode(INT32_MIN); });
  thread->StartThread();
  ASSERT_TRUE(status.WaitForCount(2));
  EXPECT_EQ(status.Messages()[0], "TestThread.TagID:-2147483648,准备从数据库领取任务!");
  EXPECT_EQ(status.Messages()[1], "TestThread.TagID:-2147483648,未获得任务,线程结束");
}

}  // namespace
}  // namespace brisk
