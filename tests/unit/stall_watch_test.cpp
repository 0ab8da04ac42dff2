// The stall watchdog, driven by fake watched threads: the test's own thread or
// helper threads mark units of work and waits the way the framework's threads
// will, and the reports are checked.
#include "brisk/framework/uStallWatch.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StallLog.h"
#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::CurrentTid;
using test::EventuallyTrue;
using test::FutexWaitOf;
using test::kPatience;
using test::StaysFalse;
using test::TFutexWait;
using test::TGate;
using test::TStallLog;
using test::WatchdogLooks;

TStallSettings Settings(std::string AName, std::chrono::milliseconds ALimit, TOnStall AOnStall) {
  TStallSettings settings;
  settings.Name = std::move(AName);
  settings.Limit = ALimit;
  settings.OnStall = std::move(AOnStall);
  return settings;
}

// How many threads of this process carry the system name `AName`.
int ThreadsNamed(const std::string& AName) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (test::SystemThreadName(std::stoi(entry->d_name)) == AName) ++count;
  }
  closedir(tasks);
  return count;
}

// --------------------------------------------------------------- units ---

TEST(StallWatch, AUnitThatRunsTooLongIsReportedOnceAndSoIsItsEnd) {
  TStallLog log;
  TStallWatch watch;
  TStallSettings settings = Settings("ledger", 20ms, log.Callback());
  settings.Backlog = [] { return std::size_t{3}; };
  watch.Watch(std::move(settings));

  const std::uint_least32_t line = __LINE__ + 1;
  watch.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  // Let the watchdog look several more times at the unit it has reported.
  ASSERT_TRUE(WatchdogLooks(3));
  watch.EndUnit();
  ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));

  const auto running = log.Of(TStallKind::skRunning);
  const auto finished = log.Of(TStallKind::skFinished);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(running[0].Thread, "ledger");
  EXPECT_EQ(running[0].Unit, 1u);
  EXPECT_EQ(finished[0].Unit, 1u);
  EXPECT_GE(running[0].Elapsed, 20ms);
  EXPECT_GE(finished[0].Elapsed, running[0].Elapsed) << "the total includes the time reported";
  EXPECT_FALSE(running[0].ElapsedExact) << "no start was noted: the time is a lower bound";
  EXPECT_EQ(running[0].Backlog, 3u);
  EXPECT_EQ(running[0].Origin.Where.line(), line);
  EXPECT_EQ(running[0].Origin.ThreadID, CurrentTid());
  EXPECT_EQ(running[0].Origin.ThreadName, test::SystemThreadName(CurrentTid()));
  EXPECT_EQ(finished[0].Origin.Where.line(), line) << "the end names the unit it ends";
  EXPECT_EQ(finished[0].Origin.ThreadID, CurrentTid());
  EXPECT_NE(running[0].ToString().find("stall: ledger has run call #1 for at least "),
            std::string::npos)
      << running[0].ToString();
}

TEST(StallWatch, AUnitWithANotedStartIsTimedFromIt) {
  TStallLog log;
  TStallWatch watch;
  watch.Watch(Settings("ledger", 50ms, log.Callback()));
  const auto started = std::chrono::steady_clock::now() - 10s;
  watch.BeginUnit(TOriginStamp::Here(), started);

  const auto look = watch.Running();
  ASSERT_TRUE(look.has_value());
  EXPECT_TRUE(look->SinceExact);
  EXPECT_EQ(look->Since, started);

  ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  watch.EndUnit();
  ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));
  const TStallReport running = log.Of(TStallKind::skRunning).at(0);
  EXPECT_TRUE(running.ElapsedExact);
  EXPECT_GE(running.Elapsed, 10s);
  EXPECT_TRUE(log.Of(TStallKind::skFinished).at(0).ElapsedExact);
}

TEST(StallWatch, UnitsThatEndWithinTheLimitAreNotReported) {
  // A limit that an empty unit cannot reach even on a loaded machine.
  constexpr auto kLimit = 1000ms;
  TStallLog log;
  TStallWatch watch;
  watch.Watch(Settings("ledger", kLimit, log.Callback()));

  // One unit that the watchdog sees running before it ends...
  watch.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(WatchdogLooks(2));
  watch.EndUnit();
  // ...and many that come and go between its looks.
  for (int i = 0; i < 1000; ++i) {
    watch.BeginUnit(TOriginStamp::Here());
    watch.EndUnit();
  }
  // A unit that does run too long: its report comes from a look at least one
  // limit after every unit above had ended.
  watch.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  watch.EndUnit();
  ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));

  const auto running = log.Of(TStallKind::skRunning);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Unit, 1002u) << "only the last unit ran too long";
}

TEST(StallWatch, AnIdleThreadIsNeverReported) {
  TStallLog log;
  TStallWatch watch;
  watch.Watch(Settings("ledger", 20ms, log.Callback()));
  // Idle from the start, and idle after a unit: looks that span several limits.
  ASSERT_TRUE(WatchdogLooks(12));
  watch.BeginUnit(TOriginStamp::Here());
  watch.EndUnit();
  ASSERT_TRUE(WatchdogLooks(12));
  EXPECT_EQ(log.Count(), 0u);
}

TEST(StallWatch, RunningShowsTheUnitItsOriginAndSinceWhen) {
  TStallWatch watch;
  EXPECT_FALSE(watch.Running().has_value());
  const std::uint_least32_t line = __LINE__ + 1;
  watch.BeginUnit(TOriginStamp::Here());
  const auto first = watch.Running();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Unit, 1u);
  EXPECT_EQ(first->Origin.Where.line(), line);
  EXPECT_EQ(first->Origin.ThreadID, CurrentTid());
  EXPECT_FALSE(first->SinceExact);
  const auto second = watch.Running();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Since, first->Since) << "every look times the unit from its first sighting";
  watch.EndUnit();
  EXPECT_FALSE(watch.Running().has_value());

  watch.BeginUnit(TOriginStamp::Here());
  const auto next = watch.Running();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Unit, 2u);
  EXPECT_GE(next->Since, first->Since);
  watch.EndUnit();
}

// --------------------------------------------------------------- waits ---

TEST(StallWatch, ACallerThatWaitsTooLongIsReportedNamingTheThreadItWaitsFor) {
  TStallLog log;
  TStallWatch watch;
  watch.Watch(Settings("ledger", 20ms, log.Callback()));

  TGate waiting;
  TGate release;
  std::atomic<pid_t> callerTid{0};
  std::uint_least32_t line = 0;
  std::thread caller([&] {
    TThread::NameCurrentThread("impatient");
    callerTid.store(CurrentTid());
    line = __LINE__ + 1;
    const TStallWatch::TWaitScope scope(watch);
    waiting.Open();
    release.Wait();
  });
  ASSERT_TRUE(waiting.Wait());
  ASSERT_TRUE(log.WaitFor(TStallKind::skWaiting));
  ASSERT_TRUE(WatchdogLooks(3));
  release.Open();
  caller.join();
  ASSERT_TRUE(log.WaitFor(TStallKind::skWaitOver));

  const auto waits = log.Of(TStallKind::skWaiting);
  const auto over = log.Of(TStallKind::skWaitOver);
  ASSERT_EQ(waits.size(), 1u);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(waits[0].Thread, "ledger");
  EXPECT_EQ(waits[0].Origin.ThreadName, "impatient");
  EXPECT_EQ(waits[0].Origin.ThreadID, callerTid.load());
  EXPECT_EQ(waits[0].Origin.Where.line(), line);
  EXPECT_GE(waits[0].Elapsed, 20ms);
  EXPECT_GE(over[0].Elapsed, waits[0].Elapsed);
  EXPECT_EQ(over[0].Unit, waits[0].Unit);
  EXPECT_TRUE(log.Of(TStallKind::skRunning).empty()) << "the watched thread ran nothing";
  EXPECT_NE(waits[0].ToString().find("has waited at least "), std::string::npos);
  EXPECT_NE(waits[0].ToString().find(" for ledger, at "), std::string::npos) << waits[0].ToString();
}

TEST(StallWatch, AnInnerWaitIsReportedWhileItLastsAndTheOuterOneAfterIt) {
  TStallLog outerLog;
  TStallLog innerLog;
  TStallWatch outerTarget;
  TStallWatch innerTarget;
  outerTarget.Watch(Settings("outer", 20ms, outerLog.Callback()));
  innerTarget.Watch(Settings("inner", 20ms, innerLog.Callback()));
  {
    const TStallWatch::TWaitScope outer(outerTarget);
    {
      const TStallWatch::TWaitScope inner(innerTarget);
      ASSERT_TRUE(innerLog.WaitFor(TStallKind::skWaiting));
    }
    ASSERT_TRUE(innerLog.WaitFor(TStallKind::skWaitOver));
    ASSERT_TRUE(outerLog.WaitFor(TStallKind::skWaiting));
  }
  ASSERT_TRUE(outerLog.WaitFor(TStallKind::skWaitOver));
  EXPECT_EQ(innerLog.Of(TStallKind::skWaiting).size(), 1u);
  EXPECT_EQ(outerLog.Of(TStallKind::skWaiting).size(), 1u);
}

// ------------------------------------------------------- switching off ---

TEST(StallWatch, UnwatchWaitsForACallbackThatRunsAndNoneComesAfterIt) {
  TStallWatch watch;
  TGate inCallback;
  TGate mayReturn;
  std::atomic<bool> unwatched{false};
  std::atomic<int> lateCallbacks{0};
  std::atomic<int> callbacks{0};
  watch.Watch(Settings("ledger", 10ms, [&](const TStallReport&) {
    if (unwatched.load()) ++lateCallbacks;
    if (++callbacks == 1) {
      inCallback.Open();
      mayReturn.Wait();
    }
  }));
  watch.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(inCallback.Wait());

  std::atomic<bool> returned{false};
  std::thread switcher([&] {
    watch.Unwatch();
    unwatched.store(true);
    returned.store(true);
  });
  EXPECT_TRUE(StaysFalse([&] { return returned.load(); }))
      << "Unwatch returned while a callback of the watch still ran";
  mayReturn.Open();
  switcher.join();
  EXPECT_FALSE(watch.Watching());

  // Ending the reported unit wakes the watchdog; switched off, it says nothing.
  const std::uint64_t wakeups = TStallWatch::Watchdog().Wakeups;
  watch.EndUnit();
  ASSERT_TRUE(EventuallyTrue([&] { return TStallWatch::Watchdog().Wakeups > wakeups; }));
  EXPECT_EQ(lateCallbacks.load(), 0);
  EXPECT_EQ(callbacks.load(), 1);
}

// A callback that switches the watch on again (a back-off that raises the
// limit) while another thread switches it off: the Unwatch wins, so that
// once it has returned no callback of the watch runs, and the watch may go.
TEST(StallWatch, AWatchFromACallbackDoesNotUndoAnUnwatchUnderWay) {
  auto* watch = new TStallWatch;
  TGate inCallback;
  std::atomic<bool> once{false};
  std::atomic<int> lateCallbacks{0};
  std::atomic<bool> destroyed{false};
  TOnStall onStall = [&](const TStallReport&) {
    if (destroyed.load()) ++lateCallbacks;
    if (once.exchange(true)) return;
    inCallback.Open();
    // Until the owner's Unwatch has taken the watch off and waits for us.
    ASSERT_TRUE(EventuallyTrue([] { return TStallWatch::Watchdog().Watched == 0; }));
    watch->Watch(Settings("ledger", 10ms, [&](const TStallReport&) { ++lateCallbacks; }));
  };
  watch->Watch(Settings("ledger", 10ms, onStall));
  watch->BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(inCallback.Wait());
  watch->EndUnit();
  std::thread owner([&] {
    delete watch;  // its Unwatch races the callback's Watch
    destroyed.store(true);
  });
  owner.join();
  EXPECT_EQ(TStallWatch::Watchdog().Watched, 0u) << "a destroyed watch is still watched";
  // Another watch keeps the watchdog looking: at the destroyed one too, if it
  // were still there (AddressSanitizer then reports the read).
  TStallWatch other;
  other.Watch(Settings("other", 10ms, [](const TStallReport&) {}));
  ASSERT_TRUE(WatchdogLooks(3));
  EXPECT_EQ(lateCallbacks.load(), 0);
}

// The end of a reported wait names the place of that wait, even when the
// thread waits somewhere else by the time the watchdog sees the end.
TEST(StallWatch, TheEndOfAReportedWaitNamesThePlaceOfThatWait) {
  TStallLog log;
  TStallWatch watch;
  TGate reported;  // the watchdog is inside the report of wait A
  TGate switched;  // the waiter has ended wait A and begun wait B
  std::atomic<bool> once{false};
  watch.Watch(Settings("ledger", 20ms, log.Callback([&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skWaiting && !once.exchange(true)) {
      reported.Open();
      EXPECT_TRUE(switched.Wait());
    }
  })));
  std::uint_least32_t lineA = 0;
  std::thread waiter([&] {
    {
      lineA = __LINE__ + 1;
      const TStallWatch::TWaitScope a(watch);
      EXPECT_TRUE(reported.Wait());
    }
    const TStallWatch::TWaitScope b(watch);
    switched.Open();
    EXPECT_TRUE(log.WaitFor(TStallKind::skWaitOver));
  });
  waiter.join();
  watch.Unwatch();
  const auto waiting = log.Of(TStallKind::skWaiting);
  const auto over = log.Of(TStallKind::skWaitOver);
  ASSERT_FALSE(waiting.empty());
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(waiting[0].Origin.Where.line(), lineA);
  EXPECT_EQ(over[0].Unit, waiting[0].Unit);
  EXPECT_EQ(over[0].Origin.Where.line(), lineA);
}

// A thread's wait slot goes with its thread_local storage; a wait made after
// that (by a destructor of thread_local or static storage, at the thread's or
// the program's end) goes unwatched instead of using the slot that went.
TEST(StallWatch, AWaitMadeAfterTheThreadsSlotHasGoneGoesUnwatched) {
  TStallWatch watch;
  watch.Watch(Settings("service", 10ms, [](const TStallReport&) {}));
  std::atomic<bool> waitedAtExit{false};
  std::thread waiter([&] {
    struct TWaitsAtExit {
      TStallWatch* Watch;
      std::atomic<bool>* Waited;
      ~TWaitsAtExit() {
        // By now the slot is retired; let the watchdog let go of it.
        EXPECT_TRUE(WatchdogLooks(2));
        { const TStallWatch::TWaitScope wait(*Watch); }
        Waited->store(true);
      }
    };
    // Made before the thread's slot, so it goes after it.
    thread_local TWaitsAtExit atExit{&watch, &waitedAtExit};
    { const TStallWatch::TWaitScope first(watch); }
  });
  waiter.join();
  EXPECT_TRUE(waitedAtExit.load());
  watch.Unwatch();
}

// Settings hold user closures; the ones a watch lets go of (switched off, or
// replaced by new settings) are released outside the watchdog's lock, so
// that their destructors may switch watches on or off themselves.
enum class TLetGo { Unwatch, NewSettings };

class StallWatchLetsGoOfItsSettings : public ::testing::TestWithParam<TLetGo> {};

TEST_P(StallWatchLetsGoOfItsSettings, OutsideItsLock) {
  TStallWatch other;
  other.Watch(Settings("other", 10ms, [](const TStallReport&) {}));
  struct TUnwatchesWhenReleased {
    TStallWatch* Watch;
    ~TUnwatchesWhenReleased() { Watch->Unwatch(); }
  };
  // Built in place: a moved-from temporary would switch the other watch off.
  std::shared_ptr<TUnwatchesWhenReleased> holder(new TUnwatchesWhenReleased{&other});
  TStallWatch watch;
  watch.Watch(Settings("ledger", 10ms, [holder = std::move(holder)](const TStallReport&) {}));
  {
    const test::TWatchdog guard("a watch that releases its settings under its lock");
    if (GetParam() == TLetGo::Unwatch) {
      watch.Unwatch();
    } else {
      watch.Watch(Settings("ledger", 20ms, [](const TStallReport&) {}));
    }
  }
  EXPECT_FALSE(other.Watching()) << "the released settings were not destroyed";
  EXPECT_EQ(watch.Watching(), GetParam() == TLetGo::NewSettings);
}

INSTANTIATE_TEST_SUITE_P(Ways, StallWatchLetsGoOfItsSettings,
                         ::testing::Values(TLetGo::Unwatch, TLetGo::NewSettings),
                         [](const ::testing::TestParamInfo<TLetGo>& AInfo) {
                           return AInfo.param == TLetGo::Unwatch ? "Unwatch" : "NewSettings";
                         });

TEST(StallWatch, ACallbackMaySwitchItsOwnWatchOff) {
  TStallWatch watch;
  TGate done;
  watch.Watch(Settings("ledger", 10ms, [&](const TStallReport&) {
    watch.Unwatch();
    done.Open();
  }));
  const test::TWatchdog guard("a callback that switches its own watch off");
  watch.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(watch.Watching());
  watch.EndUnit();
}

TEST(StallWatch, AFailingCallbackDoesNotStopTheWatchdog) {
  TStallWatch failing;
  failing.Watch(Settings("failing", 10ms,
                         [](const TStallReport&) { throw std::runtime_error("callback failed"); }));
  failing.BeginUnit(TOriginStamp::Here());
  ASSERT_TRUE(WatchdogLooks(3));

  TStallLog log;
  TStallWatch healthy;
  healthy.Watch(Settings("healthy", 10ms, log.Callback()));
  healthy.BeginUnit(TOriginStamp::Here());
  EXPECT_TRUE(log.WaitFor(TStallKind::skRunning));
  healthy.EndUnit();
  failing.EndUnit();
}

struct TBadSettingsCase {
  const char* Case;
  std::chrono::milliseconds Limit;
  bool WithCallback;
};

class StallWatchRefuses : public ::testing::TestWithParam<TBadSettingsCase> {};

TEST_P(StallWatchRefuses, SettingsThatCannotWork) {
  const TBadSettingsCase& param = GetParam();
  TStallWatch watch;
  TOnStall callback;
  if (param.WithCallback) callback = [](const TStallReport&) {};
  EXPECT_THROW(watch.Watch(Settings("ledger", param.Limit, callback)), Exception);
  EXPECT_FALSE(watch.Watching());
}

INSTANTIATE_TEST_SUITE_P(Cases, StallWatchRefuses,
                         ::testing::Values(TBadSettingsCase{"ZeroLimit", 0ms, true},
                                           TBadSettingsCase{"NegativeLimit", -5ms, true},
                                           TBadSettingsCase{"NoCallback", 10ms, false}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Case); });

// ------------------------------------------------------------ watchdog ---

TEST(StallWatch, OneWatchdogThreadServesEveryWatch) {
  constexpr int kWatched = 3;
  TStallLog logs[kWatched];
  TStallWatch watches[kWatched];
  TGate mayEnd;
  std::vector<std::thread> owners;
  for (int i = 0; i < kWatched; ++i) {
    watches[i].Watch(Settings("owner " + std::to_string(i), 10ms, logs[i].Callback()));
    owners.emplace_back([&, i] {
      watches[i].BeginUnit(TOriginStamp::Here());
      mayEnd.Wait();
      watches[i].EndUnit();
    });
  }
  for (auto& log : logs) ASSERT_TRUE(log.WaitFor(TStallKind::skRunning));
  const TWatchdogStatus status = TStallWatch::Watchdog();
  EXPECT_EQ(status.Watched, static_cast<std::size_t>(kWatched));
  EXPECT_NE(status.ThreadID, 0);
  EXPECT_EQ(test::SystemThreadName(status.ThreadID), "TWatchdogThread");
  EXPECT_EQ(ThreadsNamed("TWatchdogThread"), 1);
  mayEnd.Open();
  for (auto& owner : owners) owner.join();
  for (auto& log : logs) ASSERT_TRUE(log.WaitFor(TStallKind::skFinished));
}

TEST(StallWatch, TheWatchdogParksWithoutATimeLimitWhenNothingIsWatched) {
  {
    TStallLog log;
    TStallWatch watch;
    watch.Watch(Settings("ledger", 40ms, log.Callback()));
    // The watchdog thread may still be starting, or not have looked yet.
    EXPECT_TRUE(EventuallyTrue([] { return TStallWatch::Watchdog().Interval == 10ms; }))
        << "the interval is a quarter of the smallest limit";
    const std::int32_t watchdog = TStallWatch::Watchdog().ThreadID;
    ASSERT_NE(watchdog, 0);
    // While something is watched it sleeps towards its next look.
    EXPECT_TRUE(EventuallyTrue([&] { return FutexWaitOf(watchdog) == TFutexWait::WithTimeLimit; }));
  }
  const TWatchdogStatus parked = TStallWatch::Watchdog();
  EXPECT_EQ(parked.Watched, 0u);
  EXPECT_TRUE(EventuallyTrue([&] {
    return FutexWaitOf(parked.ThreadID) == TFutexWait::WithoutTimeLimit;
  })) << "the watchdog does not park for good";
  EXPECT_EQ(TStallWatch::Watchdog().Interval, 0ms);
  const std::uint64_t wakeups = TStallWatch::Watchdog().Wakeups;
  EXPECT_TRUE(StaysFalse([&] { return TStallWatch::Watchdog().Wakeups != wakeups; }, 200ms))
      << "a parked watchdog woke up";
}

// ------------------------------------------------- the main thread's queue ---

// Calls that the main thread leaves waiting past the limit (an event loop
// that nobody asked to serve them) are reported, once, to every watch; a
// main thread that runs a long hand-over while others wait is serving, and
// is not reported.
struct TUnservedCase {
  const char* Case;
  bool Serving;  // the main thread runs a long hand-over meanwhile
};

void PrintTo(const TUnservedCase& ACase, std::ostream* AOut) { *AOut << ACase.Case; }

class StallWatchOfTheMainThread : public ::testing::TestWithParam<TUnservedCase> {};

TEST_P(StallWatchOfTheMainThread, ReportsCallsLeftUnserved) {
  constexpr auto kLimit = 20ms;
  ASSERT_TRUE(TThread::IsMainThread());
  TStallLog logs[2];
  TGate reported;
  TStallWatch watches[2];
  for (int i = 0; i < 2; ++i) {
    watches[i].Watch(Settings("watched " + std::to_string(i), kLimit,
                              logs[i].Callback([&](const TStallReport& AReport) {
                                if (AReport.Kind == TStallKind::skUnserved) reported.Open();
                              })));
  }
  std::atomic<bool> ran{false};
  if (GetParam().Serving) {
    TThread::Queue([&] {
      const auto begun = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - begun < 4 * kLimit)
        std::this_thread::sleep_for(kLimit / 10);
      EXPECT_TRUE(WatchdogLooks(2));
    });
    TThread::Queue([&] { ran.store(true); });
    EXPECT_TRUE(TThread::CheckSynchronize());
    ASSERT_TRUE(WatchdogLooks(3));
    EXPECT_TRUE(ran.load());
    for (TStallLog& log : logs) EXPECT_TRUE(log.Of(TStallKind::skUnserved).empty());
    return;
  }
  // A thread hands a call over and waits; the main thread serves nothing
  // until the report has come.
  std::thread handing([&] { TThread::Synchronize([&] { ran.store(true); }); });
  ASSERT_TRUE(reported.Wait());
  for (TStallLog& log : logs) ASSERT_TRUE(log.WaitFor(TStallKind::skUnserved));
  ASSERT_TRUE(WatchdogLooks(3));
  EXPECT_TRUE(TThread::CheckSynchronize());
  handing.join();
  EXPECT_TRUE(ran.load());
  for (TStallLog& log : logs) {
    const auto unserved = log.Of(TStallKind::skUnserved);
    ASSERT_EQ(unserved.size(), 1u) << "once per stretch";
    EXPECT_GE(unserved[0].Elapsed, kLimit);
    EXPECT_NE(unserved[0].ToString().find(
                  "stall: the main thread has not served a hand-over for at least "),
              std::string::npos)
        << unserved[0].ToString();
    EXPECT_NE(unserved[0].ToString().find("; is the wake hook installed?"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StallWatchOfTheMainThread,
                         ::testing::Values(TUnservedCase{"Unserved", false},
                                           TUnservedCase{"Serving", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Case); });

}  // namespace
}  // namespace brisk
