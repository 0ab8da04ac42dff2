// Destruction of task threads under load, as the demonstration wires them: two
// task threads ask for task codes through one call-queue thread. In each round
// one of them is destroyed at a moment chosen at random: while it is blocked
// in the hand-over that deals it a code, or as it starts its working sleep
// after the n-th code. Every code that was dealt is reported by the thread
// that got it, every thread's messages keep their shape, no message comes
// after a thread's destruction has returned, and no destruction hangs.
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StressSupport.h"
#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"
#include "uTestThread.h"

namespace brisk {
namespace {

using demo::TTestThread;
using test::TGate;
using test::TRecorder;

// A task thread whose destruction the test can watch: the hook runs once the
// stop and the termination have been requested, before the owner waits.
class TObservedTask : public TTestThread {
 public:
  std::function<void()> OnDestroyBegins;

 protected:
  TObservedTask() : TTestThread(false) {}

  void BeforeDestruction() override {
    StopThread();
    Terminate();
    if (OnDestroyBegins) OnDestroyBegins();
    TTestThread::BeforeDestruction();
  }

 private:
  friend class TThread;
};

// Destroys in a helper thread, so that a destruction that hangs fails the
// test instead of hanging it.
template <class T>
void DestroyOrAbort(TThreadPtr<T>& AThread, const char* AWhat) {
  TGate done;
  std::thread destroyer([&] {
    AThread.reset();
    done.Open();
  });
  test::WaitOrAbort(done, AWhat);
  destroyer.join();
}

enum class TMoment { MidHandOver, MidSleep };

struct TTaskFigures {
  long long Rounds = 0, CodesDealt = 0, MidHandOver = 0, MidSleep = 0;
};

class TTaskRound {
 public:
  TTaskRound(std::mt19937_64& ARandom)
      : FMoment(ARandom() % 2 == 0 ? TMoment::MidHandOver : TMoment::MidSleep),
        FAt(1 + static_cast<int>(ARandom() % 9)) {}

  void Run(TTaskFigures& AFigures) {
    auto queue = TThread::Create<TBriskThread>(false);
    TThreadPtr<TObservedTask> tasks[2] = {TThread::Create<TObservedTask>(),
                                          TThread::Create<TObservedTask>()};
    for (int i = 0; i < 2; ++i) {
      TObservedTask& task = *tasks[i];
      task.SetTagID(i + 1);
      task.SetSleepTime(0);  // one 50 ms step per task
      task.OnDestroyBegins = [this] { FVictimDestroying.Open(); };
      task.SetOnStatusMsg([this, i, record = FStatus[i].Callback()](const std::string& AMsg) {
        record(AMsg);
        if (FMoment == TMoment::MidSleep && AMsg.find(",已获得任务代码:") != std::string::npos &&
            ++FCodesReported == FAt) {
          ChooseVictim(i);
        }
      });
      task.SetOnTest([this, i, &queue](TTestThread& Sender) {
        queue->Synchronize([this, i, &Sender] { Deal(i, Sender); });
      });
    }
    tasks[0]->StartThread();
    tasks[1]->StartThread();

    test::WaitOrAbort(FChosen, "the chosen moment never came");
    const int victim = FVictim.load();
    DestroyOrAbort(tasks[victim], "destroying a task thread hung");
    const std::size_t victimLines = FStatus[victim].Messages().size();
    DestroyOrAbort(tasks[1 - victim], "destroying the other task thread hung");
    DestroyOrAbort(queue, "destroying the call-queue thread hung");

    EXPECT_EQ(FStatus[victim].Messages().size(), victimLines) << "a line after the destruction";
    Check(AFigures);
  }

 private:
  // In the call-queue thread.
  void Deal(int AThread, TTestThread& ASender) {
    const int value = ++FCounter;
    const int code = value > 9 ? 0 : value;
    ASender.SetTaskCode(code);
    {
      std::lock_guard<std::mutex> guard(FDealtMutex);
      FDealt[AThread].push_back(code);
    }
    if (FMoment == TMoment::MidHandOver && value == FAt) {
      ChooseVictim(AThread);
      // The victim stays blocked in this hand-over until its destruction has
      // begun; the code is handed over all the same.
      test::WaitOrAbort(FVictimDestroying, "the victim's destruction did not begin");
    }
  }

  void ChooseVictim(int AThread) {
    FVictim = AThread;
    FChosen.Open();
  }

  // Every pass is: fetching, then either a code and its end, or no task;
  // only the last pass may be cut short after fetching (by its destruction,
  // while it waited for a code that was then never dealt).
  void Check(TTaskFigures& AFigures) {
    for (int i = 0; i < 2; ++i) {
      const std::string tag = "TestThread.TagID:" + std::to_string(i + 1);
      const std::regex fetching(tag + ",准备从数据库领取任务!");
      const std::regex got(tag + ",已获得任务代码:([1-9])");
      const std::regex done(tag + ",任务结束!");
      const std::regex none(tag + ",未获得任务,线程结束");
      const std::vector<std::string> lines = FStatus[i].Messages();
      std::vector<int> reported;
      std::vector<int> dealt;
      {
        std::lock_guard<std::mutex> guard(FDealtMutex);
        dealt = FDealt[i];
      }
      std::size_t at = 0;
      int zeros = 0;
      while (at < lines.size()) {
        ASSERT_TRUE(std::regex_match(lines[at], fetching)) << "line " << at << ": " << lines[at];
        if (++at == lines.size()) break;
        std::smatch code;
        if (std::regex_match(lines[at], code, got)) {
          reported.push_back(std::stoi(code[1]));
          ++at;
          ASSERT_LT(at, lines.size()) << "a pass with a code did not report its end";
          ASSERT_TRUE(std::regex_match(lines[at], done)) << lines[at];
          ++at;
        } else {
          ASSERT_TRUE(std::regex_match(lines[at], none)) << lines[at];
          ++zeros;
          ++at;
        }
      }
      std::vector<int> dealtCodes;
      int dealtZeros = 0;
      for (int code : dealt) code > 0 ? dealtCodes.push_back(code) : void(++dealtZeros);
      EXPECT_EQ(reported, dealtCodes) << "thread " << i + 1 << ": a dealt code went unreported";
      EXPECT_EQ(zeros, dealtZeros);
      AFigures.CodesDealt += static_cast<long long>(dealtCodes.size());
    }
    ++AFigures.Rounds;
    ++(FMoment == TMoment::MidHandOver ? AFigures.MidHandOver : AFigures.MidSleep);
  }

  const TMoment FMoment;
  const int FAt;
  TRecorder FStatus[2];
  std::mutex FDealtMutex;
  std::vector<int> FDealt[2];  // guarded by FDealtMutex
  int FCounter = 0;            // call-queue thread only
  std::atomic<int> FCodesReported{0};
  std::atomic<int> FVictim{-1};
  TGate FChosen;
  TGate FVictimDestroying;
};

TEST(StressTaskDestruction, TaskThreadDestroyedMidHandOverOrMidSleepLosesNoDealtCode) {
  auto random = test::SeededRandom("StressTaskDestruction");
  const int rounds = test::StressSize(40, 12);
  TTaskFigures figures;
  for (int round = 0; round < rounds && !HasFailure(); ++round) TTaskRound(random).Run(figures);
  EXPECT_EQ(figures.Rounds, rounds);
  test::ReportFigure("task_destruction_rounds", figures.Rounds);
  test::ReportFigure("task_destruction_mid_hand_over", figures.MidHandOver);
  test::ReportFigure("task_destruction_mid_sleep", figures.MidSleep);
  test::ReportFigure("task_destruction_codes_dealt", figures.CodesDealt);
}

}  // namespace
}  // namespace brisk
