// The call-queue threads that the benchmarks compare, each written the way its
// users would write it. Every contender owns one thread that runs the calls
// handed to it, one at a time, in order:
//
//   Post(closure)   hands a closure over and returns at once;
//   PostHit(sink)   hands over `sink->Hit()` in the contender's cheapest form
//                   (a bound method where it has one);
//   Call(closure)   hands a closure over and returns once it has run.
//
// A contender is made and destroyed by the benchmark that uses it, so that no
// thread of another benchmark runs (or spins) meanwhile.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "BenchSupport.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uTrace.h"
#include "observe/uCallLife.h"

namespace bench {

// How many of `ACalls` calls a throughput or memory run hands to contender C:
// all of them, unless C asks for fewer (it says why).
template <class C>
constexpr std::uint64_t CallsFor(std::uint64_t ACalls) {
  if constexpr (requires { C::kCallsDivisor; }) {
    return ACalls / C::kCallsDivisor;
  } else {
    return ACalls;
  }
}

// ------------------------------------------------------------- framework ---

class TBriskContender {
 public:
  static constexpr const char* kName = "Brisk";
  TBriskContender() : FThread(brisk::TThread::Create<brisk::TBriskThread>(false)) {}

  template <class F>
  void Post(F&& AFunction) {
    FThread->Queue(brisk::TThreadProcedure(std::forward<F>(AFunction)));
  }
  void PostHit(TSink* ASink) { FThread->Queue(brisk::TThreadMethod::Of<&TSink::Hit>(ASink)); }
  template <class F>
  void Call(F&& AFunction) {
    FThread->Synchronize(brisk::TThreadProcedure(std::forward<F>(AFunction)));
  }

 protected:
  brisk::TThreadPtr<brisk::TBriskThread> FThread;
};

// The same thread under the stall watchdog, with a limit that no call of the
// benchmarks reaches: what watching costs when nothing stalls.
class TBriskWatchedContender : public TBriskContender {
 public:
  static constexpr const char* kName = "Brisk-watched";
  TBriskWatchedContender() {
    FThread->SetStallWatch(std::chrono::seconds(10), [](const brisk::TStallReport&) {});
  }
};

// The same thread with a call observer attached that does nothing: what the
// points of a call's life cost once something listens (a trace, say).
class TBriskObservedContender : public TBriskContender {
 public:
  static constexpr const char* kName = "Brisk-observed";
  TBriskObservedContender() { brisk::detail::AttachCallObserver(&FObserver); }
  ~TBriskObservedContender() { brisk::detail::AttachCallObserver(nullptr); }
  TBriskObservedContender(const TBriskObservedContender&) = delete;
  TBriskObservedContender& operator=(const TBriskObservedContender&) = delete;

 private:
  struct TNoOpObserver final : brisk::detail::ICallObserver {
    void Appended(const void*, const brisk::TSyncRec&) noexcept override {}
    void Started(const void*, const brisk::TSyncRec&, const brisk::TOriginStamp&,
                 bool) noexcept override {}
    void Finished(const void*, const brisk::TSyncRec&, bool) noexcept override {}
    void Dropped(const void*, const brisk::TSyncRec&) noexcept override {}
    void Withdrawn(const void*, const void*) noexcept override {}
    void WaitBegun(const void*, const void*, brisk::TSourceLocation,
                   std::string_view) noexcept override {}
    void WaitEnded(const void*, const void*) noexcept override {}
  } FObserver;
};

// The same thread with a trace recording every call (uTrace.h): what the
// recording costs per call. Its buffers hold the whole benchmark's events
// (4 Mi per thread; pages never written cost nothing), so that nothing is
// dropped, which would cost less than recording. The file goes to /dev/null,
// written as the contender goes, outside the measured time.
class TBriskTracedContender : public TBriskContender {
 public:
  static constexpr const char* kName = "Brisk-traced";
  TBriskTracedContender() {
    brisk::TTraceOptions options;
    options.EventsPerThread = std::size_t{1} << 22;
    brisk::StartTrace("/dev/null", options);
  }
  ~TBriskTracedContender() {
    const brisk::TTraceSummary summary = brisk::StopTrace();
    if (summary.Dropped != 0)
      std::fprintf(stderr, "Brisk-traced: %llu events dropped\n",
                   static_cast<unsigned long long>(summary.Dropped));
  }
  TBriskTracedContender(const TBriskTracedContender&) = delete;
  TBriskTracedContender& operator=(const TBriskTracedContender&) = delete;
};

// The same thread, its synchronous call made with Invoke, which carries a
// result back: the call returns a number that the caller takes.
class TBriskInvokeContender {
 public:
  static constexpr const char* kName = "Brisk-invoke";
  TBriskInvokeContender() : FThread(brisk::TThread::Create<brisk::TBriskThread>(false)) {}

  template <class F>
  void Call(F&& AFunction) {
    // The function goes with the call, as Synchronize's contender hands it.
    const int result = FThread->Invoke([function = std::forward<F>(AFunction)] {
      function();
      return 1;
    });
    benchmark::DoNotOptimize(result);
  }

 private:
  brisk::TThreadPtr<brisk::TBriskThread> FThread;
};

// ---------------------------------------------------- the textbook queue ---

// What users of a plain post-a-closure executor write around it: a hit is a
// posted closure, and a synchronous call waits on a std::promise.
template <class Derived>
class TPromiseCalls {
 public:
  void PostHit(TSink* ASink) {
    Self().Post([ASink] { ASink->Hit(); });
  }
  template <class F>
  void Call(F&& AFunction) {
    std::promise<void> done;
    Self().Post([&] {
      AFunction();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

class TTextbookContender : public TPromiseCalls<TTextbookContender> {
 public:
  static constexpr const char* kName = "Textbook";
  TTextbookContender() : FWorker([this] { Run(); }) {}
  ~TTextbookContender() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FCond.notify_one();
    FWorker.join();
  }

  template <class F>
  void Post(F&& AFunction) {
    {
      std::lock_guard lock(FMutex);
      FCalls.emplace_back(std::forward<F>(AFunction));
    }
    FCond.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FCond.wait(lock, [this] { return FStop || !FCalls.empty(); });
      if (FStop) return;
      std::function<void()> call = std::move(FCalls.front());
      FCalls.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FCalls;
  bool FStop = false;
  std::thread FWorker;
};

// ----------------------------------------------------------- Boost.Asio ---

class TAsioContender : public TPromiseCalls<TAsioContender> {
 public:
  static constexpr const char* kName = "Asio";
  TAsioContender() : FGuard(FContext.get_executor()), FWorker([this] { FContext.run(); }) {}
  ~TAsioContender() {
    FGuard.reset();
    FWorker.join();
  }

  template <class F>
  void Post(F&& AFunction) {
    boost::asio::post(FContext, std::forward<F>(AFunction));
  }

 private:
  boost::asio::io_context FContext{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FGuard;
  std::thread FWorker;
};

// ----------------------------------------------------------------- Qt 6 ---

// An object living in the worker QThread; queued calls run in that thread's
// event loop. `Hit` is the bound-method form.
class TQtReceiver : public QObject {
 public:
  TSink* Sink = nullptr;
  void Hit() { Sink->Hit(); }
};

class TQtContender {
 public:
  static constexpr const char* kName = "Qt";
  // A queued call costs Qt about twenty times what it costs the others, and
  // every pending one holds about 200 bytes: the throughput and memory runs
  // hand it a fifth of the calls, so that the rounds of scripts/bench stay
  // within minutes. Its figures are rates and bytes per call all the same.
  static constexpr std::uint64_t kCallsDivisor = 5;
  TQtContender() {
    FReceiver.moveToThread(&FThread);
    FThread.start();
  }
  ~TQtContender() {
    FThread.quit();
    FThread.wait();
  }

  template <class F>
  void Post(F&& AFunction) {
    QMetaObject::invokeMethod(&FReceiver, std::forward<F>(AFunction), Qt::QueuedConnection);
  }
  // Every call of a run targets the same sink, so the receiver's pointer is
  // set once, before the first hand-over (the queue's own lock publishes it).
  void PostHit(TSink* ASink) {
    FReceiver.Sink = ASink;
    QMetaObject::invokeMethod(&FReceiver, &TQtReceiver::Hit, Qt::QueuedConnection);
  }
  template <class F>
  void Call(F&& AFunction) {
    QMetaObject::invokeMethod(&FReceiver, std::forward<F>(AFunction), Qt::BlockingQueuedConnection);
  }

 private:
  QThread FThread;
  TQtReceiver FReceiver;
};

// ------------------------------------------------- the lock-free floor ---

// A lock-free multi-producer queue of (function, argument) pairs emptied by a
// thread that polls it without ever parking: the cost of moving a call from
// one core to another and nothing else. Not a contender for real use (its
// thread burns a core even when idle); it shows the limit.
class TLockFreeFloor {
 public:
  static constexpr const char* kName = "LockFreeFloor";
  TLockFreeFloor() : FWorker([this] { Run(); }) {}
  ~TLockFreeFloor() {
    FStop.store(true, std::memory_order_relaxed);
    FWorker.join();
  }

  void PostHit(TSink* ASink) {
    FQueue.enqueue(TItem{[](void* A) { static_cast<TSink*>(A)->Hit(); }, ASink});
  }

 private:
  struct TItem {
    void (*Code)(void*);
    void* Data;
  };
  void Run() {
    TItem items[64];
    while (!FStop.load(std::memory_order_relaxed)) {
      const std::size_t count = FQueue.try_dequeue_bulk(items, 64);
      if (count == 0) CpuPause();
      for (std::size_t i = 0; i < count; ++i) items[i].Code(items[i].Data);
    }
  }

  moodycamel::ConcurrentQueue<TItem> FQueue;
  std::atomic<bool> FStop{false};
  std::thread FWorker;
};

// ------------------------------------------------- the round-trip floor ---

// One direction of a two-thread ping-pong: a word that the other side fills;
// the waiter spins for a few microseconds and then sleeps on a futex.
class TSpinFutexFlag {
 public:
  void Post() {
    // 2 means the waiter sleeps (or is about to): only then the system call.
    if (FWord.exchange(kFull, std::memory_order_seq_cst) == kSleeping) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FWord), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }
  void Wait() {
    const std::uint64_t start = NowNs();
    for (unsigned i = 0; FWord.load(std::memory_order_acquire) != kFull; ++i) {
      if ((i & 15) == 15 && NowNs() - start > kSpinNs) {
        Sleep();
        break;
      }
      CpuPause();
    }
    // One waiter and one poster, taking turns: nobody posts again before we
    // answer, so a plain store consumes the post.
    FWord.store(kEmpty, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0, kFull = 1, kSleeping = 2;
  static constexpr std::uint64_t kSpinNs = 4000;
  void Sleep() {
    for (;;) {
      std::uint32_t expected = kEmpty;
      if (FWord.compare_exchange_strong(expected, kSleeping, std::memory_order_seq_cst) ||
          expected == kSleeping) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FWord), FUTEX_WAIT_PRIVATE, kSleeping,
                nullptr, nullptr, 0);
        continue;
      }
      if (expected == kFull) return;
    }
  }
  std::atomic<std::uint32_t> FWord{kEmpty};
};

class TPingPongFloor {
 public:
  static constexpr const char* kName = "PingPongFloor";
  TPingPongFloor() : FWorker([this] { Run(); }) {}
  ~TPingPongFloor() {
    FStop = true;
    FRequest.Post();
    FWorker.join();
  }
  // The caller's closure runs in the other thread; one caller at a time.
  template <class F>
  void Call(F&& AFunction) {
    FCall = std::function<void()>(std::forward<F>(AFunction));
    FRequest.Post();
    FReply.Wait();
  }

 private:
  void Run() {
    for (;;) {
      FRequest.Wait();
      if (FStop) return;
      FCall();
      FReply.Post();
    }
  }
  TSpinFutexFlag FRequest;
  TSpinFutexFlag FReply;
  std::function<void()> FCall;  // written before FRequest.Post, read after its wait
  bool FStop = false;           // idem
  std::thread FWorker;
};

}  // namespace bench
