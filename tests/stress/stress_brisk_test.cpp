// Stress of the call-queue thread: several producers hand it a random mix of
// Queue and Synchronize, as bound methods and as closures; some calls fail
// with a std::exception, some queue a further call from inside the worker.
// The run is checked with exact totals, not with samples.
#include "brisk/framework/uBriskThread.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StressSupport.h"
#include "TestSupport.h"

namespace brisk {
namespace {

using test::TLiveCounter;

// One call a producer hands over.
struct TPlan {
  int Id = 0;
  int Producer = -1;  // -1: a call queued from inside the worker
  int Seq = 0;        // its place in the producer's own order
  int Parent = -1;    // for a queued follow-up: the call that queued it
  bool Throws = false;
  bool Chains = false;
};

enum class TForm { QueueMethod, QueueClosure, SyncMethod, SyncClosure };

class TStressRun;

// The object whose bound method a producer hands over. A method takes no
// arguments, so the producer keeps its pending method calls here, in order;
// since one producer's calls run in its order, the method takes the front.
class TMethodTarget {
 public:
  TMethodTarget(TStressRun& ARun) : FRun(ARun) {}
  void Push(const TPlan& APlan) {
    std::lock_guard<std::mutex> guard(FMutex);
    FPending.push_back(APlan);
  }
  void RunNext();

 private:
  TStressRun& FRun;
  std::mutex FMutex;
  std::deque<TPlan> FPending;  // guarded by FMutex
};

class TStressRun {
 public:
  TStressRun(int AProducers, int ACallsEach)
      : FProducers(AProducers),
        FCallsEach(ACallsEach),
        FTotal(AProducers * ACallsEach),
        FRuns(2 * FTotal, 0),
        FRunOrder(2 * FTotal, -1),
        FLastSeq(AProducers, -1) {
    for (int p = 0; p < AProducers; ++p) FTargets.push_back(std::make_unique<TMethodTarget>(*this));
    FThread = TThread::Create<TBriskThread>(false);
    FThread->SetOnDebugMsg([this](const std::string& AMsg) { CheckReport(AMsg); });
  }

  // Runs in the worker thread only: the fields it writes are read by the
  // test's thread after a Synchronize, which orders the two.
  void Execute(const TPlan& APlan) {
    if (FInside.exchange(true, std::memory_order_relaxed)) ++FOverlaps;
    struct TLeave {
      std::atomic<bool>& Inside;
      ~TLeave() { Inside.store(false, std::memory_order_relaxed); }
    } leave{FInside};

    ++FRuns[APlan.Id];
    FRunOrder[APlan.Id] = FNextRun++;
    if (APlan.Producer >= 0) {
      if (APlan.Seq != FLastSeq[APlan.Producer] + 1) ++FOrderBreaks;
      FLastSeq[APlan.Producer] = APlan.Seq;
    } else if (FRunOrder[APlan.Parent] < 0 || FRunOrder[APlan.Parent] >= FRunOrder[APlan.Id]) {
      ++FOrderBreaks;  // a follow-up ran before the call that queued it
    }
    if (APlan.Chains) {
      TPlan next;
      next.Id = APlan.Id + FTotal;
      next.Parent = APlan.Id;
      FThread->Queue([this, next, token = FLive.Token()] { Execute(next); }, "follow-up");
    }
    if (APlan.Throws) throw std::runtime_error("boom " + std::to_string(APlan.Id));
  }

  void Produce(int AProducer) {
    auto random = test::SeededRandom("StressBrisk", AProducer * 1000 + FProducers);
    TMethodTarget& target = *FTargets[AProducer];
    for (int i = 0; i < FCallsEach; ++i) {
      TPlan plan;
      plan.Id = AProducer * FCallsEach + i;
      plan.Producer = AProducer;
      plan.Seq = i;
      plan.Throws = random() % 16 == 0;
      plan.Chains = random() % 32 == 0;
      if (plan.Throws) FFailuresHanded.fetch_add(1, std::memory_order_relaxed);
      if (plan.Chains) FChainsHanded.fetch_add(1, std::memory_order_relaxed);
      const std::string debugInfo = "call " + std::to_string(plan.Id);
      const TThreadMethod method = TThreadMethod::Of<&TMethodTarget::RunNext>(&target);
      switch (static_cast<TForm>(random() % 4)) {
        case TForm::QueueMethod:
          target.Push(plan);
          FThread->Queue(method, debugInfo);
          break;
        case TForm::QueueClosure:
          FThread->Queue([this, plan, token = FLive.Token()] { Execute(plan); }, debugInfo);
          break;
        case TForm::SyncMethod:
          target.Push(plan);
          FThread->Synchronize(method, debugInfo);
          CheckRanBeforeReturn(plan);
          break;
        case TForm::SyncClosure:
          FThread->Synchronize([this, plan, token = FLive.Token()] { Execute(plan); }, debugInfo);
          CheckRanBeforeReturn(plan);
          break;
      }
    }
  }

  void RunAndCheck() {
    test::RunOrAbort(
        [this] {
          std::vector<std::thread> producers;
          for (int p = 0; p < FProducers; ++p) producers.emplace_back([this, p] { Produce(p); });
          for (std::thread& producer : producers) producer.join();
          // Every call handed over is in the list before this barrier; a
          // follow-up is queued while its parent runs, which may be after the
          // barrier was appended, so a second barrier comes after every one.
          FThread->Synchronize([] {});
          FThread->Synchronize([] {});
        },
        "a Synchronize caller never returned");

    int ranTwice = 0, neverRan = 0, followUpsRan = 0, followUpsWrong = 0;
    for (int id = 0; id < FTotal; ++id) {
      if (FRuns[id] == 0) ++neverRan;
      if (FRuns[id] > 1) ++ranTwice;
    }
    for (int id = FTotal; id < 2 * FTotal; ++id) {
      followUpsRan += FRuns[id];
      if (FRuns[id] > 1) ++followUpsWrong;
    }
    EXPECT_EQ(neverRan, 0);
    EXPECT_EQ(ranTwice, 0);
    EXPECT_EQ(followUpsRan, FChainsHanded.load());
    EXPECT_EQ(followUpsWrong, 0);
    EXPECT_EQ(FOrderBreaks, 0);
    EXPECT_EQ(FOverlaps, 0);
    EXPECT_EQ(FSyncNotVisible.load(), 0);
    EXPECT_EQ(FReports, FFailuresHanded.load());
    EXPECT_EQ(FMalformedReports, 0);
    EXPECT_EQ(FNextRun, FTotal + FChainsHanded.load());

    FThread.reset();
    // Every closure, run or not, and every follow-up has been released.
    EXPECT_EQ(FLive.Alive(), 0);
    for (auto& target : FTargets) target.reset();

    test::ReportFigure("calls_handed_over_" + std::to_string(FProducers) + "_producers",
                       FTotal + FChainsHanded.load());
    test::ReportFigure("failing_calls_" + std::to_string(FProducers) + "_producers",
                       FFailuresHanded.load());
  }

 private:
  // What the call wrote is visible to its Synchronize caller on return.
  void CheckRanBeforeReturn(const TPlan& APlan) {
    if (FRuns[APlan.Id] != 1) FSyncNotVisible.fetch_add(1, std::memory_order_relaxed);
  }

  void CheckReport(const std::string& AMsg) {
    ++FReports;
    // Which call failed is in the debug text; the report must name it twice.
    const std::string::size_type space = AMsg.find(' ');
    const std::string::size_type crlf = AMsg.find("\r\n");
    if (space == std::string::npos || crlf == std::string::npos) {
      ++FMalformedReports;
      return;
    }
    const std::string id = AMsg.substr(space + 1, crlf - space - 1);
    if (AMsg != "DebugInfo:call " + id + "\r\nErrMsg:boom " + id) ++FMalformedReports;
  }

  const int FProducers;
  const int FCallsEach;
  const int FTotal;
  std::vector<std::unique_ptr<TMethodTarget>> FTargets;
  TThreadPtr<TBriskThread> FThread;
  TLiveCounter FLive;
  std::atomic<int> FFailuresHanded{0};
  std::atomic<int> FChainsHanded{0};
  std::atomic<int> FSyncNotVisible{0};
  std::atomic<bool> FInside{false};

  // Written by the worker only (see Execute).
  std::vector<int> FRuns;
  std::vector<int> FRunOrder;
  std::vector<int> FLastSeq;
  int FNextRun = 0;
  int FOrderBreaks = 0;
  int FOverlaps = 0;
  int FReports = 0;
  int FMalformedReports = 0;
};

void TMethodTarget::RunNext() {
  TPlan plan;
  {
    std::lock_guard<std::mutex> guard(FMutex);
    if (FPending.empty()) {
      ADD_FAILURE() << "a method call ran that its producer had not handed over";
      return;
    }
    plan = FPending.front();
    FPending.pop_front();
  }
  FRun.Execute(plan);
}

class StressBrisk : public ::testing::TestWithParam<int> {};

TEST_P(StressBrisk, EveryCallRunsOnceInProducerOrderWithoutOverlap) {
  const int producers = GetParam();
  const int callsEach = test::StressSize(180000, 30000) / producers;
  TStressRun run(producers, callsEach);
  run.RunAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Producers, StressBrisk, ::testing::Values(2, 4, 8),
                         [](const auto& AInfo) { return std::to_string(AInfo.param); });

}  // namespace
}  // namespace brisk
