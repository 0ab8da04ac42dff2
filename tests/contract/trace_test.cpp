// The trace (uTrace.h), read back from its file: every call a slice on the
// thread that ran it, with an arrow from its hand-over; every wait a slice
// tied to its call; every thread named; the marks of withdrawals, drops,
// cancellations, refused waits and stalls; a full buffer drops and counts.
#include "brisk/framework/uTrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "JsonReader.h"
#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uCallErrors.h"

namespace brisk {
namespace {

using test::TJson;

std::string TracePath(const std::string& AName) {
  return ::testing::TempDir() + "brisk-trace-" + AName + ".json";
}

// A trace file, read back, its events sorted by kind.
struct TTraceRead {
  TJson Root;
  std::vector<const TJson*> Events;
  std::map<int, std::string> ThreadNames;

  explicit TTraceRead(const std::string& APath) {
    std::ifstream in(APath);
    std::stringstream text;
    text << in.rdbuf();
    Root = TJson::Parse(text.str());
    for (const TJson& event : Root["traceEvents"].Array) {
      Events.push_back(&event);
      if (event.Str("ph") == "M" && event.Str("name") == "thread_name")
        ThreadNames[static_cast<int>(event.Num("tid"))] = event["args"].Str("name");
    }
  }
  std::vector<const TJson*> Where(const std::function<bool(const TJson&)>& ATest) const {
    std::vector<const TJson*> found;
    for (const TJson* event : Events) {
      if (ATest(*event)) found.push_back(event);
    }
    return found;
  }
  std::vector<const TJson*> Slices(const std::string& ACat) const {
    return Where([&](const TJson& E) { return E.Str("ph") == "X" && E.Str("cat") == ACat; });
  }
  std::vector<const TJson*> Instants(const std::string& AName) const {
    return Where([&](const TJson& E) { return E.Str("ph") == "i" && E.Str("name") == AName; });
  }
  double Dropped() const { return Root["otherData"].Num("dropped_events"); }
};

int Tid(const TJson& AEvent) { return static_cast<int>(AEvent.Num("tid")); }
double End(const TJson& ASlice) { return ASlice.Num("ts") + ASlice.Num("dur"); }
int CallOf(const TJson& AEvent) { return static_cast<int>(AEvent["args"].Num("call")); }

// Times are written to the nanosecond in microseconds: equal within that.
constexpr double kNs = 0.0011;

// Stops a trace that a failed assertion left running.
struct TTraceGuard {
  ~TTraceGuard() {
    if (TraceRunning()) StopTrace();
  }
};

TEST(Trace, ShowsEveryCallOnItsWorkerWithItsHandOverAndItsWait) {
  constexpr int kCallers = 2;
  constexpr int kQueued = 40;
  constexpr int kSynced = 20;
  const std::string path = TracePath("calls");
  TTraceGuard guard;
  auto worker = TThread::Create<TBriskThread>(false);
  const std::int32_t workerTid = worker->SystemThreadID();
  StartTrace(path);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&worker, c] {
      TThread::NameCurrentThread("trace-caller-" + std::to_string(c + 1));
      for (int i = 0; i < kQueued; ++i) worker->Queue([] {}, i % 2 == 0 ? "queued" : "");
      for (int i = 0; i < kSynced; ++i) worker->Synchronize([] {}, "synced");
      EXPECT_EQ(worker->Invoke([] { return 7; }), 7);
      EXPECT_TRUE(worker->SynchronizeFor([] {}, test::kPatience, "bounded"));
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Behind every queued call: once it has run, they all have.
  worker->Synchronize([] {}, "last");
  const TTraceSummary summary = StopTrace();

  constexpr int kHandedPerCaller = kQueued + kSynced + 2;
  constexpr int kCalls = kCallers * kHandedPerCaller + 1;
  constexpr int kWaits = kCallers * (kSynced + 2) + 1;
  EXPECT_EQ(summary.Path, path);
  EXPECT_EQ(summary.Dropped, 0U);
  EXPECT_EQ(summary.Calls, static_cast<std::uint64_t>(kCalls));
  EXPECT_EQ(summary.Flows, static_cast<std::uint64_t>(kCalls));
  const TTraceRead trace(path);
  EXPECT_EQ(trace.Dropped(), 0);

  // Every thread is named, the worker and the callers as the system names
  // them.
  for (const TJson* event : trace.Events) {
    ASSERT_TRUE(trace.ThreadNames.count(Tid(*event)) != 0 || event->Str("ph") == "M")
        << "no name for the track of tid " << Tid(*event);
  }
  for (const auto& [tid, name] : trace.ThreadNames) EXPECT_FALSE(name.empty()) << tid;
  EXPECT_EQ(trace.ThreadNames.at(workerTid), TThread::SystemNameOf(workerTid));
  std::set<std::string> names;
  for (const auto& entry : trace.ThreadNames) names.insert(entry.second);
  EXPECT_TRUE(names.count("trace-caller-1") == 1 && names.count("trace-caller-2") == 1);

  // One slice per call, on the worker; one hand-over per call.
  const auto calls = trace.Slices("call");
  const auto handOvers = trace.Slices("hand-over");
  const auto waits = trace.Slices("wait");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(handOvers.size(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(waits.size(), static_cast<std::size_t>(kWaits));
  std::map<int, const TJson*> handOf;
  std::map<int, const TJson*> waitOf;
  for (const TJson* hand : handOvers) handOf[CallOf(*hand)] = hand;
  for (const TJson* wait : waits) {
    ASSERT_TRUE((*wait)["args"].Has("call")) << "a wait tied to no call";
  }
  for (const TJson* wait : waits) waitOf[CallOf(*wait)] = wait;
  std::map<std::string, int> byName;
  for (const TJson* call : calls) {
    const int number = CallOf(*call);
    EXPECT_EQ(Tid(*call), workerTid);
    ++byName[call->Str("name")];
    ASSERT_EQ(handOf.count(number), 1U) << "call " << number << " has no hand-over";
    const TJson& hand = *handOf[number];
    EXPECT_NE(Tid(hand), workerTid);
    // Between its hand-over and the release of the caller that waits.
    EXPECT_LE(hand.Num("ts"), call->Num("ts") + kNs);
    EXPECT_NEAR(call->Num("ts") - hand.Num("ts"), (*call)["args"].Num("queue_delay_us"), kNs);
    EXPECT_TRUE((*call)["args"].Has("file") && (*call)["args"].Num("line") > 0);
    EXPECT_EQ(static_cast<int>((*call)["args"].Num("from_tid")), Tid(hand));
    if (waitOf.count(number) != 0) {
      const TJson& wait = *waitOf[number];
      EXPECT_EQ(Tid(wait), Tid(hand));
      EXPECT_LE(wait.Num("ts"), hand.Num("ts") + kNs);
      EXPECT_LE(End(*call), End(wait) + kNs) << "call " << number << " ends after its caller woke";
      EXPECT_EQ(wait["args"].Str("on"), trace.ThreadNames.at(workerTid));
    }
  }
  EXPECT_EQ(waitOf.size(), static_cast<std::size_t>(kWaits));
  // Named by the debug text, or else by the line of the hand-over.
  EXPECT_EQ(byName["queued"], kCallers * kQueued / 2);
  EXPECT_EQ(byName["synced"], kCallers * kSynced);
  EXPECT_EQ(byName["bounded"], kCallers);
  EXPECT_EQ(byName["last"], 1);
  int byLine = 0;
  for (const auto& [name, count] : byName) {
    if (name.rfind("trace_test.cpp:", 0) == 0) byLine += count;
  }
  EXPECT_EQ(byLine, kCallers * (kQueued / 2 + 1));  // the unnamed queued ones and the Invoke

  // Every flow starts at its hand-over and ends at its call's slice.
  std::map<int, const TJson*> starts;
  std::map<int, const TJson*> ends;
  for (const TJson* event : trace.Events) {
    const std::string phase = event->Str("ph");
    if (phase == "s") {
      EXPECT_TRUE(starts.emplace(static_cast<int>(event->Num("id")), event).second);
    } else if (phase == "f") {
      EXPECT_TRUE(ends.emplace(static_cast<int>(event->Num("id")), event).second);
    }
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(ends.size(), starts.size());
  std::map<int, const TJson*> callOf;
  for (const TJson* call : calls) callOf[CallOf(*call)] = call;
  for (const auto& [id, start] : starts) {
    ASSERT_EQ(ends.count(id), 1U) << "flow " << id << " has no end";
    const TJson& end = *ends[id];
    // Each end inside the slice it binds to.
    const TJson& hand = *handOf.at(id);
    const TJson& call = *callOf.at(id);
    EXPECT_EQ(Tid(*start), Tid(hand));
    EXPECT_GE(start->Num("ts"), hand.Num("ts") - kNs);
    EXPECT_LE(start->Num("ts"), End(hand) + kNs);
    EXPECT_EQ(Tid(end), workerTid);
    EXPECT_GE(end.Num("ts"), call.Num("ts") - kNs);
    EXPECT_LE(end.Num("ts"), End(call) + kNs);
    EXPECT_EQ(end.Str("bp"), "e");
  }
  std::remove(path.c_str());
}

// What one scenario leaves in the trace: an instant event of that name on
// the thread expected.
struct TMarkCase {
  const char* Name;
  const char* Instant;
  // Runs the scenario while the trace records; gives the tid of the thread
  // whose track must hold the mark (0: a mark across every track).
  std::function<std::int32_t()> Run;
};

std::int32_t Withdraw() {
  test::TGate release;
  auto worker = TThread::Create<TBriskThread>(false);
  worker->Queue([&release] { EXPECT_TRUE(release.Wait()); });
  EXPECT_FALSE(worker->SynchronizeFor([] {}, std::chrono::milliseconds(1), "given up"));
  release.Open();
  worker->Synchronize([] {});
  return TThread::CurrentSystemThreadID();
}

std::int32_t Drop() {
  test::TGate release;
  auto worker = TThread::Create<TBriskThread>(false);
  const std::int32_t tid = worker->SystemThreadID();
  // Something other than a std::exception ends the thread; the call behind
  // it is dropped.
  worker->Queue([&release] {
    EXPECT_TRUE(release.Wait());
    throw 42;
  });
  worker->Queue([] {}, "never runs");
  release.Open();
  worker->WaitFor();
  return tid;
}

// A Synchronize waiting behind a held call is cancelled by its stop token:
// the mark is on the thread that asked for the stop. The stop comes once the
// caller is blocked in its wait, when its stop callback is surely in place;
// a stop that came before would run the callback, and make the mark, in the
// caller as it registers it.
std::int32_t Cancel() {
  auto worker = TThread::Create<TBriskThread>(false);
  test::THeldWorker held(*worker);
  EXPECT_TRUE(held.Running());
  std::stop_source stop;
  test::TProbedThread probe;
  test::TGate probeReady;
  std::thread caller([&] {
    probe = test::TProbedThread::Current();
    probeReady.Open();
    EXPECT_THROW(worker->Synchronize([] {}, stop.get_token(), "cancelled"), ECancelled);
  });
  EXPECT_TRUE(probeReady.Wait() && test::EventuallyTrue([&] { return probe.BlockedOnOwnStack(); }));
  stop.request_stop();
  caller.join();
  return TThread::CurrentSystemThreadID();
}

std::int32_t RefuseDeadlock() {
  auto first = TThread::Create<TBriskThread>(false);
  auto second = TThread::Create<TBriskThread>(false);
  bool refused = false;
  // first waits for second, which waits for first: the second wait is refused.
  first->Synchronize([&] {
    second->Synchronize([&] {
      try {
        first->Synchronize([] {});
      } catch (const EDeadlock&) {
        refused = true;
      }
    });
  });
  EXPECT_TRUE(refused);
  return second->SystemThreadID();
}

std::int32_t Stall() {
  test::TGate reported;
  test::TGate over;
  auto worker = TThread::Create<TBriskThread>(false);
  worker->SetStallWatch(std::chrono::milliseconds(20), [&](const TStallReport& AReport) {
    if (AReport.Kind == TStallKind::skRunning) reported.Open();
    if (AReport.Kind == TStallKind::skFinished) over.Open();
  });
  // Runs until the watchdog has reported it.
  worker->Synchronize([&] { EXPECT_TRUE(reported.Wait()); }, "stalls");
  EXPECT_TRUE(over.Wait());
  worker->ClearStallWatch();
  return 0;
}

class TraceMarks : public ::testing::TestWithParam<TMarkCase> {};

TEST_P(TraceMarks, AppearAsInstantsOnTheirThread) {
  const TMarkCase& mark = GetParam();
  const std::string path = TracePath(mark.Name);
  TTraceGuard guard;
  StartTrace(path);
  const std::int32_t tid = mark.Run();
  const TTraceSummary summary = StopTrace();
  EXPECT_EQ(summary.Dropped, 0U);
  const TTraceRead trace(path);
  const auto marks = trace.Instants(mark.Instant);
  ASSERT_FALSE(marks.empty()) << "no \"" << mark.Instant << "\" in " << path;
  for (const TJson* event : marks) {
    if (tid == 0) {
      EXPECT_EQ(event->Str("s"), "g");
      EXPECT_FALSE((*event)["args"].Str("report").empty());
    } else {
      EXPECT_EQ(event->Str("s"), "t");
      EXPECT_EQ(Tid(*event), tid);
    }
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TraceMarks,
    ::testing::Values(TMarkCase{"withdrawn", "withdrawn", Withdraw},
                      TMarkCase{"dropped", "dropped", Drop},
                      TMarkCase{"cancelled", "cancelled", Cancel},
                      TMarkCase{"deadlock", "deadlock refused", RefuseDeadlock},
                      TMarkCase{"stall", "stall", Stall},
                      TMarkCase{"stall_over", "stall over", Stall}),
    [](const ::testing::TestParamInfo<TMarkCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(Trace, AFullBufferDropsAndCountsAndKeepsTheFileWhole) {
  constexpr int kQueued = 200;
  const std::string path = TracePath("full");
  TTraceGuard guard;
  auto worker = TThread::Create<TBriskThread>(false);
  TTraceOptions options;
  options.EventsPerThread = 16;
  StartTrace(path, options);
  for (int i = 0; i < kQueued; ++i) worker->Queue([] {});
  worker->Synchronize([] {});
  const TTraceSummary summary = StopTrace();
  // Two events per call on each side; the rest of them dropped.
  EXPECT_GT(summary.Dropped, 0U);
  EXPECT_LE(summary.Events, 2 * options.EventsPerThread);
  const TTraceRead trace(path);
  EXPECT_EQ(trace.Dropped(), static_cast<double>(summary.Dropped));
  EXPECT_LE(trace.Slices("call").size(), options.EventsPerThread);
  std::set<int> starts;
  std::set<int> ends;
  for (const TJson* event : trace.Events) {
    if (event->Str("ph") == "s") starts.insert(static_cast<int>(event->Num("id")));
    if (event->Str("ph") == "f") ends.insert(static_cast<int>(event->Num("id")));
  }
  EXPECT_EQ(starts, ends);
  std::remove(path.c_str());
}

// A debug text longer than a slice's name keeps whole characters: cut
// inside a UTF-8 sequence, the file would no longer be valid UTF-8.
TEST(Trace, CutsALongNameBetweenCharacters) {
  const std::string path = TracePath("utf8");
  TTraceGuard guard;
  auto worker = TThread::Create<TBriskThread>(false);
  StartTrace(path);
  // 19 characters of 3 bytes each, 57 bytes: 13 whole ones fit in 40.
  worker->Synchronize([] {}, "任务代码任务代码任务代码任务代码任务代");
  StopTrace();
  const TTraceRead trace(path);
  const auto calls = trace.Slices("call");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]->Str("name"), "任务代码任务代码任务代码任");
  std::remove(path.c_str());
}

TEST(Trace, StartsOnceAndStopsQuietly) {
  const std::string path = TracePath("once");
  TTraceGuard guard;
  EXPECT_FALSE(TraceRunning());
  EXPECT_TRUE(StopTrace().Path.empty());
  EXPECT_THROW(StartTrace("/nonexistent-directory/trace.json"), Exception);
  EXPECT_FALSE(TraceRunning());
  StartTrace(path);
  EXPECT_TRUE(TraceRunning());
  EXPECT_THROW(StartTrace(path), Exception);
  const TTraceSummary summary = StopTrace();
  EXPECT_EQ(summary.Path, path);
  EXPECT_EQ(summary.Calls, 0U);
  const TTraceRead trace(path);  // a valid file, though empty of calls
  EXPECT_TRUE(trace.Slices("call").empty());
  EXPECT_FALSE(TraceRunning());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace brisk
