// Coroutines that hop onto call-queue threads and the main thread: where and
// in which order they go on, and what becomes of one whose thread ends first.
#include "brisk/framework/uBriskAwait.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using test::EventuallyTrue;
using test::TGate;
using test::TLiveCounter;
using test::TRecorder;

TThreadPtr<TBriskThread> NewBriskThread() { return TThread::Create<TBriskThread>(false); }

// A coroutine that starts at once and frees its frame at its end. Nothing may
// escape it: a failure that does ends the test program.
struct TDetached {
  struct promise_type {
    TDetached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Runs the main thread's pending hand-overs until `ADone` holds; false when
// the patience bound passed first.
template <class Predicate>
bool PumpMainThreadUntil(Predicate ADone) {
  return EventuallyTrue([&] {
    TThread::CheckSynchronize();
    return ADone();
  });
}

// Marks a stretch of work that must not overlap another on the same thread:
// counts an overlap when it finds the slot taken.
class TOverlapProbe {
 public:
  void Enter() {
    if (FInside.fetch_add(1) != 0) FOverlaps.fetch_add(1);
  }
  void Leave() { FInside.fetch_sub(1); }
  int Overlaps() const { return FOverlaps.load(); }

 private:
  std::atomic<int> FInside{0};
  std::atomic<int> FOverlaps{0};
};

// ------------------------------------------------------ order and place ---

// Appends "coroutine N" each time it goes on on `AThread`. The second hop is
// made from the call-queue thread itself, right after it queued a call: it
// still takes its turn behind that call.
TDetached HopTwice(TBriskThread& AThread, std::vector<std::string>& ALog, bool& AOnThread,
                   TGate& ADone) {
  co_await ResumeOn(AThread);
  ALog.push_back("coroutine 1");
  AOnThread = AThread.IsCurrentThread();
  AThread.Queue([&ALog] { ALog.push_back("queued by the coroutine"); });
  co_await ResumeOn(AThread);
  ALog.push_back("coroutine 2");
  AOnThread = AOnThread && AThread.IsCurrentThread();
  ADone.Open();
}

TEST(ResumeOn, GoesOnAsACallInOrderWithTheThreadsOtherCalls) {
  auto thread = NewBriskThread();
  std::vector<std::string> log;  // touched by the call-queue thread only
  TGate holding, release, done;
  bool onThread = false;
  thread->Queue([&] {
    holding.Open();
    ASSERT_TRUE(release.Wait());
    log.push_back("held call");
  });
  ASSERT_TRUE(holding.Wait());
  HopTwice(*thread, log, onThread, done);
  thread->Queue([&] { log.push_back("queued after the hop"); });
  release.Open();
  ASSERT_TRUE(done.Wait());
  thread->Synchronize([] {});  // whatever the coroutine queued has run
  EXPECT_TRUE(onThread);
  EXPECT_EQ(log, (std::vector<std::string>{"held call", "coroutine 1", "queued after the hop",
                                           "queued by the coroutine", "coroutine 2"}));
}

TDetached HopToMain(std::vector<int>& ALog, bool& AOnMain) {
  co_await ResumeOnMainThread();
  ALog.push_back(2);
  AOnMain = TThread::IsMainThread();
}

TEST(ResumeOnMainThread, FromTheMainThreadItselfWaitsForItsTurn) {
  std::vector<int> log;
  bool onMain = false;
  TThread::Queue([&] { log.push_back(1); });
  HopToMain(log, onMain);
  TThread::Queue([&] { log.push_back(3); });
  EXPECT_TRUE(log.empty()) << "the coroutine went on in place";
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onMain);
}

// What one hopping coroutine saw.
struct THopReport {
  int Hops = 0;
  int WrongThread = 0;
  std::atomic<bool> Done{false};
};

TDetached HopAround(TBriskThread& AFirst, TBriskThread& ASecond, TOverlapProbe& AOnFirst,
                    TOverlapProbe& AOnSecond, int ARounds, THopReport& AReport) {
  int hops = 0;  // lives in the frame, across every hop
  int wrong = 0;
  for (int round = 0; round < ARounds; ++round) {
    co_await ResumeOn(AFirst);
    AOnFirst.Enter();
    if (!AFirst.IsCurrentThread()) ++wrong;
    ++hops;
    AOnFirst.Leave();

    co_await ResumeOn(ASecond);
    AOnSecond.Enter();
    if (!ASecond.IsCurrentThread()) ++wrong;
    ++hops;
    AOnSecond.Leave();

    co_await ResumeOnMainThread();
    if (!TThread::IsMainThread()) ++wrong;
    ++hops;
  }
  AReport.Hops = hops;
  AReport.WrongThread = wrong;
  AReport.Done.store(true);
}

// Several coroutines go round two call-queue threads and the main thread (the
// test's thread, serving its queue) while another thread keeps queueing
// plain calls to both: every hop lands on the thread it names, and nothing
// overlaps on a call-queue thread.
TEST(ResumeOn, HopsBetweenTwoCallQueueThreadsAndTheMainThread) {
  constexpr int kCoroutines = 6;
  const int rounds = test::UnderSanitizer() ? 50 : 300;
  const int plainCalls = test::UnderSanitizer() ? 500 : 5000;
  auto first = NewBriskThread();
  auto second = NewBriskThread();
  TOverlapProbe onFirst, onSecond;
  std::atomic<int> plainRuns{0};

  std::thread producer([&] {
    for (int i = 0; i < plainCalls; ++i) {
      TBriskThread& target = i % 2 == 0 ? *first : *second;
      TOverlapProbe& probe = i % 2 == 0 ? onFirst : onSecond;
      target.Queue([&probe, &plainRuns] {
        probe.Enter();
        plainRuns.fetch_add(1);
        probe.Leave();
      });
    }
  });
  std::vector<THopReport> reports(kCoroutines);
  for (THopReport& report : reports) {
    HopAround(*first, *second, onFirst, onSecond, rounds, report);
  }
  EXPECT_TRUE(PumpMainThreadUntil([&] {
    for (const THopReport& report : reports) {
      if (!report.Done.load()) return false;
    }
    return true;
  }));
  producer.join();
  first->Synchronize([] {});
  second->Synchronize([] {});

  for (const THopReport& report : reports) {
    EXPECT_EQ(report.Hops, 3 * rounds);
    EXPECT_EQ(report.WrongThread, 0);
  }
  EXPECT_EQ(plainRuns.load(), plainCalls);
  EXPECT_EQ(onFirst.Overlaps(), 0);
  EXPECT_EQ(onSecond.Overlaps(), 0);
}

// ---------------------------------------------------- failures on resume ---

// A coroutine whose failures escape its resumption (its promise raises them
// again) and whose frame its owner destroys.
class TRethrowing {
 public:
  struct promise_type {
    TRethrowing get_return_object() noexcept {
      return TRethrowing(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() { throw; }
  };
  TRethrowing(TRethrowing&& AOther) noexcept : FFrame(std::exchange(AOther.FFrame, nullptr)) {}
  TRethrowing& operator=(TRethrowing&&) = delete;
  ~TRethrowing() {
    if (FFrame) FFrame.destroy();
  }

 private:
  explicit TRethrowing(std::coroutine_handle<promise_type> AFrame) : FFrame(AFrame) {}
  std::coroutine_handle<promise_type> FFrame;
};

TRethrowing FailOn(TBriskThread& AThread) {
  co_await ResumeOn(AThread, "fetch balance");
  throw std::runtime_error("no such account");
}

TEST(ResumeOn, AFailureThatEscapesTheCoroutineIsReportedWithTheDebugText) {
  auto thread = NewBriskThread();
  TRecorder debug;
  thread->SetOnDebugMsg(debug.Callback());
  TRethrowing failing = FailOn(*thread);
  ASSERT_TRUE(debug.WaitForCount(1));
  EXPECT_EQ(debug.Messages(),
            std::vector<std::string>{"DebugInfo:fetch balance\r\nErrMsg:no such account"});
  bool nextRan = false;
  thread->Synchronize([&] { nextRan = true; });
  EXPECT_TRUE(nextRan) << "the queue did not go on after the failure";
}

// ------------------------------------------------ the thread ends first ---

// How the call-queue thread ends before the coroutine's turn comes.
enum class TEnding {
  RefusedByAnEndedThread,       // its loop had ended: Queue refuses the hop
  DroppedAsTheThreadEnds,       // released while the hop waits behind a call
  DroppedByANeverStartedThread  // released before it ever ran
};

std::string EndingName(TEnding AEnding) {
  switch (AEnding) {
    case TEnding::RefusedByAnEndedThread:
      return "RefusedByAnEndedThread";
    case TEnding::DroppedAsTheThreadEnds:
      return "DroppedAsTheThreadEnds";
    case TEnding::DroppedByANeverStartedThread:
      return "DroppedByANeverStartedThread";
  }
  return "?";
}

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(TEnding AEnding, std::ostream* AOut) { *AOut << EndingName(AEnding); }

struct TEndReport {
  bool WentOn = false;  // the hop succeeded: must not happen
  bool Raised = false;  // the co_await raised EThreadEnded
  std::thread::id RaisedOn;
  bool FinishedOnMain = false;
  std::atomic<bool> Done{false};
};

TDetached HopToADyingThread(TBriskThread& AThread, TEndReport& AReport,
                            TLiveCounter::TToken /*AFrameAlive*/) {
  try {
    co_await ResumeOn(AThread);
    AReport.WentOn = true;
  } catch (const EThreadEnded&) {
    AReport.Raised = true;
    AReport.RaisedOn = std::this_thread::get_id();
  }
  // It can still go elsewhere.
  co_await ResumeOnMainThread();
  AReport.FinishedOnMain = TThread::IsMainThread();
  AReport.Done.store(true);
}

class ResumeOnEndedThread : public ::testing::TestWithParam<TEnding> {};

// Whichever way the thread ends, the waiting coroutine is resumed once, its
// co_await raises EThreadEnded in the thread that refused or dropped the hop,
// and it runs to its end: its frame is freed.
TEST_P(ResumeOnEndedThread, ResumesTheCoroutineWithEThreadEnded) {
  TLiveCounter frames;
  TEndReport report;
  std::thread::id expectedOn = std::this_thread::get_id();
  switch (GetParam()) {
    case TEnding::RefusedByAnEndedThread: {
      auto thread = NewBriskThread();
      thread->Queue([] { throw 7; });  // not a std::exception: ends the thread
      thread->WaitFor();
      HopToADyingThread(*thread, report, frames.Token());
      EXPECT_TRUE(report.Raised) << "the refusal did not resume the coroutine at once";
      break;
    }
    case TEnding::DroppedAsTheThreadEnds: {
      auto thread = NewBriskThread();
      TBriskThread* raw = thread.get();  // the owning pointer is cleared while it is destroyed
      expectedOn = thread->ThreadID();
      TGate holding;
      thread->Queue([&holding, raw] {
        holding.Open();
        // Held until destruction has begun, so that the hop is still pending
        // when the loop stops.
        ASSERT_TRUE(EventuallyTrue([raw] { return raw->Terminated(); }));
      });
      ASSERT_TRUE(holding.Wait());
      HopToADyingThread(*thread, report, frames.Token());
      thread.reset();
      break;
    }
    case TEnding::DroppedByANeverStartedThread: {
      auto thread = TThread::CreateSuspended<TBriskThread>(false);
      HopToADyingThread(*thread, report, frames.Token());
      EXPECT_FALSE(report.Raised) << "a thread that has not started yet refused the hop";
      thread.reset();
      break;
    }
  }
  ASSERT_TRUE(PumpMainThreadUntil([&] { return report.Done.load(); }));
  EXPECT_FALSE(report.WentOn);
  EXPECT_TRUE(report.Raised);
  EXPECT_EQ(report.RaisedOn, expectedOn);
  EXPECT_TRUE(report.FinishedOnMain);
  EXPECT_EQ(frames.Alive(), 0) << "the coroutine's frame was not freed";
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, ResumeOnEndedThread,
                         ::testing::Values(TEnding::RefusedByAnEndedThread,
                                           TEnding::DroppedAsTheThreadEnds,
                                           TEnding::DroppedByANeverStartedThread),
                         [](const auto& AInfo) { return EndingName(AInfo.param); });

// Retries a hop that the ended thread refuses every time.
TDetached RetryOnAnEndedThread(TBriskThread& AThread, int ATimes, int& ARefused) {
  for (int i = 0; i < ATimes; ++i) {
    try {
      co_await ResumeOn(AThread);
    } catch (const EThreadEnded&) {
      ++ARefused;
    }
  }
}

// A refused hop goes on after its co_await has returned, not from inside it:
// a coroutine that keeps retrying does not pile up stack until it overflows.
TEST(ResumeOn, HopsRefusedOverAndOverGoOnWithoutGrowingTheStack) {
  // Far deeper than a stack holds when every retry nests in the one before.
  const int retries = test::UnderSanitizer() ? 50000 : 200000;
  auto thread = NewBriskThread();
  thread->Queue([] { throw 7; });  // not a std::exception: ends the thread
  thread->WaitFor();
  int refused = 0;
  RetryOnAnEndedThread(*thread, retries, refused);
  EXPECT_EQ(refused, retries);
}

}  // namespace
}  // namespace brisk
