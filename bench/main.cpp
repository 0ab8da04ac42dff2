// The benchmark program: Google Benchmark's runner inside a Qt application, so
// that the Qt contenders have their application object and the main-thread
// benchmark can run an event loop here.
//
// Own options (before Google Benchmark's):
//   --brisk_tiny                 tiny sizes, one repetition: proves that every
//                                benchmark still runs; the figures mean nothing
//                                (the environment variable BRISK_BENCH_TINY=1
//                                does the same)
//   BRISK_BENCH_REPETITIONS=<n>  repetitions of the timed benchmarks inside
//                                this process (1; scripts/bench repeats in
//                                fresh processes instead)
//   --brisk_memory_child=<c>:<n> internal: the memory benchmark's measurement
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MemoryChild.h"
#include "brisk/rtl/Classes.h"

namespace bench {

namespace {
TConfig gConfig;
std::string gSelfPath;
std::atomic<bool> gFailure{false};
}  // namespace

void NoteFailure() { gFailure.store(true); }
bool AnyFailure() { return gFailure.load(); }
const TConfig& Config() { return gConfig; }
void SetConfig(const TConfig& AConfig) { gConfig = AConfig; }
const std::string& SelfPath() { return gSelfPath; }
void SetSelfPath(std::string APath) { gSelfPath = std::move(APath); }

TConfig TinyConfig() {
  TConfig config;
  config.Tiny = true;
  config.Repetitions = 1;
  config.ThroughputCalls = 1'000;
  config.RoundTrips = 100;
  config.MemoryCalls = 1'000;
  config.EnqueueCalls = 1'000;
  config.WakeSamples = 5;
  config.MainThreadTrips = 100;
  config.RestMillis = 50;
  config.DrainDivisor = 1'000;
  return config;
}

}  // namespace bench

int main(int argc, char** argv) {
  // Qt keeps references to its arguments; give it its own, the runner the rest.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QCoreApplication app(qtArgc, qtArgv);

  bench::SetSelfPath(QCoreApplication::applicationFilePath().toStdString());

  bool tiny = std::getenv("BRISK_BENCH_TINY") != nullptr &&
              std::strcmp(std::getenv("BRISK_BENCH_TINY"), "0") != 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string childFlag = "--brisk_memory_child=";
    if (arg == "--brisk_tiny") {
      tiny = true;
    } else if (arg.rfind(childFlag, 0) == 0) {
      const std::string request = arg.substr(childFlag.size());
      const auto colon = request.find(':');
      return bench::RunMemoryChild(request.substr(0, colon),
                                   std::stoull(request.substr(colon + 1)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (tiny) bench::SetConfig(bench::TinyConfig());
  if (const char* reps = std::getenv("BRISK_BENCH_REPETITIONS"); reps != nullptr && !tiny) {
    bench::TConfig config = bench::Config();
    config.Repetitions = std::max(1, std::atoi(reps));
    bench::SetConfig(config);
  }

  // The framework's hand-over to the main thread wakes this thread's Qt loop.
  brisk::TThread::SetWakeMainThread([] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { brisk::TThread::CheckSynchronize(); },
        Qt::QueuedConnection);
  });

  int restArgc = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&restArgc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restArgc, rest.data())) return 1;
  benchmark::AddCustomContext("wait_backend", BRISK_BENCH_WAIT_BACKEND);
  bench::RegisterQueueBenchmarks();
  bench::RegisterThreadBenchmarks();
  bench::RegisterTimerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return bench::AnyFailure() ? 1 : 0;
}
