// How late a periodic call runs: a tick every 1, 10 or 100 ms on an
// otherwise idle thread, each tick's lateness measured against its own grid
// (the first due time plus whole periods). Against Boost.Asio's
// steady_timer re-armed at a fixed rate on an io_context thread, and Qt's
// precise QTimer on a QThread.
#include <benchmark/benchmark.h>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "brisk/framework/uBriskThread.h"

namespace bench {
namespace {

// The ticks of one run: each notes how far past its due time it ran.
class TTickLog {
 public:
  TTickLog(std::chrono::nanoseconds APeriod, int ATicks) : FPeriod(APeriod), FWanted(ATicks) {
    FLate.reserve(static_cast<std::size_t>(ATicks));
  }
  // The due time of the first tick, one period after the start.
  void Start(std::uint64_t ANowNs) {
    FFirstDue = ANowNs + static_cast<std::uint64_t>(FPeriod.count());
  }
  // On the ticking thread; false once enough ticks came.
  bool Tick() {
    if (static_cast<int>(FLate.size()) >= FWanted) return false;
    const std::uint64_t now = NowNs();
    const auto period = static_cast<std::uint64_t>(FPeriod.count());
    // The tick this run belongs to: the latest due time not after now.
    const std::uint64_t due =
        now < FFirstDue ? FFirstDue : FFirstDue + (now - FFirstDue) / period * period;
    FLate.push_back(now >= due ? now - due : 0);
    if (static_cast<int>(FLate.size()) == FWanted) Done.Open();
    return static_cast<int>(FLate.size()) < FWanted;
  }
  const std::vector<std::uint64_t>& Late() const { return FLate; }
  TGate Done;

 private:
  const std::chrono::nanoseconds FPeriod;
  const int FWanted;
  std::uint64_t FFirstDue = 0;
  std::vector<std::uint64_t> FLate;
};

struct TBriskTicker {
  static constexpr const char* kName = "Brisk";
  void Run(TTickLog& ALog, std::chrono::nanoseconds APeriod) {
    auto thread = brisk::TThread::Create<brisk::TBriskThread>(false);
    thread->Synchronize([] {});
    ALog.Start(NowNs());
    brisk::TScopedTimer every = thread->QueueEvery(APeriod, [&ALog] { ALog.Tick(); });
    ALog.Done.Wait();
  }
};

struct TAsioTicker {
  static constexpr const char* kName = "Asio";
  void Run(TTickLog& ALog, std::chrono::nanoseconds APeriod) {
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    boost::asio::steady_timer timer(context);
    std::chrono::steady_clock::time_point due;
    std::function<void(const boost::system::error_code&)> onTick;
    onTick = [&](const boost::system::error_code& AError) {
      if (AError || !ALog.Tick()) return;
      due += APeriod;  // a fixed rate, as QueueEvery keeps
      timer.expires_at(due);
      timer.async_wait(onTick);
    };
    boost::asio::post(context, [&] {
      ALog.Start(NowNs());
      due = std::chrono::steady_clock::now() + APeriod;
      timer.expires_at(due);
      timer.async_wait(onTick);
    });
    ALog.Done.Wait();
    work.reset();
    context.stop();
    runner.join();
  }
};

struct TQtTicker {
  static constexpr const char* kName = "Qt";
  void Run(TTickLog& ALog, std::chrono::nanoseconds APeriod) {
    QThread thread;
    QObject owner;
    owner.moveToThread(&thread);
    thread.start();
    QTimer* timer = nullptr;
    QMetaObject::invokeMethod(
        &owner,
        [&] {
          timer = new QTimer(&owner);
          timer->setTimerType(Qt::PreciseTimer);
          QObject::connect(timer, &QTimer::timeout, &owner, [&ALog, &timer] {
            if (!ALog.Tick()) timer->stop();
          });
          ALog.Start(NowNs());
          timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(APeriod));
        },
        Qt::BlockingQueuedConnection);
    ALog.Done.Wait();
    QMetaObject::invokeMethod(
        &owner, [&timer] { delete timer; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
  }
};

template <class C>
void TimerLateness(benchmark::State& AState, std::chrono::milliseconds APeriod) {
  // About a second of ticks at each period (a few in the tiny run).
  const int ticks =
      Config().Tiny ? 3 : static_cast<int>(std::max<std::int64_t>(10, 1000 / APeriod.count()));
  std::vector<std::uint64_t> late;
  for (auto _ : AState) {
    TTickLog log(APeriod, ticks);
    C ticker;
    const std::uint64_t begin = NowNs();
    ticker.Run(log, APeriod);
    AState.SetIterationTime(static_cast<double>(NowNs() - begin) / 1e9);
    late = log.Late();
  }
  const TPercentiles result = Percentiles(late);
  AState.counters["late_median_us"] = result.MedianUs;
  AState.counters["late_p99_us"] = result.P99Us;
}

template <class C>
void RegisterTimer() {
  for (const int period : {1, 10, 100}) {
    const std::string name =
        std::string("TimerLateness/") + C::kName + "/period_ms:" + std::to_string(period);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [period](benchmark::State& AState) {
                                   TimerLateness<C>(AState, std::chrono::milliseconds(period));
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

}  // namespace

void RegisterTimerBenchmarks() {
  RegisterTimer<TBriskTicker>();
  RegisterTimer<TAsioTicker>();
  RegisterTimer<TQtTicker>();
}

}  // namespace bench
