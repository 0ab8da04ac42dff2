// Origins, failure descriptions and counters: the values that the framework's
// threads hand out about their work.
#include "brisk/framework/uDiagnostics.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;
using test::CurrentTid;
using test::TGate;
using test::UnderSanitizer;

bool EndsWith(std::string_view AText, std::string_view AEnd) {
  return AText.size() >= AEnd.size() && AText.substr(AText.size() - AEnd.size()) == AEnd;
}

bool Contains(std::string_view AText, std::string_view APart) {
  return AText.find(APart) != std::string_view::npos;
}

// Hands its origin through a defaulted argument, as the framework's calls do.
TOriginStamp HandOver(int /*AWork*/, TOriginStamp AOrigin = TOriginStamp::Here()) {
  return AOrigin;
}

// -------------------------------------------------------------- origin ---

TEST(CallOrigin, NamesTheCallersFileLineFunctionAndThread) {
  const std::uint_least32_t line = __LINE__ + 1;
  const TCallOrigin origin = TCallOrigin::Here();
  EXPECT_TRUE(EndsWith(origin.Where.file_name(), "diagnostics_test.cpp"))
      << origin.Where.file_name();
  EXPECT_EQ(origin.Where.line(), line);
  EXPECT_TRUE(Contains(origin.Where.function_name(), "TestBody")) << origin.Where.function_name();
  EXPECT_EQ(origin.ThreadID, CurrentTid());
  EXPECT_EQ(origin.ThreadName, test::SystemThreadName(CurrentTid()));
  EXPECT_TRUE(origin.Known());
}

TEST(CallOrigin, ADefaultedArgumentCarriesTheLineOfTheCallNotOfTheDeclaration) {
  const std::uint_least32_t line = __LINE__ + 1;
  const TOriginStamp stamp = HandOver(1);
  EXPECT_EQ(stamp.Where.line(), line);
  EXPECT_TRUE(EndsWith(stamp.Where.file_name(), "diagnostics_test.cpp"));
  EXPECT_EQ(stamp.ThreadID, CurrentTid());
}

TEST(CallOrigin, AStampNamesTheHandingThreadAsItIsWhenRead) {
  TGate stamped;
  TGate mayRename;
  TGate renamed;
  TGate mayEnd;
  TOriginStamp stamp;
  std::thread handing([&] {
    TThread::NameCurrentThread("handing");
    stamp = HandOver(2);
    stamped.Open();
    mayRename.Wait();
    TThread::NameCurrentThread("handing, later");
    renamed.Open();
    mayEnd.Wait();
  });
  ASSERT_TRUE(stamped.Wait());
  EXPECT_EQ(stamp.Resolve().ThreadName, "handing");
  mayRename.Open();
  ASSERT_TRUE(renamed.Wait());
  const TCallOrigin whileRunning = stamp.Resolve();
  EXPECT_EQ(whileRunning.ThreadName, "handing, later");
  EXPECT_TRUE(Contains(whileRunning.ToString(),
                       "from handing, later (tid " + std::to_string(stamp.ThreadID) + ")"))
      << whileRunning.ToString();
  mayEnd.Open();
  handing.join();

  const TCallOrigin afterEnd = stamp.Resolve();
  EXPECT_EQ(afterEnd.ThreadID, stamp.ThreadID) << "the id stays, the name goes with the thread";
  EXPECT_EQ(afterEnd.ThreadName, "");
  EXPECT_TRUE(Contains(afterEnd.ToString(), "from an ended thread")) << afterEnd.ToString();
}

TEST(CallOrigin, AnUnknownOriginSaysSo) {
  const TCallOrigin unknown;
  EXPECT_FALSE(unknown.Known());
  EXPECT_EQ(unknown.ToString(), "unknown origin");
  EXPECT_EQ(unknown.Place(), "an unknown place");
}

// ------------------------------------------------------------ failures ---

struct TOddThing {};

struct TDescribeCase {
  const char* Case;
  std::exception_ptr Failure;
  const char* Expected;  // the whole text, or its end when EndOnly
  bool EndOnly;
};

class DescribeFailureOf : public ::testing::TestWithParam<TDescribeCase> {};

TEST_P(DescribeFailureOf, SaysWhatWasThrown) {
  const TDescribeCase& param = GetParam();
  const std::string text = DescribeFailure(param.Failure);
  if (param.EndOnly) {
    EXPECT_TRUE(EndsWith(text, param.Expected)) << text;
  } else {
    EXPECT_EQ(text, param.Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescribeFailureOf,
    ::testing::Values(
        TDescribeCase{"StdException", std::make_exception_ptr(std::runtime_error("disk full")),
                      "disk full", false},
        TDescribeCase{"FrameworkException", std::make_exception_ptr(EThreadEnded("gone")), "gone",
                      false},
        TDescribeCase{"Int", std::make_exception_ptr(42), "int thrown", false},
        TDescribeCase{"StdString", std::make_exception_ptr(std::string("no ledger")),
                      "std::string thrown: no ledger", false},
        TDescribeCase{"CString", std::make_exception_ptr("no ledger"), "C string thrown: no ledger",
                      false},
        TDescribeCase{"OtherClass", std::make_exception_ptr(TOddThing{}), "TOddThing thrown", true},
        TDescribeCase{"Nothing", std::exception_ptr(), "no failure", false}),
    [](const auto& AInfo) { return std::string(AInfo.param.Case); });

TEST(FailureReport, OneLineCarriesEveryFieldThatIsThere) {
  TFailureReport report;
  report.Kind = TFailureKind::fkCall;
  report.Message = "disk full";
  report.DebugInfo = "save ledger";
  report.Origin = TCallOrigin::Here();
  report.Thread = "TLedgerThread#2";
  report.Waited = 1500us;
  report.Ran = 2s;
  const std::string full = report.ToString();
  EXPECT_EQ(
      full.rfind("call failed on TLedgerThread#2: disk full [save ledger]; handed over at ", 0), 0u)
      << full;
  EXPECT_TRUE(Contains(full, report.Origin.ToString())) << full;
  EXPECT_TRUE(EndsWith(full, "; waited 1.50 ms; ran 2.000 s")) << full;

  TFailureReport bare;
  bare.Kind = TFailureKind::fkThreadEnd;
  bare.Message = "int thrown";
  EXPECT_EQ(bare.ToString(), "thread ends after a failure: int thrown")
      << "nothing is said of what was not measured or not known";
}

TEST(FormatDuration, PicksTheUnitThatReadsBest) {
  EXPECT_EQ(detail::FormatDuration(850ns), "850 ns");
  EXPECT_EQ(detail::FormatDuration(12500ns), "12.5 us");
  EXPECT_EQ(detail::FormatDuration(4560us), "4.56 ms");
  EXPECT_EQ(detail::FormatDuration(1204ms), "1.204 s");
  EXPECT_EQ(detail::FormatDuration(999ns), "999 ns");
  EXPECT_EQ(detail::FormatDuration(1000ns), "1.0 us");
}

// ------------------------------------------------------------ counters ---

// A toy call queue that counts the way the framework's threads do: Handed
// under the queue's lock, Ran, Failed and Dropped by the one worker, Refused
// by any producer after its Handed. A reader takes snapshots all along.
TEST(CallCounters, ASnapshotNeverShowsMoreOutThanInAndTheEndAddsUp) {
  constexpr int kProducers = 2;
  const int perProducer = UnderSanitizer() ? 20'000 : 200'000;
  const int total = kProducers * perProducer;
  const int worthRunning = total / 2;  // the worker drops what it takes after this many

  detail::TCallCounters counters;
  std::mutex lock;
  std::deque<int> queue;  // guarded by lock
  std::atomic<bool> producersDone{false};
  test::TLatch start(kProducers + 2);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < perProducer; ++i) {
        bool refuse = i % 10 == 9;
        {
          const std::lock_guard<std::mutex> guard(lock);
          counters.Handed.Bump();
          if (!refuse) {
            queue.push_back(i);
            counters.LargestBacklog.Raise(queue.size());
          }
        }
        if (refuse) counters.Refused.fetch_add(1, std::memory_order_release);
      }
    });
  }

  std::thread worker([&] {
    start.arrive_and_wait();
    int taken = 0;
    std::deque<int> batch;
    for (;;) {
      bool finished = false;
      {
        const std::lock_guard<std::mutex> guard(lock);
        batch.swap(queue);
        finished = batch.empty() && producersDone.load();
      }
      if (finished) break;
      for (const int call : batch) {
        if (taken++ >= worthRunning) {
          counters.Dropped.Bump();
          continue;
        }
        if (call % 7 == 0) counters.Failed.Bump();
        counters.Ran.Bump();
      }
      batch.clear();
    }
  });

  std::atomic<bool> readerDone{false};
  std::vector<std::string> faults;
  std::thread reader([&] {
    start.arrive_and_wait();
    TThreadCounters last;
    while (!readerDone.load() && faults.size() < 5) {
      const TThreadCounters now = counters.Snapshot(false);
      const std::uint64_t out = now.Ran + now.Dropped + now.Withdrawn + now.Refused;
      if (out > now.Handed) {
        faults.push_back("out " + std::to_string(out) + " > handed " + std::to_string(now.Handed));
      }
      if (now.Handed < last.Handed || now.Ran < last.Ran || now.Dropped < last.Dropped ||
          now.Refused < last.Refused || now.Failed < last.Failed) {
        faults.push_back("a count went down");
      }
      last = now;
    }
  });

  for (auto& producer : producers) producer.join();
  producersDone.store(true);
  worker.join();
  readerDone.store(true);
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();

  const TThreadCounters end = counters.Snapshot(false);
  const std::uint64_t refused = static_cast<std::uint64_t>(total / 10);
  EXPECT_EQ(end.Handed, static_cast<std::uint64_t>(total));
  EXPECT_EQ(end.Refused, refused);
  EXPECT_EQ(end.Ran, static_cast<std::uint64_t>(worthRunning));
  EXPECT_EQ(end.Dropped, total - refused - worthRunning);
  EXPECT_EQ(end.Handed, end.Ran + end.Dropped + end.Withdrawn + end.Refused);
  EXPECT_EQ(end.Pending, 0u);
  EXPECT_GE(end.LargestBacklog, 1u);
  EXPECT_LE(end.LargestBacklog, total - refused);
}

TEST(CallCounters, PendingLeavesOutTheRunningCall) {
  detail::TCallCounters counters;
  for (int i = 0; i < 5; ++i) counters.Handed.Bump();
  counters.Ran.Bump();
  EXPECT_EQ(counters.Snapshot(false).Pending, 4u);
  EXPECT_EQ(counters.Snapshot(true).Pending, 3u);
  counters.Ran.Bump();
  counters.Ran.Bump();
  counters.Ran.Bump();
  counters.Ran.Bump();
  // A running flag read a step behind the counts: never a wrapped-around count.
  EXPECT_EQ(counters.Snapshot(true).Pending, 0u);
}

}  // namespace
}  // namespace brisk
