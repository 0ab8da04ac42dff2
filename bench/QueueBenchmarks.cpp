// Call-queue benchmarks: throughput, synchronous round trip, backlog drain and
// memory per pending call, for the framework and its alternatives.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Contenders.h"
#include "MemoryChild.h"

namespace bench {

namespace {

enum class TForm { Closure, Method };

template <class C>
void HandHit(C& AContender, TSink* ASink, TForm AForm) {
  // A contender without a closure form (the floor) always takes its own.
  constexpr bool kHasClosures = requires(C & AOne) {
    AOne.Post([] {});
  };
  if (AForm == TForm::Method || !kHasClosures) {
    AContender.PostHit(ASink);
    return;
  }
  if constexpr (kHasClosures) AContender.Post([ASink] { ASink->Hit(); });
}

// `AProducers` threads hand the batch over together; the time runs from the
// moment they are let go until the last call has run.
template <class C>
void Throughput(benchmark::State& AState, int AProducers, TForm AForm) {
  C contender;
  TSink sink;
  const std::uint64_t calls = CallsFor<C>(Config().ThroughputCalls);
  const std::uint64_t share = calls / static_cast<std::uint64_t>(AProducers);
  double totalSeconds = 0;
  std::uint64_t totalCalls = 0;
  for (auto _ : AState) {
    sink.Arm(share * static_cast<std::uint64_t>(AProducers));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < AProducers; ++p) {
      producers.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) CpuPause();
        for (std::uint64_t i = 0; i < share; ++i) HandHit(contender, &sink, AForm);
      });
    }
    while (ready.load() < AProducers) std::this_thread::yield();
    const std::uint64_t start = NowNs();
    go.store(true, std::memory_order_release);
    for (auto& producer : producers) producer.join();
    sink.Done.Wait();
    const double seconds = static_cast<double>(sink.LastNs - start) / 1e9;
    AState.SetIterationTime(seconds);
    totalSeconds += seconds;
    totalCalls += sink.Target;
  }
  AState.counters["calls_per_s"] = static_cast<double>(totalCalls) / totalSeconds;
}

// One caller, an otherwise idle call-queue thread, back-to-back synchronous
// calls; every round trip is a sample. The first `RoundTrips` trips after a
// short warm-up give `median_us` and `p99_us`: they include whatever the
// start of the two threads costs (the kernel may place a new thread on its
// creator's core, where the two take turns for tens of milliseconds). The
// same number of trips after them give `steady_median_us` and
// `steady_p99_us`, the two threads wherever the kernel has settled them.
template <class C>
void RoundTrip(benchmark::State& AState) {
  C contender;
  TSink sink;
  sink.Arm(~std::uint64_t{0});
  const std::uint64_t trips = Config().RoundTrips;
  std::vector<std::uint64_t> samples;
  std::vector<std::uint64_t> steady;
  samples.reserve(trips);
  steady.reserve(trips);
  const auto measure = [&](std::vector<std::uint64_t>& AInto) {
    AInto.clear();
    for (std::uint64_t i = 0; i < trips; ++i) {
      const std::uint64_t start = NowNs();
      contender.Call([&sink] { sink.Hit(); });
      AInto.push_back(NowNs() - start);
    }
  };
  for (auto _ : AState) {
    for (int i = 0; i < 100; ++i) contender.Call([&sink] { sink.Hit(); });  // warm up
    const std::uint64_t begin = NowNs();
    measure(samples);
    AState.SetIterationTime(static_cast<double>(NowNs() - begin) / 1e9);
    measure(steady);
  }
  const TPercentiles result = Percentiles(samples);
  AState.counters["median_us"] = result.MedianUs;
  AState.counters["p99_us"] = result.P99Us;
  const TPercentiles settled = Percentiles(steady);
  AState.counters["steady_median_us"] = settled.MedianUs;
  AState.counters["steady_p99_us"] = settled.P99Us;
}

// Holds the worker in a first call while one producer (this thread) appends
// `ACalls` hits, then lets it run them and waits until the last has run.
// Returns the nanoseconds that the appends took; the sink dates the first and
// the last call run.
template <class C>
std::uint64_t FillWhileHeld(C& AContender, TSink& ASink, std::uint64_t ACalls) {
  TGate held;
  TGate release;
  ASink.Arm(ACalls);
  AContender.Post([&held, &release] {
    held.Open();
    release.Wait();
  });
  held.Wait();
  const std::uint64_t start = NowNs();
  for (std::uint64_t i = 0; i < ACalls; ++i) AContender.PostHit(&ASink);
  const std::uint64_t appended = NowNs() - start;
  release.Open();
  ASink.Done.Wait();
  return appended;
}

// The worker is held by a first call while `ABacklog` calls pile up; the time
// runs from the start of the first of them to the end of the last.
template <class C>
void Drain(benchmark::State& AState, std::uint64_t ABacklog) {
  C contender;
  TSink sink;
  double nsPerCall = 0;
  std::uint64_t rounds = 0;
  for (auto _ : AState) {
    FillWhileHeld(contender, sink, ABacklog);
    const std::uint64_t elapsed = sink.LastNs - sink.FirstNs;
    AState.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    nsPerCall += static_cast<double>(elapsed) / static_cast<double>(ABacklog - 1);
    ++rounds;
  }
  AState.counters["ns_per_call"] = nsPerCall / static_cast<double>(rounds);
}

// The producer's side of the same picture: what one append costs while the
// worker is held, so that nothing is taken off the queue meanwhile. The first
// fill of a fresh contender pays for whatever storage it grows
// (`ns_per_call`); the second, after a full drain, shows what is left once
// that storage is there (`warm_ns_per_call`).
template <class C>
void Enqueue(benchmark::State& AState) {
  C contender;
  TSink sink;
  const std::uint64_t calls = Config().EnqueueCalls;
  double coldNs = 0;
  double warmNs = 0;
  for (auto _ : AState) {
    const std::uint64_t cold = FillWhileHeld(contender, sink, calls);
    const std::uint64_t warm = FillWhileHeld(contender, sink, calls);
    AState.SetIterationTime(static_cast<double>(cold) / 1e9);
    coldNs = static_cast<double>(cold) / static_cast<double>(calls);
    warmNs = static_cast<double>(warm) / static_cast<double>(calls);
  }
  AState.counters["ns_per_call"] = coldNs;
  AState.counters["warm_ns_per_call"] = warmNs;
}

// Runs the measurement in a fresh process (see MemoryChild.h), so that what
// earlier benchmarks left in the allocator does not hide the growth.
void Memory(benchmark::State& AState, const std::string& AContender) {
  double bytes = 0;
  for (auto _ : AState) {
    const std::string command = SelfPath() + " --brisk_memory_child=" + AContender + ":" +
                                std::to_string(Config().MemoryCalls);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) {
      NoteFailure();
      AState.SkipWithError("cannot start the measuring process");
      return;
    }
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, child) != nullptr;
    const int status = pclose(child);
    if (!got || status != 0 || std::sscanf(line, "bytes_per_call=%lf", &bytes) != 1) {
      NoteFailure();
      AState.SkipWithError("the measuring process failed");
      return;
    }
    AState.SetIterationTime(1e-3);  // not a timing: the figure is the counter
  }
  AState.counters["bytes_per_call"] = bytes;
}

benchmark::internal::Benchmark* Common(benchmark::internal::Benchmark* ABench) {
  const int reps = Config().Repetitions;
  ABench->UseManualTime()->Unit(benchmark::kMillisecond);
  if (reps > 1) ABench->Repetitions(reps)->DisplayAggregatesOnly(true);
  return ABench;
}

template <class C>
void RegisterThroughput(const std::string& AName, TForm AForm) {
  for (int producers : {1, 2}) {
    const std::string name = "Throughput/" + AName + "/producers:" + std::to_string(producers);
    Common(benchmark::RegisterBenchmark(name.c_str(), [producers, AForm](benchmark::State& AState) {
      Throughput<C>(AState, producers, AForm);
    }))->Iterations(1);
  }
}

template <class C>
void RegisterRoundTrip() {
  const std::string name = std::string("RoundTrip/") + C::kName;
  Common(benchmark::RegisterBenchmark(name.c_str(), RoundTrip<C>))->Iterations(1);
}

template <class C>
void RegisterDrain() {
  for (std::uint64_t backlog : {1'000ull, 10'000ull, 100'000ull, 1'000'000ull}) {
    const std::uint64_t scaled = std::max<std::uint64_t>(backlog / Config().DrainDivisor, 10);
    const std::string name = std::string("Drain/") + C::kName + "/N:" + std::to_string(backlog);
    const auto iterations = Config().Tiny ? 1
                                          : static_cast<benchmark::IterationCount>(
                                                std::max<std::uint64_t>(3, 1'000'000 / backlog));
    Common(benchmark::RegisterBenchmark(
               name.c_str(), [scaled](benchmark::State& AState) { Drain<C>(AState, scaled); }))
        ->Iterations(iterations)
        ->Repetitions(1);
  }
}

template <class C>
void RegisterEnqueue() {
  // One iteration: its first fill is the contender's first.
  const std::string name = std::string("Enqueue/") + C::kName;
  Common(benchmark::RegisterBenchmark(name.c_str(), Enqueue<C>))->Iterations(1)->Repetitions(1);
}

}  // namespace

void RegisterQueueBenchmarks() {
  RegisterThroughput<TBriskContender>("Brisk-closure", TForm::Closure);
  RegisterThroughput<TBriskContender>("Brisk-method", TForm::Method);
  RegisterThroughput<TBriskWatchedContender>("Brisk-watched", TForm::Closure);
  RegisterThroughput<TBriskObservedContender>("Brisk-observed", TForm::Closure);
  RegisterThroughput<TBriskTracedContender>("Brisk-traced", TForm::Closure);
  RegisterThroughput<TTextbookContender>("Textbook", TForm::Closure);
  RegisterThroughput<TAsioContender>("Asio", TForm::Closure);
  RegisterThroughput<TQtContender>("Qt-closure", TForm::Closure);
  RegisterThroughput<TQtContender>("Qt-method", TForm::Method);
  RegisterThroughput<TLockFreeFloor>("LockFreeFloor", TForm::Method);

  RegisterRoundTrip<TBriskContender>();
  RegisterRoundTrip<TBriskWatchedContender>();
  RegisterRoundTrip<TBriskObservedContender>();
  RegisterRoundTrip<TBriskTracedContender>();
  RegisterRoundTrip<TBriskInvokeContender>();
  RegisterRoundTrip<TTextbookContender>();
  RegisterRoundTrip<TAsioContender>();
  RegisterRoundTrip<TQtContender>();
  RegisterRoundTrip<TPingPongFloor>();

  RegisterDrain<TBriskContender>();
  RegisterDrain<TBriskWatchedContender>();
  RegisterDrain<TTextbookContender>();
  RegisterDrain<TAsioContender>();

  RegisterEnqueue<TBriskContender>();
  RegisterEnqueue<TTextbookContender>();
  RegisterEnqueue<TAsioContender>();

  for (const char* contender : {"Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt"}) {
    const std::string name = std::string("Memory/") + contender;
    const std::string arg = contender;
    Common(benchmark::RegisterBenchmark(name.c_str(),
                                        [arg](benchmark::State& AState) { Memory(AState, arg); }))
        ->Iterations(1)
        ->Repetitions(1);
  }
}

// ------------------------------------------------------- the child side ---

namespace {

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

template <class C>
double MeasureMemory(std::uint64_t ACalls, TForm AForm) {
  C contender;
  TSink sink;
  sink.Arm(ACalls);
  TGate held;
  TGate release;
  contender.Post([&held, &release] {
    held.Open();
    release.Wait();
  });
  held.Wait();
  const std::uint64_t before = ResidentBytes();
  for (std::uint64_t i = 0; i < ACalls; ++i) HandHit(contender, &sink, AForm);
  const std::uint64_t after = ResidentBytes();
  release.Open();
  sink.Done.Wait();
  return static_cast<double>(after - before) / static_cast<double>(ACalls);
}

}  // namespace

int RunMemoryChild(const std::string& AContender, std::uint64_t ACalls) {
  double bytes = -1;
  if (AContender == "Brisk-closure") bytes = MeasureMemory<TBriskContender>(ACalls, TForm::Closure);
  if (AContender == "Brisk-method") bytes = MeasureMemory<TBriskContender>(ACalls, TForm::Method);
  if (AContender == "Textbook") bytes = MeasureMemory<TTextbookContender>(ACalls, TForm::Closure);
  if (AContender == "Asio") bytes = MeasureMemory<TAsioContender>(ACalls, TForm::Closure);
  if (AContender == "Qt") {
    bytes = MeasureMemory<TQtContender>(CallsFor<TQtContender>(ACalls), TForm::Closure);
  }
  if (bytes < 0) return 2;
  std::printf("bytes_per_call=%.2f\n", bytes);
  return 0;
}

}  // namespace bench
