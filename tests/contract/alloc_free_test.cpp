// The hand-over allocates nothing once it has warmed up: a call queued or
// synchronised with a bound method or a closure that fits inline, and a
// worker re-handing a method to itself, make no heap allocation in steady
// state. The first rounds may grow the record pool and the list; the round
// after them must not allocate at all, on either thread.
//
// This executable replaces the global allocation functions with counting
// ones (ReplacedAllocation.h; so it is a file of its own). They count every allocation of any
// thread while a window is open, except on a thread that has stepped out of
// it to look at the worker through /proc (which allocates for its own sake).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uSimpleThread.h"

namespace brisk::test {
namespace {

// ------------------------------------------------ the counting allocator ---

std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gAllocations{0};
// The sizes of the first allocations in the window, for the failure message.
constexpr std::size_t kSizesKept = 8;
std::array<std::atomic<std::size_t>, kSizesKept> gSizes{};
// Set while this thread looks at the worker: its allocations are the probe's.
thread_local bool tStepOut = false;

void NoteAllocation(std::size_t ASize) {
  if (!gCounting.load(std::memory_order_relaxed) || tStepOut) return;
  const std::size_t index = gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (index < kSizesKept) gSizes[index].store(ASize, std::memory_order_relaxed);
}

}  // namespace
}  // namespace brisk::test

#include "ReplacedAllocation.h"

namespace brisk::test {

bool AllowAllocation(std::size_t ASize) {
  NoteAllocation(ASize);
  return true;
}

namespace {

// Counts the allocations of every thread from construction to `Close`.
class TAllocationWindow {
 public:
  TAllocationWindow() {
    gAllocations.store(0);
    gCounting.store(true);
  }
  ~TAllocationWindow() { Close(); }
  TAllocationWindow(const TAllocationWindow&) = delete;
  TAllocationWindow& operator=(const TAllocationWindow&) = delete;

  void Close() { gCounting.store(false); }
  std::size_t Count() const { return gAllocations.load(); }
  // "2 allocation(s), of 24, 512 bytes".
  std::string Describe() const {
    std::ostringstream text;
    const std::size_t count = Count();
    text << count << " allocation(s)";
    for (std::size_t i = 0; i < count && i < kSizesKept; ++i) {
      text << (i == 0 ? ", of " : ", ") << gSizes[i].load();
    }
    if (count > 0) text << " bytes";
    return text.str();
  }
};

// Waits, with this thread's own allocations left out of the count, until the
// worker is blocked on the wake-up event inside its thread object: everything
// it did for the calls so far then lies inside the window.
bool WaitUntilParked(const TProbedThread& AWorker, const void* AThread, std::size_t ASize) {
  tStepOut = true;
  const bool parked = EventuallyTrue([&] { return AWorker.BlockedInside(AThread, ASize); });
  tStepOut = false;
  return parked;
}

// --------------------------------------------------- the call-queue thread ---

// How a call is handed to the call-queue thread in the measured round.
enum class THandOver {
  QueueClosure,
  QueueClosureWithToken,
  QueueMethod,
  SynchronizeClosure,
  SynchronizeMethod,
  InvokeWithResult,
  SynchronizeForClosure
};

void PrintTo(THandOver AHow, std::ostream* AOut) {
  constexpr const char* kNames[] = {
      "QueueClosure",      "QueueClosureWithToken", "QueueMethod",          "SynchronizeClosure",
      "SynchronizeMethod", "InvokeWithResult",      "SynchronizeForClosure"};
  *AOut << kNames[static_cast<int>(AHow)];
}

// The work of one call: a count, and a gate opened by the last call.
struct TCallTarget {
  int Runs = 0;  // worker only, until `Last` opens
  int Expected = 0;
  TGate* Last = nullptr;
  void Run() {
    if (++Runs == Expected) Last->Open();
  }
};

class TCallQueueSteadyState : public ::testing::TestWithParam<THandOver> {
 protected:
  static constexpr int kCalls = 1000;

  void SetUp() override {
    FThread->Synchronize([this] { FWorker = TProbedThread::Current(); });
  }

  // Hands kCalls calls over the way the case says; queued calls pile up
  // behind a first call that holds the worker, so that every round needs the
  // same backlog. Returns once the last call has run.
  bool RunRound() {
    TGate last;
    TCallTarget target{0, kCalls, &last};
    switch (GetParam()) {
      case THandOver::QueueClosure:
      case THandOver::QueueClosureWithToken:
      case THandOver::QueueMethod: {
        TGate holding;
        TGate release;
        FThread->Queue([&holding, &release] {
          holding.Open();
          release.Wait();
        });
        if (!holding.Wait()) return false;
        for (int i = 0; i < kCalls; ++i) {
          if (GetParam() == THandOver::QueueClosure) {
            FThread->Queue([&target] { target.Run(); });  // one reference: fits inline
          } else if (GetParam() == THandOver::QueueClosureWithToken) {
            FThread->Queue([&target] { target.Run(); }, FStop.get_token());
          } else {
            FThread->Queue(TMethod::Of<&TCallTarget::Run>(&target));
          }
        }
        release.Open();
        return last.Wait();
      }
      case THandOver::SynchronizeClosure:
      case THandOver::SynchronizeMethod:
        for (int i = 0; i < kCalls; ++i) {
          if (GetParam() == THandOver::SynchronizeClosure) {
            FThread->Synchronize([&target] { target.Run(); });
          } else {
            FThread->Synchronize(TMethod::Of<&TCallTarget::Run>(&target));
          }
        }
        return last.Wait();
      case THandOver::InvokeWithResult:
        for (int i = 0; i < kCalls; ++i) {
          const int runs = FThread->Invoke([&target] {
            target.Run();
            return target.Runs;
          });
          if (runs != i + 1) return false;
        }
        return last.Wait();
      case THandOver::SynchronizeForClosure:
        for (int i = 0; i < kCalls; ++i) {
          if (!FThread->SynchronizeFor([&target] { target.Run(); }, kPatience)) return false;
        }
        return last.Wait();
    }
    return false;
  }

  bool WaitUntilWorkerParked() {
    return WaitUntilParked(FWorker, FThread.get(), sizeof(TBriskThread));
  }

  std::stop_source FStop;  // never asked to stop
  TThreadPtr<TBriskThread> FThread = TThread::Create<TBriskThread>(false);
  TProbedThread FWorker;  // written by the worker in SetUp, read after it
};

TEST_P(TCallQueueSteadyState, AllocatesNothingOnceWarm) {
  // Two rounds grow what a round needs: the pool's records and both lists
  // that the worker swaps with the producers' list.
  for (int warmUp = 0; warmUp < 2; ++warmUp) {
    ASSERT_TRUE(RunRound()) << "warm-up round " << warmUp << " did not finish";
    ASSERT_TRUE(WaitUntilWorkerParked()) << "the worker did not park after warm-up";
  }

  TAllocationWindow window;
  const bool finished = RunRound();
  const bool parked = finished && WaitUntilWorkerParked();
  window.Close();

  ASSERT_TRUE(finished) << "the measured round did not finish";
  ASSERT_TRUE(parked) << "the worker did not park after the measured round";
  EXPECT_EQ(window.Count(), 0u) << "steady state: " << window.Describe();
}

INSTANTIATE_TEST_SUITE_P(HandOvers, TCallQueueSteadyState,
                         ::testing::Values(THandOver::QueueClosure,
                                           THandOver::QueueClosureWithToken, THandOver::QueueMethod,
                                           THandOver::SynchronizeClosure,
                                           THandOver::SynchronizeMethod,
                                           THandOver::InvokeWithResult,
                                           THandOver::SynchronizeForClosure),
                         [](const ::testing::TestParamInfo<THandOver>& AInfo) {
                           std::ostringstream name;
                           PrintTo(AInfo.param, &name);
                           return name.str();
                         });

// A periodic call re-arms without allocating: its place in the time order
// is reused from one run to the next.
TEST(PeriodicCallSteadyState, ReArmsWithoutAllocating) {
  auto thread = TThread::Create<TBriskThread>(false);
  struct TTicks {
    std::atomic<int> Runs{0};
    std::atomic<int> OpenAt{0};
    std::atomic<TGate*> Gate{nullptr};
  } ticks;
  TGate warm;
  ticks.OpenAt = 5;
  ticks.Gate = &warm;
  TScopedTimer every = thread->QueueEvery(std::chrono::milliseconds(1), [&ticks] {
    if (ticks.Runs.fetch_add(1) + 1 == ticks.OpenAt.load()) ticks.Gate.load()->Open();
  });
  ASSERT_TRUE(warm.Wait());

  TGate measured;
  ticks.Gate = &measured;
  TAllocationWindow window;
  ticks.OpenAt = ticks.Runs.load() + 50;
  const bool finished = measured.Wait();
  window.Close();

  ASSERT_TRUE(finished) << "fifty more runs did not come";
  EXPECT_EQ(window.Count(), 0u) << "steady state: " << window.Describe();
  every.Cancel();
  thread->Synchronize([] {});  // the gates outlive their Open on the worker
}

// The window does see allocations: a closure too large to be kept inline
// goes to the heap, on the producer's side, and the count says so. Without
// this, a counter that never counted would pass every case above.
TEST(AllocationWindow, CountsTheHeapBlockOfAClosureTooLargeToKeepInline) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->Synchronize([] {});
  std::array<void*, 4> large{};  // four pointers: more than the inline room
  TGate ran;

  TAllocationWindow window;
  thread->Queue([large, &ran] {
    if (large[0] == nullptr) ran.Open();
  });
  const bool finished = ran.Wait();
  window.Close();

  ASSERT_TRUE(finished);
  EXPECT_GE(window.Count(), 1u) << window.Describe();
  thread->Synchronize([] {});  // the gate outlives its Open on the worker
}

// ------------------------------------------------------ a worker's re-arm ---

// A worker that hands its own method back to itself until `FLeft` runs out,
// as a task thread does between the steps of a task.
class TRearmingThread : public TSimpleThread {
 public:
  TRearmingThread() : TSimpleThread(false) {}

  // Starts a chain of `ARuns` runs; `ADone` opens after the last.
  void StartChain(int ARuns, TGate* ADone) {
    FLeft = ARuns;
    FChain = ARuns;
    FDone = ADone;
    ExeProcInThread(TMethod::Of<&TRearmingThread::Step>(this));
  }
  TProbedThread Worker;  // written by a chain's first run, read after the chain

 private:
  void Step() {
    if (FLeft == FChain) Worker = TProbedThread::Current();
    if (--FLeft > 0) {
      ExeProcInThread(TMethod::Of<&TRearmingThread::Step>(this));
    } else {
      FDone->Open();
    }
  }
  // Written before the hand-over that starts a chain, read by the worker.
  int FLeft = 0;
  int FChain = 0;
  TGate* FDone = nullptr;
};

TEST(WorkerRearm, AllocatesNothingOnceWarm) {
  constexpr int kRuns = 1000;
  auto thread = TThread::Create<TRearmingThread>();
  // The probe's first TProbedThread::Current, and whatever the worker makes
  // on its first runs, belong to the warm-up.
  TGate warm;
  thread->StartChain(kRuns, &warm);
  ASSERT_TRUE(warm.Wait());
  ASSERT_TRUE(WaitUntilParked(thread->Worker, thread.get(), sizeof(TRearmingThread)));

  TGate done;
  TAllocationWindow window;
  thread->StartChain(kRuns, &done);
  const bool finished = done.Wait();
  const bool parked =
      finished && WaitUntilParked(thread->Worker, thread.get(), sizeof(TRearmingThread));
  window.Close();

  ASSERT_TRUE(finished) << "the chain of re-arms did not end";
  ASSERT_TRUE(parked) << "the worker did not park after its chain";
  EXPECT_EQ(window.Count(), 0u) << "steady state: " << window.Describe();
}

}  // namespace
}  // namespace brisk::test
