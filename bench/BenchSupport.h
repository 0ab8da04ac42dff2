// What the benchmarks share: the run's sizes, a clock, the call that every
// contender runs (a counter increment), and one-shot gates.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// Sizes of one run. The tiny run only proves that every benchmark still
// builds and runs; its figures mean nothing. One repetition by default:
// scripts/bench repeats each measurement in fresh processes instead, since
// where the machine places the threads changes from one process to the next.
struct TConfig {
  bool Tiny = false;
  int Repetitions = 1;
  std::uint64_t ThroughputCalls = 1'000'000;
  std::uint64_t RoundTrips = 100'000;
  std::uint64_t MemoryCalls = 1'000'000;
  std::uint64_t EnqueueCalls = 1'000'000;
  std::uint64_t WakeSamples = 1'000;
  std::uint64_t MainThreadTrips = 20'000;
  std::uint64_t RestMillis = 5'000;
  std::uint64_t DrainDivisor = 1;  // the tiny run divides the backlogs by this
};

const TConfig& Config();
void SetConfig(const TConfig& AConfig);
// The path of this executable, for the memory benchmark's child processes.
const std::string& SelfPath();
void SetSelfPath(std::string APath);

inline std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline void CpuPause() { __builtin_ia32_pause(); }

// A one-shot flag a thread blocks on. Not on any timed path: the time of the
// event it reports is taken before it is opened.
class TGate {
 public:
  void Open() {
    std::lock_guard lock(FMutex);
    FOpen = true;
    FCond.notify_all();
  }
  void Wait() {
    std::unique_lock lock(FMutex);
    FCond.wait(lock, [this] { return FOpen; });
  }
  void Close() {
    std::lock_guard lock(FMutex);
    FOpen = false;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FOpen = false;
};

// The work every contender runs: one counter increment, plus the bookkeeping
// that dates the first and the last call of a batch. Touched by the thread
// that runs the calls only, until `Done` opens.
struct TSink {
  std::uint64_t Count = 0;
  std::uint64_t Target = 0;
  std::uint64_t FirstNs = 0;
  std::uint64_t LastNs = 0;
  TGate Done;

  void Arm(std::uint64_t ATarget) {
    Count = 0;
    Target = ATarget;
    FirstNs = LastNs = 0;
    Done.Close();
  }
  void Hit() {
    if (Count == 0) FirstNs = NowNs();
    if (++Count == Target) {
      LastNs = NowNs();
      Done.Open();
    }
  }
};

// Median and 99th percentile of a set of samples in nanoseconds, in
// microseconds.
struct TPercentiles {
  double MedianUs = 0;
  double P99Us = 0;
};

inline TPercentiles Percentiles(std::vector<std::uint64_t> ASamples) {
  TPercentiles result;
  if (ASamples.empty()) return result;
  std::sort(ASamples.begin(), ASamples.end());
  result.MedianUs = static_cast<double>(ASamples[ASamples.size() / 2]) / 1000.0;
  result.P99Us = static_cast<double>(ASamples[(ASamples.size() * 99) / 100]) / 1000.0;
  return result;
}

// A benchmark that could not measure calls this next to SkipWithError; the
// program then ends with a non-zero status, so that a check run notices.
void NoteFailure();
bool AnyFailure();

// Registration of each benchmark file, called by main once the sizes are set.
void RegisterQueueBenchmarks();
void RegisterThreadBenchmarks();
void RegisterTimerBenchmarks();

}  // namespace bench
