// Thread benchmarks: two threads taking turns through a pair of events,
// waking a parked worker, the hand-over to a main thread that runs a Qt event
// loop, and what parked threads cost at rest.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Contenders.h"
#include "brisk/rtl/SyncObjs.h"
#include "uTestThread.h"

namespace bench {

namespace {

// Long enough for a worker to give up spinning and block in the kernel.
constexpr auto kParkTime = std::chrono::milliseconds(1);

// A plain worker thread that notes when the handed-over method starts.
class TWakeProbe : public brisk::TSimpleThread {
 public:
  TWakeProbe() : TSimpleThread(false) {}
  void Probe() {
    RanNs = NowNs();
    Ran.Open();
  }
  std::uint64_t RanNs = 0;  // published by Ran
  TGate Ran;
};

// The event of the platform layer, as a worker and its caller use it: wait,
// reset what released you, set the other side's.
class TBriskFlag {
 public:
  static constexpr const char* kName = "Brisk";
  void Set() { FEvent.SetEvent(); }
  void WaitAndReset() {
    FEvent.WaitFor();
    FEvent.ResetEvent();
  }

 private:
  brisk::TEvent FEvent;
};

// The same with a mutex, a condition variable and a flag.
class TTextbookFlag {
 public:
  static constexpr const char* kName = "Textbook";
  void Set() {
    {
      std::lock_guard lock(FMutex);
      FSet = true;
    }
    FChanged.notify_one();
  }
  void WaitAndReset() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FSet; });
    FSet = false;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FSet = false;  // guarded by FMutex
};

// Two threads take turns through two events; every turn there and back is a
// sample. Nothing but the events' wait and wake is on the path, so this shows
// what the spin before blocking gains or costs.
template <class F>
void EventPingPong(benchmark::State& AState) {
  F ping;
  F pong;
  const std::uint64_t trips = Config().RoundTrips;
  std::vector<std::uint64_t> samples;
  samples.reserve(trips);
  for (auto _ : AState) {
    std::thread other([&] {
      for (std::uint64_t i = 0; i < trips + 100; ++i) {
        ping.WaitAndReset();
        pong.Set();
      }
    });
    for (int i = 0; i < 100; ++i) {  // warm up
      ping.Set();
      pong.WaitAndReset();
    }
    samples.clear();
    const std::uint64_t begin = NowNs();
    for (std::uint64_t i = 0; i < trips; ++i) {
      const std::uint64_t start = NowNs();
      ping.Set();
      pong.WaitAndReset();
      samples.push_back(NowNs() - start);
    }
    AState.SetIterationTime(static_cast<double>(NowNs() - begin) / 1e9);
    other.join();
  }
  const TPercentiles result = Percentiles(samples);
  AState.counters["median_us"] = result.MedianUs;
  AState.counters["p99_us"] = result.P99Us;
}

void RecordWakeResult(benchmark::State& AState, std::vector<std::uint64_t>& ASamples,
                      std::uint64_t ABegin) {
  AState.SetIterationTime(static_cast<double>(NowNs() - ABegin) / 1e9);
  const TPercentiles result = Percentiles(ASamples);
  AState.counters["median_us"] = result.MedianUs;
  AState.counters["p99_us"] = result.P99Us;
}

void WakeSimpleThread(benchmark::State& AState) {
  auto probe = brisk::TThread::Create<TWakeProbe>();
  const auto method = brisk::TMethod::Of<&TWakeProbe::Probe>(probe.get());
  std::vector<std::uint64_t> samples;
  for (auto _ : AState) {
    samples.clear();
    const std::uint64_t begin = NowNs();
    for (std::uint64_t i = 0; i < Config().WakeSamples; ++i) {
      probe->Ran.Close();
      std::this_thread::sleep_for(kParkTime);
      const std::uint64_t start = NowNs();
      probe->ExeProcInThread(method);
      probe->Ran.Wait();
      samples.push_back(probe->RanNs - start);
    }
    RecordWakeResult(AState, samples, begin);
  }
}

// The same wake-up through a call queue's asynchronous hand-over.
template <class C>
void WakeQueue(benchmark::State& AState) {
  C contender;
  std::vector<std::uint64_t> samples;
  for (auto _ : AState) {
    samples.clear();
    const std::uint64_t begin = NowNs();
    for (std::uint64_t i = 0; i < Config().WakeSamples; ++i) {
      TGate ran;
      std::uint64_t ranNs = 0;
      std::this_thread::sleep_for(kParkTime);
      const std::uint64_t start = NowNs();
      contender.Post([&ran, &ranNs] {
        ranNs = NowNs();
        ran.Open();
      });
      ran.Wait();
      samples.push_back(ranNs - start);
    }
    RecordWakeResult(AState, samples, begin);
  }
}

// A worker thread hands calls to the main thread (this one), which runs a Qt
// event loop until the worker is done. `AHandOver` is the synchronous call.
template <class F>
void MainThreadRoundTrip(benchmark::State& AState, F AHandOver) {
  std::vector<std::uint64_t> samples;
  std::uint64_t count = 0;
  for (auto _ : AState) {
    samples.clear();
    QEventLoop loop;
    const std::uint64_t begin = NowNs();
    std::thread worker([&] {
      for (std::uint64_t i = 0; i < Config().MainThreadTrips; ++i) {
        const std::uint64_t start = NowNs();
        AHandOver([&count] { ++count; });
        samples.push_back(NowNs() - start);
      }
      QMetaObject::invokeMethod(
          &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    RecordWakeResult(AState, samples, begin);
  }
  if (count != Config().MainThreadTrips * AState.iterations()) {
    NoteFailure();
    AState.SkipWithError("calls went missing");
  }
}

void MainThreadBrisk(benchmark::State& AState) {
  MainThreadRoundTrip(AState, [](auto ACall) { brisk::TThread::Synchronize(ACall); });
}

void MainThreadQt(benchmark::State& AState) {
  MainThreadRoundTrip(AState, [](auto ACall) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), ACall, Qt::BlockingQueuedConnection);
  });
}

// ----------------------------------------------------------- at rest ---

struct TThreadIds {
  pid_t Tid = 0;
  clockid_t Clock{};
};

TThreadIds CurrentThreadIds() {
  TThreadIds ids;
  ids.Tid = static_cast<pid_t>(syscall(SYS_gettid));
  pthread_getcpuclockid(pthread_self(), &ids.Clock);
  return ids;
}

struct TUsage {
  std::uint64_t CpuNs = 0;
  std::uint64_t Switches = 0;  // each is one time the thread left the CPU
};

TUsage UsageOf(const TThreadIds& AIds) {
  TUsage usage;
  timespec cpu{};
  clock_gettime(AIds.Clock, &cpu);
  usage.CpuNs = static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000u +
                static_cast<std::uint64_t>(cpu.tv_nsec);
  std::ifstream status("/proc/self/task/" + std::to_string(AIds.Tid) + "/status");
  std::string key;
  std::uint64_t value = 0;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      status >> value;
      usage.Switches += value;
    }
  }
  return usage;
}

// A call-queue thread and two task threads, each parked after one hand-over
// (a synchronous call; a pass that found no task) that told us who it is.
void AtRest(benchmark::State& AState) {
  using brisk::demo::TTestThread;
  auto queue = brisk::TThread::Create<brisk::TBriskThread>(false);
  std::vector<brisk::TThreadPtr<TTestThread>> tasks;
  std::vector<TThreadIds> ids(3);
  queue->Synchronize([&ids] { ids[0] = CurrentThreadIds(); });
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(brisk::TThread::Create<TTestThread>(false));
    TGate asked;
    tasks.back()->SetOnTest([&ids, &asked, i](TTestThread& ASender) {
      ids[static_cast<std::size_t>(i) + 1] = CurrentThreadIds();
      ASender.SetTaskCode(0);
      asked.Open();
    });
    tasks.back()->StartThread();
    asked.Wait();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them park

  double cpuUs = 0;
  double wakeUps = 0;
  for (auto _ : AState) {
    std::vector<TUsage> before;
    for (const auto& id : ids) before.push_back(UsageOf(id));
    const std::uint64_t begin = NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(Config().RestMillis));
    AState.SetIterationTime(static_cast<double>(NowNs() - begin) / 1e9);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TUsage after = UsageOf(ids[i]);
      cpuUs += static_cast<double>(after.CpuNs - before[i].CpuNs) / 1000.0;
      wakeUps += static_cast<double>(after.Switches - before[i].Switches);
    }
  }
  AState.counters["cpu_us"] = cpuUs / static_cast<double>(AState.iterations());
  AState.counters["wakeups"] = wakeUps / static_cast<double>(AState.iterations());
}

benchmark::internal::Benchmark* Once(benchmark::internal::Benchmark* ABench) {
  return ABench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace

void RegisterThreadBenchmarks() {
  Once(benchmark::RegisterBenchmark("EventPingPong/Brisk", EventPingPong<TBriskFlag>));
  Once(benchmark::RegisterBenchmark("EventPingPong/Textbook", EventPingPong<TTextbookFlag>));
  Once(benchmark::RegisterBenchmark("WakeUp/SimpleThread", WakeSimpleThread));
  Once(benchmark::RegisterBenchmark("WakeUp/Brisk", WakeQueue<TBriskContender>));
  Once(benchmark::RegisterBenchmark("WakeUp/Textbook", WakeQueue<TTextbookContender>));
  Once(benchmark::RegisterBenchmark("WakeUp/Asio", WakeQueue<TAsioContender>));
  Once(benchmark::RegisterBenchmark("WakeUp/Qt", WakeQueue<TQtContender>));
  Once(benchmark::RegisterBenchmark("MainThread/Brisk", MainThreadBrisk));
  Once(benchmark::RegisterBenchmark("MainThread/Qt", MainThreadQt));
  Once(benchmark::RegisterBenchmark("AtRest/Brisk", AtRest));
}

}  // namespace bench
