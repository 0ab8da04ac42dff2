// Destruction of a call-queue thread under load: producers keep handing it
// Queue and Synchronize calls while its owner destroys it at a moment chosen
// at random (after the k-th call has run), many rounds. Whatever was handed
// over either ran once, or was dropped with its closure released, or was
// refused with EThreadEnded; no caller hangs; nothing leaks (the sanitizers
// and the closure ledger see to use after free and leaks). Then a caller
// released by the destruction that runs again only once the object is gone.
#include "brisk/framework/uBriskThread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StressSupport.h"
#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using test::TGate;

// A call-queue thread whose destruction the test can watch: one hook before
// the loop is asked to stop, one after the loop has ended and before the
// object is deleted (the producers are joined there, so that none of them
// can touch the object once it is gone).
class TObservedBrisk : public TBriskThread {
 public:
  std::function<void()> OnDestroyBegins;
  std::function<void()> OnLoopEnded;

 protected:
  TObservedBrisk() : TBriskThread(false) {}

  void BeforeDestruction() override {
    // The first steps of the destruction, taken here so that the hook runs
    // once the loop can no longer start another call; the base takes them
    // again, harmlessly, and then wakes and waits for the worker.
    StopThread();
    Terminate();
    if (OnDestroyBegins) OnDestroyBegins();
    TBriskThread::BeforeDestruction();
    if (OnLoopEnded) OnLoopEnded();
  }

 private:
  friend class TThread;
};

// What became of every call of one round, indexed by call id.
struct TLedger {
  explicit TLedger(int ACalls)
      : Ran(ACalls), Released(ACalls), Refused(ACalls), RanAtReturn(ACalls), Returned(ACalls) {}
  std::vector<std::atomic<int>> Ran;
  std::vector<std::atomic<int>> Released;
  std::vector<std::atomic<int>> Refused;      // the caller got EThreadEnded
  std::vector<std::atomic<int>> RanAtReturn;  // Synchronize only: Ran when it returned
  std::vector<std::atomic<int>> Returned;     // Synchronize only: returned normally
};

// A call that books its run and its release in the ledger. Small enough to
// be kept inline in the record, so every move goes through this class.
class TTrackedCall {
 public:
  TTrackedCall(TLedger* ALedger, int AId, std::function<void()>* AOnRun)
      : FLedger(ALedger), FId(AId), FOnRun(AOnRun) {}
  TTrackedCall(TTrackedCall&& AOther) noexcept
      : FLedger(AOther.FLedger), FId(AOther.FId), FOnRun(AOther.FOnRun) {
    AOther.FLedger = nullptr;
  }
  TTrackedCall& operator=(TTrackedCall&&) = delete;
  ~TTrackedCall() {
    if (FLedger != nullptr) FLedger->Released[FId].fetch_add(1);
  }
  void operator()() {
    FLedger->Ran[FId].fetch_add(1);
    (*FOnRun)();
  }

 private:
  TLedger* FLedger;
  int FId;
  std::function<void()>* FOnRun;
};

struct TFigures {
  long long Handed = 0, Ran = 0, Dropped = 0, Refused = 0, CallersReleasedUnrun = 0;
  long long Rounds = 0, WorkerQueuedDropped = 0;
};

class TDestructionRound {
 public:
  static constexpr int kProducers = 3;
  static constexpr int kCallsEach = 24;
  static constexpr int kWorkerQueued = 3;  // queued by the k-th call itself: surely pending
  static constexpr int kCalls = kProducers * kCallsEach + kWorkerQueued;

  TDestructionRound(std::mt19937_64& ARandom) : FLedger(kCalls) {
    // Destroy after the k-th call has run; a k past the number of calls
    // destroys once the producers are done (and maybe with queued calls left).
    FDestroyAt = static_cast<int>(ARandom() % (kProducers * kCallsEach * 5 / 4));
    for (int p = 0; p < kProducers; ++p) FProducerSeeds[p] = ARandom();
    FOnRun = [this] { OnCallRuns(); };
  }

  void Run(TFigures& AFigures) {
    auto thread = TThread::Create<TObservedBrisk>();
    FThread = thread.get();
    thread->OnDestroyBegins = [this] { FDestroyBegun.Open(); };
    thread->OnLoopEnded = [this] {
      test::WaitOrAbort(FProducersDone, "a producer stayed blocked after the loop had ended");
      for (std::thread& producer : FProducers) producer.join();
    };
    for (int p = 0; p < kProducers; ++p) FProducers.emplace_back([this, p] { Produce(p); });

    test::WaitOrAbort(FMoment, "neither the chosen call ran nor did the producers finish");
    thread.reset();
    Check(AFigures);
  }

 private:
  // In the worker thread.
  void OnCallRuns() {
    if (FRunIndex++ != FDestroyAt) return;
    for (int i = 0; i < kWorkerQueued; ++i) {
      const int id = kProducers * kCallsEach + i;
      FThread->Queue(TTrackedCall(&FLedger, id, &FOnRun));
      FWorkerQueued = true;
    }
    FMoment.Open();
    // Hold the worker until the owner is destroying it, so that the calls
    // handed over meanwhile are pending when the loop ends.
    test::WaitOrAbort(FDestroyBegun, "the owner did not start the destruction");
  }

  void Produce(int AProducer) {
    std::mt19937_64 random(FProducerSeeds[AProducer]);
    for (int i = 0; i < kCallsEach; ++i) {
      const int id = AProducer * kCallsEach + i;
      try {
        if (random() % 2 == 0) {
          FThread->Queue(TTrackedCall(&FLedger, id, &FOnRun));
        } else {
          FThread->Synchronize(TTrackedCall(&FLedger, id, &FOnRun));
          FLedger.RanAtReturn[id] = FLedger.Ran[id].load();
          FLedger.Returned[id] = 1;
        }
      } catch (const EThreadEnded&) {
        FLedger.Refused[id] = 1;
        break;
      }
      FHanded.fetch_add(1);
    }
    if (FFinished.fetch_add(1) + 1 == kProducers) {
      FProducersDone.Open();
      FMoment.Open();
    }
  }

  void Check(TFigures& AFigures) {
    int ranTwice = 0, notReleasedOnce = 0, refusedButRan = 0, ranAfterReturn = 0;
    for (int id = 0; id < kCalls; ++id) {
      const bool worker = id >= kProducers * kCallsEach;
      const bool handed = worker
                              ? FWorkerQueued
                              : (FLedger.Ran[id] + FLedger.Released[id] + FLedger.Refused[id] > 0);
      if (!handed) continue;  // its producer had stopped before it
      if (FLedger.Ran[id] > 1) ++ranTwice;
      if (FLedger.Released[id] != 1) ++notReleasedOnce;
      if (FLedger.Refused[id] && FLedger.Ran[id]) ++refusedButRan;
      if (FLedger.Returned[id] && FLedger.Ran[id] != FLedger.RanAtReturn[id]) ++ranAfterReturn;
      if (worker) {
        // Queued while the worker was held until destruction began: dropped.
        EXPECT_EQ(FLedger.Ran[id], 0) << "a call pending at destruction ran, id " << id;
        if (FLedger.Ran[id] == 0) ++AFigures.WorkerQueuedDropped;
        continue;
      }
      ++AFigures.Handed;
      if (FLedger.Refused[id]) {
        ++AFigures.Refused;
      } else if (FLedger.Ran[id]) {
        ++AFigures.Ran;
      } else {
        ++AFigures.Dropped;
        if (FLedger.Returned[id]) ++AFigures.CallersReleasedUnrun;
      }
    }
    EXPECT_EQ(ranTwice, 0);
    EXPECT_EQ(notReleasedOnce, 0) << "a closure leaked or was released twice";
    EXPECT_EQ(refusedButRan, 0);
    EXPECT_EQ(ranAfterReturn, 0) << "a call ran after its Synchronize caller had been released";
    ++AFigures.Rounds;
  }

  TLedger FLedger;
  int FDestroyAt = 0;
  std::uint64_t FProducerSeeds[kProducers] = {};
  std::function<void()> FOnRun;
  TObservedBrisk* FThread = nullptr;
  std::vector<std::thread> FProducers;
  std::atomic<int> FHanded{0};
  std::atomic<int> FFinished{0};
  TGate FMoment;               // the chosen moment to destroy has come
  TGate FDestroyBegun;         // the owner has started the destruction
  TGate FProducersDone;        // every producer has returned for good
  int FRunIndex = 0;           // worker only
  bool FWorkerQueued = false;  // worker only; read after the thread has ended
};

TEST(StressDestruction, CallQueueThreadDestroyedWhileCallsPendAndCallersWait) {
  auto random = test::SeededRandom("StressDestruction");
  const int rounds = test::StressSize(2000, 500);
  TFigures figures;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    TDestructionRound(random).Run(figures);
  }
  EXPECT_EQ(figures.Rounds, rounds);
  EXPECT_EQ(figures.Handed, figures.Ran + figures.Dropped + figures.Refused);
  test::ReportFigure("destruction_rounds", figures.Rounds);
  test::ReportFigure("destruction_calls_handed", figures.Handed);
  test::ReportFigure("destruction_calls_ran", figures.Ran);
  test::ReportFigure("destruction_calls_dropped", figures.Dropped + figures.WorkerQueuedDropped);
  test::ReportFigure("destruction_calls_refused", figures.Refused);
  test::ReportFigure("destruction_sync_callers_released_unrun", figures.CallersReleasedUnrun);
}

// ------------------------------------------- callers that wake late ---

// A caller released by the destruction that runs again only once the thread
// object could be gone. The caller is held there by a signal whose handler
// waits, delivered while it is blocked behind a held call; the destruction
// runs meanwhile and completes without it; once resumed, the caller must
// touch nothing of the object (the sanitizers see to that).
std::atomic<bool> gHandlerEntered{false};
std::atomic<bool> gHandlerMayReturn{false};

extern "C" void HoldTheCaller(int) {
  gHandlerEntered.store(true);
  while (!gHandlerMayReturn.load()) {
    const timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
}

struct TLateWakeCase {
  const char* Name;
  // Makes the call; gives what its caller saw.
  std::string (*Call)(TBriskThread& AThread);
  const char* Expected;
};

const TLateWakeCase kLateWakeCases[] = {
    {"Synchronize",
     [](TBriskThread& AThread) {
       try {
         AThread.Synchronize([] {});
         return std::string("returned");
       } catch (const EThreadEnded& E) {
         return std::string(E.what());
       }
     },
     "TObservedBrisk ended before the call ran"},
    {"Invoke",
     [](TBriskThread& AThread) {
       try {
         AThread.Invoke([] { return 1; });
         return std::string("returned");
       } catch (const EThreadEnded& E) {
         return std::string(E.what());
       }
     },
     "TObservedBrisk ended before the call ran"},
    {"SynchronizeFor",
     [](TBriskThread& AThread) {
       return std::string(AThread.SynchronizeFor([] {}, test::kPatience) ? "true" : "false");
     },
     "false"},
};

void PrintTo(const TLateWakeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class StressDestructionLateWake : public testing::TestWithParam<TLateWakeCase> {};

TEST_P(StressDestructionLateWake, TheReleasedCallerResumesSafely) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer delivers a signal at the thread's next intercepted call,
  // not while it is blocked in the futex: the caller cannot be held there.
  GTEST_SKIP() << "asynchronous signals are deferred under ThreadSanitizer";
#endif
  const TLateWakeCase& call = GetParam();
  gHandlerEntered = false;
  gHandlerMayReturn = false;
  struct sigaction hold {};
  hold.sa_handler = HoldTheCaller;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);

  auto thread = TThread::Create<TObservedBrisk>();
  TGate holding;
  TGate release;
  // The held call returns once the loop is told to stop: the caller's call
  // behind it never runs.
  thread->OnDestroyBegins = [&release] { release.Open(); };
  thread->Queue([&holding, &release] {
    holding.Open();
    release.Wait();
  });
  ASSERT_TRUE(holding.Wait());
  TGate probeReady;
  test::TProbedThread probe;
  std::string saw;
  std::thread caller([&] {
    probe = test::TProbedThread::Current();
    probeReady.Open();
    saw = call.Call(*thread);
  });
  const bool blocked =
      probeReady.Wait() && test::EventuallyTrue([&probe] { return probe.BlockedOnOwnStack(); });
  const bool held = blocked && pthread_kill(caller.native_handle(), SIGUSR1) == 0 &&
                    test::EventuallyTrue([] { return gHandlerEntered.load(); });
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    thread.reset();
    destroyed = true;
  });
  const bool destructionEnded = test::EventuallyTrue([&] { return destroyed.load(); });
  gHandlerMayReturn = true;
  destroyer.join();
  caller.join();
  sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(blocked) << "the caller did not block behind the held call";
  ASSERT_TRUE(held) << "the caller was not held in the signal handler";
  EXPECT_TRUE(destructionEnded) << "the destruction waited for a caller it had released";
  EXPECT_EQ(saw, call.Expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, StressDestructionLateWake, testing::ValuesIn(kLateWakeCases),
                         [](const testing::TestParamInfo<TLateWakeCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

}  // namespace
}  // namespace brisk
