#include "uTestThread.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"

namespace brisk::demo {
namespace {

using test::TGate;
using test::TRecorder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The four status texts of a task thread.
std::string Fetching(int ATag) {
  return "TestThread.TagID:" + std::to_string(ATag) + ",准备从数据库领取任务!";
}
std::string GotTask(int ATag, std::int32_t ACode) {
  return "TestThread.TagID:" + std::to_string(ATag) + ",已获得任务代码:" + std::to_string(ACode);
}
std::string TaskDone(int ATag) { return "TestThread.TagID:" + std::to_string(ATag) + ",任务结束!"; }
std::string NoTask(int ATag) {
  return "TestThread.TagID:" + std::to_string(ATag) + ",未获得任务,线程结束";
}

// An OnTest handler that hands out `Codes` in order, one per ask; asks beyond
// the list leave TaskCode alone. `OnAsk(index)` runs inside the handler, in
// the task thread, after the code was set.
struct TScriptedTasks {
  std::vector<std::int32_t> Codes;
  std::function<void(int AIndex)> OnAsk;
  std::atomic<int> Asked{0};

  TOnTest Handler() {
    return [this](TTestThread& Sender) {
      const int index = Asked.fetch_add(1);
      if (index < static_cast<int>(Codes.size())) Sender.SetTaskCode(Codes[index]);
      if (OnAsk) OnAsk(index);
    };
  }
};

// Hands the thread a procedure that opens `AGate`. Handed over from inside
// the last pass that a case expects, it runs right after that pass; had the
// pass armed another one, that would replace the probe or run before it.
void HandOverProbe(TTestThread& AThread, TGate& AGate) {
  AThread.ExeProcInThread(TSimpleThread::TAnonymousProc([&AGate] { AGate.Open(); }));
}

class TaskThreadTest : public ::testing::Test {
 protected:
  static constexpr int kTag = 5;

  TaskThreadTest() {
    FThread->SetTagID(kTag);
    FThread->SetSleepTime(0);
    FThread->SetOnDebugMsg(FDebug.Callback());
  }

  // Records the status messages; the probe goes out from inside the pass when
  // `AProbeAfter` is sent for the `AProbeAt`-th time (counting from 1).
  // Records the worker loop's failure report, then hands over the probe that
  // opens FParked once the failed pass has returned.
  void RecordDebugThenProbe() {
    FThread->SetOnDebugMsg([this, record = FDebug.Callback()](const std::string& AMsg) {
      record(AMsg);
      HandOverProbe(*FThread, FParked);
    });
  }

  void RecordStatus(const std::string& AProbeAfter = {}, int AProbeAt = 1) {
    FThread->SetOnStatusMsg([this, AProbeAfter, AProbeAt, seen = 0,
                             record = FStatus.Callback()](const std::string& AMsg) mutable {
      record(AMsg);
      if (AMsg == AProbeAfter && ++seen == AProbeAt) HandOverProbe(*FThread, FParked);
    });
  }

  TRecorder FStatus;
  TRecorder FDebug;
  TScriptedTasks FTasks;
  TGate FParked;  // opened by the probe
  // No AAllowedActiveX: false is the default.
  TThreadPtr<TTestThread> FThread = TThread::Create<TTestThread>();
};

TEST_F(TaskThreadTest, PassesFollowTheCodesUntilNoTaskAndStartAgain) {
  FTasks.Codes = {3, 7, 0, 0};
  FThread->SetOnTest(FTasks.Handler());
  RecordStatus(NoTask(kTag), 1);

  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FStatus.Messages(),
              ElementsAre(Fetching(kTag), GotTask(kTag, 3), TaskDone(kTag), Fetching(kTag),
                          GotTask(kTag, 7), TaskDone(kTag), Fetching(kTag), NoTask(kTag)));
  EXPECT_EQ(FTasks.Asked.load(), 3);

  // Parked, not ended: a new start gives a new pass from the first message.
  FThread->StartThread();
  ASSERT_TRUE(FStatus.WaitForCount(10));
  FThread.reset();
  const std::vector<std::string> messages = FStatus.Messages();
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 8, messages.end()),
              ElementsAre(Fetching(kTag), NoTask(kTag)));
  EXPECT_EQ(FTasks.Asked.load(), 4);
}

TEST_F(TaskThreadTest, MessageTextsAreExactBytes) {
  FThread->SetTagID(2);
  FTasks.Codes = {7, 0};
  FThread->SetOnTest(FTasks.Handler());
  RecordStatus();
  FThread->StartThread();
  ASSERT_TRUE(FStatus.WaitForCount(5));
  EXPECT_THAT(
      FStatus.Messages(),
      ElementsAre("TestThread.TagID:2,\xE5\x87\x86\xE5\xA4\x87\xE4\xBB\x8E\xE6\x95\xB0\xE6\x8D"
                  "\xAE\xE5\xBA\x93\xE9\xA2\x86\xE5\x8F\x96\xE4\xBB\xBB\xE5\x8A\xA1!",
                  "TestThread.TagID:2,\xE5\xB7\xB2\xE8\x8E\xB7\xE5\xBE\x97\xE4\xBB\xBB\xE5\x8A"
                  "\xA1\xE4\xBB\xA3\xE7\xA0\x81:7",
                  "TestThread.TagID:2,\xE4\xBB\xBB\xE5\x8A\xA1\xE7\xBB\x93\xE6\x9D\x9F!",
                  "TestThread.TagID:2,\xE5\x87\x86\xE5\xA4\x87\xE4\xBB\x8E\xE6\x95\xB0\xE6\x8D"
                  "\xAE\xE5\xBA\x93\xE9\xA2\x86\xE5\x8F\x96\xE4\xBB\xBB\xE5\x8A\xA1!",
                  "TestThread.TagID:2,\xE6\x9C\xAA\xE8\x8E\xB7\xE5\xBE\x97\xE4\xBB\xBB\xE5\x8A"
                  "\xA1,\xE7\xBA\xBF\xE7\xA8\x8B\xE7\xBB\x93\xE6\x9D\x9F"));
}

// Which codes count as a task, and how tag and code are written.
struct TCodeCase {
  std::int32_t Tag;
  std::int32_t Code;
  bool IsTask;
};

class TaskCodeTest : public TaskThreadTest, public ::testing::WithParamInterface<TCodeCase> {};

TEST_P(TaskCodeTest, OnlyAPositiveCodeIsATask) {
  const TCodeCase& c = GetParam();
  FThread->SetTagID(c.Tag);
  FTasks.Codes = {c.Code, 0};
  FThread->SetOnTest(FTasks.Handler());
  RecordStatus(NoTask(c.Tag));
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  if (c.IsTask) {
    EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(c.Tag), GotTask(c.Tag, c.Code),
                                                TaskDone(c.Tag), Fetching(c.Tag), NoTask(c.Tag)));
  } else {
    EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(c.Tag), NoTask(c.Tag)));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, TaskCodeTest,
                         ::testing::Values(TCodeCase{1, 1, true}, TCodeCase{2, 0, false},
                                           TCodeCase{3, -1, false}, TCodeCase{4, INT32_MIN, false},
                                           TCodeCase{-3, INT32_MAX, true}, TCodeCase{0, 9, true},
                                           TCodeCase{INT32_MIN, INT32_MIN, false}),
                         // Named by their index: a case's padding bytes would
                         // otherwise make its name differ between the listing
                         // and the run.
                         [](const ::testing::TestParamInfo<TCodeCase>& AInfo) {
                           return "Case" + std::to_string(AInfo.index);
                         });

TEST_F(TaskThreadTest, WithoutAHandlerANewThreadHasNoTask) {
  RecordStatus(NoTask(kTag));
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), NoTask(kTag)));
  EXPECT_EQ(FThread->TaskCode(), 0);
}

TEST_F(TaskThreadTest, WithoutAHandlerTheCodeHeldIsWorkedOnAgain) {
  FThread->SetTaskCode(4);
  // The thread never resets its code, so it keeps asking; the second fetch
  // message takes the code away, before the pass reads it.
  FThread->SetOnStatusMsg(
      [this, seen = 0, record = FStatus.Callback()](const std::string& AMsg) mutable {
        record(AMsg);
        if (AMsg == Fetching(kTag) && ++seen == 2) FThread->SetTaskCode(0);
        if (AMsg == NoTask(kTag)) HandOverProbe(*FThread, FParked);
      });
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), GotTask(kTag, 4), TaskDone(kTag),
                                              Fetching(kTag), NoTask(kTag)));
}

TEST_F(TaskThreadTest, WithoutAStatusCallbackThePassesRunTheSame) {
  FTasks.Codes = {2, 8, 0};
  FTasks.OnAsk = [this](int AIndex) {
    if (AIndex == 2) HandOverProbe(*FThread, FParked);
  };
  FThread->SetOnTest(FTasks.Handler());
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_EQ(FTasks.Asked.load(), 3);
  EXPECT_THAT(FDebug.Messages(), ElementsAre());
}

// StartThread calls while a pass is in hand (held in its OnTest handler):
// however many, they give one further pass; when the pass in hand gets a
// task, that further pass is the pass's own re-arm.
struct TStartDuringPassCase {
  const char* Name;
  int Starts;
  std::int32_t CodeOfPassInHand;
};

class StartDuringPassTest : public TaskThreadTest,
                            public ::testing::WithParamInterface<TStartDuringPassCase> {};

TEST_P(StartDuringPassTest, GivesExactlyOneFurtherPass) {
  const TStartDuringPassCase& c = GetParam();
  TGate asked;
  TGate release;
  FTasks.Codes = {c.CodeOfPassInHand, 0};
  FTasks.OnAsk = [&](int AIndex) {
    if (AIndex != 0) return;
    asked.Open();
    release.Wait();
  };
  FThread->SetOnTest(FTasks.Handler());
  // The second pass is the last one expected: it ends with no task.
  RecordStatus(NoTask(kTag), c.CodeOfPassInHand > 0 ? 1 : 2);

  FThread->StartThread();
  ASSERT_TRUE(asked.Wait());
  for (int i = 0; i < c.Starts; ++i) FThread->StartThread();
  release.Open();

  ASSERT_TRUE(FParked.Wait());
  EXPECT_EQ(FTasks.Asked.load(), 2);
  if (c.CodeOfPassInHand > 0) {
    EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), GotTask(kTag, c.CodeOfPassInHand),
                                                TaskDone(kTag), Fetching(kTag), NoTask(kTag)));
  } else {
    EXPECT_THAT(FStatus.Messages(),
                ElementsAre(Fetching(kTag), NoTask(kTag), Fetching(kTag), NoTask(kTag)));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, StartDuringPassTest,
                         ::testing::Values(TStartDuringPassCase{"OneStartPassGetsNoTask", 1, 0},
                                           TStartDuringPassCase{"ManyStartsPassGetsNoTask", 3, 0},
                                           TStartDuringPassCase{"OneStartPassGetsTask", 1, 6},
                                           TStartDuringPassCase{"ManyStartsPassGetsTask", 3, 6}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(TaskThreadTest, StopEndsALongTaskAndTheNextPassIsSilent) {
  // -1 is taken as 4294967295 ms: only the stop ends this task.
  FThread->SetSleepTime(-1);
  FTasks.Codes = {1, 1, 1};
  FThread->SetOnTest(FTasks.Handler());
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> doneBeforeStop{false};
  FThread->SetOnStatusMsg([&, record = FStatus.Callback()](const std::string& AMsg) {
    if (AMsg == TaskDone(kTag) && !stopRequested.load()) doneBeforeStop.store(true);
    record(AMsg);
  });

  FThread->StartThread();
  ASSERT_TRUE(FStatus.WaitForCount(2));
  stopRequested.store(true);
  FThread->StopThread();
  ASSERT_TRUE(FStatus.WaitForCount(3));
  // Destruction waits for any pass in hand; the re-armed pass found the stop
  // request and did nothing.
  FThread.reset();
  EXPECT_FALSE(doneBeforeStop.load());
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), GotTask(kTag, 1), TaskDone(kTag)));
  EXPECT_EQ(FTasks.Asked.load(), 1);
}

TEST_F(TaskThreadTest, StartClearsAStopRequest) {
  FThread->StopThread();
  EXPECT_TRUE(FThread->WaitStop());
  RecordStatus(NoTask(kTag));
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_FALSE(FThread->WaitStop());
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), NoTask(kTag)));
}

// A failure inside a pass ends it; the worker loop reports it and the thread
// parks until the next start.
TEST_F(TaskThreadTest, FailingHandlerIsReportedAndTheThreadParks) {
  FTasks.Codes = {5};
  FTasks.OnAsk = [](int) { throw std::runtime_error("boom"); };
  FThread->SetOnTest(FTasks.Handler());
  RecordStatus();
  RecordDebugThenProbe();

  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FDebug.Messages(),
              ElementsAre("ClassName:TTestThread\r\nTagID:5\r\nParam:0\r\nErrMsg:boom\r\n"));
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag)));
  EXPECT_EQ(FTasks.Asked.load(), 1);
}

TEST_F(TaskThreadTest, FailingStatusCallbackIsReportedAndTheThreadParks) {
  FTasks.Codes = {5, 6};
  FThread->SetOnTest(FTasks.Handler());
  FThread->SetOnStatusMsg([record = FStatus.Callback()](const std::string& AMsg) {
    record(AMsg);
    if (AMsg == GotTask(kTag, 5)) throw std::runtime_error("log full");
  });
  RecordDebugThenProbe();

  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FDebug.Messages(),
              ElementsAre("ClassName:TTestThread\r\nTagID:5\r\nParam:0\r\nErrMsg:log full\r\n"));
  EXPECT_THAT(FStatus.Messages(), ElementsAre(Fetching(kTag), GotTask(kTag, 5)));
  EXPECT_EQ(FTasks.Asked.load(), 1);
}

// The handler may answer from another thread while the task thread waits, as
// the window does through its call-queue thread.
TEST_F(TaskThreadTest, CodeWrittenByAnotherThreadIsSeenAfterTheHandlerReturns) {
  auto dealer = TThread::Create<TBriskThread>(false);
  // The task thread may be blocked in the dealer: it goes first, whatever
  // ends the test.
  struct TEndTaskThreadFirst {
    TThreadPtr<TTestThread>& Thread;
    ~TEndTaskThreadFirst() { Thread.reset(); }
  } endTaskThreadFirst{FThread};
  std::atomic<std::int32_t> counter{0};
  FThread->SetOnTest([&](TTestThread& Sender) {
    dealer->Synchronize([&counter, &Sender] {
      const std::int32_t value = counter.fetch_add(1) + 1;
      Sender.SetTaskCode(value > 3 ? 0 : value);
    });
  });
  RecordStatus(NoTask(kTag));
  FThread->StartThread();
  ASSERT_TRUE(FParked.Wait());
  EXPECT_THAT(FStatus.Messages(),
              ElementsAreArray({Fetching(kTag), GotTask(kTag, 1), TaskDone(kTag), Fetching(kTag),
                                GotTask(kTag, 2), TaskDone(kTag), Fetching(kTag), GotTask(kTag, 3),
                                TaskDone(kTag), Fetching(kTag), NoTask(kTag)}));
}

}  // namespace
}  // namespace brisk::demo
