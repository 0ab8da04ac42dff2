// A call-queue thread as a Boost.Asio executor, driven by real Asio
// operations: posts, dispatches, a timer of an io_context that another thread
// runs, and co_spawn.
#include "brisk/framework/uBriskAsio.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {
namespace {

namespace asio = boost::asio;
using test::EventuallyTrue;
using test::TGate;
using test::TLiveCounter;
using test::TRecorder;

static_assert(asio::execution::is_executor_v<TAsioExecutor>);
static_assert(std::is_convertible_v<TAsioExecutor, asio::any_io_executor>,
              "co_spawn and the standard awaitables need an any_io_executor");

// A call-queue thread with its executor, and an io_context that a thread of
// its own runs for the operations (timers) that the tests start.
class AsioExecutor : public ::testing::Test {
 protected:
  AsioExecutor() : FIoThread([this] { FIo.run(); }) {}
  ~AsioExecutor() override {
    FWork.reset();
    FIo.stop();
    FIoThread.join();
  }

  // Holds the call-queue thread in a call until the returned gate opens, so
  // that whatever is handed over meanwhile is queued behind it. With
  // `AThenEnd` the held call ends the thread's loop as it returns (it throws
  // what is not a std::exception), so nothing queued behind it runs.
  std::shared_ptr<TGate> HoldThread(bool AThenEnd = false) {
    auto holding = std::make_shared<TGate>();
    auto release = std::make_shared<TGate>();
    FCalls->Queue([holding, release, AThenEnd] {
      holding->Open();
      EXPECT_TRUE(release->Wait());
      if (AThenEnd) throw 7;
    });
    EXPECT_TRUE(holding->Wait());
    return release;
  }

  // Ends the call-queue thread's loop while the object stays, as its
  // executors need.
  void EndThread() {
    FCalls->Queue([] { throw 7; });
    FCalls->WaitFor();
  }

  asio::io_context FIo;
  asio::executor_work_guard<asio::io_context::executor_type> FWork = asio::make_work_guard(FIo);
  std::thread FIoThread;
  TThreadPtr<TBriskThread> FCalls = TThread::Create<TBriskThread>(false);
  TAsioExecutor FEx{*FCalls};
};

TEST_F(AsioExecutor, PostDeferAndDispatchQueueInOrderWithTheThreadsOtherCalls) {
  std::vector<std::string> log;  // touched by the call-queue thread only
  std::atomic<int> offThread{0};
  auto record = [&](const char* AWhat) {
    return [&, AWhat] {
      if (!FCalls->IsCurrentThread()) offThread.fetch_add(1);
      log.emplace_back(AWhat);
    };
  };
  auto release = HoldThread();
  FCalls->Queue(record("queued"));
  asio::post(FEx, record("posted"));
  asio::defer(FEx, record("deferred"));
  asio::dispatch(FEx, record("dispatched from another thread"));
  FCalls->Queue(record("queued after"));
  release->Open();
  FCalls->Synchronize([] {});
  EXPECT_EQ(log, (std::vector<std::string>{"queued", "posted", "deferred",
                                           "dispatched from another thread", "queued after"}));
  EXPECT_EQ(offThread.load(), 0);
}

TEST_F(AsioExecutor, DispatchRunsInPlaceOnTheThreadAndPostNever) {
  std::vector<std::string> log;  // touched by the call-queue thread only
  FCalls->Synchronize([&] {
    asio::dispatch(FEx, [&] { log.emplace_back("dispatched"); });
    asio::post(FEx, [&] { log.emplace_back("posted"); });
    asio::execution::execute(asio::require(FEx, asio::execution::blocking.never),
                             [&] { log.emplace_back("executed, never blocking"); });
    log.emplace_back("end of the call");
  });
  FCalls->Synchronize([] {});
  EXPECT_EQ(log, (std::vector<std::string>{"dispatched", "end of the call", "posted",
                                           "executed, never blocking"}));
}

// Each step posts the next one from the call-queue thread.
struct TPostChain {
  TAsioExecutor Executor;
  int Step;
  int Steps;
  std::vector<int>* Seen;  // touched by the call-queue thread only
  std::atomic<int>* OffThread;
  TGate* Done;

  void operator()() const {
    if (!Executor.Thread().IsCurrentThread()) OffThread->fetch_add(1);
    Seen->push_back(Step);
    if (Step + 1 < Steps) {
      asio::post(Executor, TPostChain{Executor, Step + 1, Steps, Seen, OffThread, Done});
    } else {
      Done->Open();
    }
  }
};

TEST_F(AsioExecutor, APostChainRunsEveryStepOnTheThread) {
  const int steps = test::UnderSanitizer() ? 1000 : 10000;
  std::vector<int> seen;
  std::atomic<int> offThread{0};
  TGate done;
  asio::post(FEx, TPostChain{FEx, 0, steps, &seen, &offThread, &done});
  ASSERT_TRUE(done.Wait());
  FCalls->Synchronize([] {});
  EXPECT_EQ(offThread.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(steps));
  for (int i = 0; i < steps; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(AsioExecutor, ATimersCompletionRunsOnTheThread) {
  asio::steady_timer timer(FIo);
  timer.expires_after(std::chrono::milliseconds(1));
  TGate done;
  bool onCallQueueThread = false;
  bool onIoThread = true;
  boost::system::error_code result = asio::error::would_block;
  timer.async_wait(asio::bind_executor(FEx, [&](const boost::system::error_code& AError) {
    onCallQueueThread = FCalls->IsCurrentThread();
    onIoThread = std::this_thread::get_id() == FIoThread.get_id();
    result = AError;
    done.Open();
  }));
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(onCallQueueThread);
  EXPECT_FALSE(onIoThread);
  EXPECT_FALSE(result) << result.message();
}

TEST_F(AsioExecutor, AFailingHandlerIsReportedAndTheThreadGoesOn) {
  TRecorder debug;
  FCalls->SetOnDebugMsg(debug.Callback());
  asio::post(FEx, [] { throw std::runtime_error("handler failed"); });
  bool after = false;
  asio::post(FEx, [&] { after = true; });
  FCalls->Synchronize([] {});
  EXPECT_TRUE(after);
  EXPECT_EQ(debug.Messages(), std::vector<std::string>{"DebugInfo:\r\nErrMsg:handler failed"});
}

TEST_F(AsioExecutor, HandlersThatTheEndedThreadCannotRunAreDestroyedUnrun) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  auto counted = [&] { return [&runs, token = live.Token()] { runs.fetch_add(1); }; };
  auto release = HoldThread(/*AThenEnd=*/true);
  asio::post(FEx, counted());
  asio::dispatch(FEx, counted());
  ASSERT_EQ(live.Alive(), 2);
  release->Open();
  FCalls->WaitFor();
  EXPECT_EQ(live.Alive(), 0) << "handlers pending at the end were kept";

  // After the end: nothing runs, nothing is kept, nothing is raised.
  EXPECT_NO_THROW(asio::post(FEx, counted()));
  std::thread other([&] { asio::dispatch(FEx, counted()); });
  other.join();
  EXPECT_EQ(live.Alive(), 0);
  EXPECT_EQ(runs.load(), 0);
}

// A handler dropped as the thread ends is destroyed on the worker, which is
// no longer serving: what its destructor dispatches there must be dropped
// too, not run in place.
TEST_F(AsioExecutor, ADispatchFromAHandlerDroppedAtTheEndRunsNothing) {
  TLiveCounter live;
  std::atomic<int> runs{0};
  std::atomic<bool> dispatched{false};
  struct TDispatchesWhenReleased {
    TAsioExecutor Executor;
    std::function<void()> Handler;
    std::atomic<bool>* Dispatched;
    ~TDispatchesWhenReleased() {
      asio::dispatch(Executor, std::move(Handler));
      Dispatched->store(true);
    }
  };
  auto release = HoldThread(/*AThenEnd=*/true);
  // Built in place: a moved-from temporary would dispatch on its own.
  std::shared_ptr<TDispatchesWhenReleased> holder(new TDispatchesWhenReleased{
      FEx, [&runs, token = live.Token()] { runs.fetch_add(1); }, &dispatched});
  asio::post(FEx, [holder = std::move(holder)] {});
  release->Open();
  FCalls->WaitFor();
  EXPECT_TRUE(dispatched.load());
  EXPECT_EQ(runs.load(), 0) << "a handler ran on the worker after its loop had ended";
  EXPECT_EQ(live.Alive(), 0);
}

#if defined(BOOST_ASIO_HAS_CO_AWAIT)

// Where each stretch of the coroutine ran.
struct TSpawnReport {
  bool StartedOnThread = false;
  bool AfterTimerOnThread = false;
  bool AfterPostOnThread = false;
};

asio::awaitable<int> WaitAndAnswer(TBriskThread& AThread, asio::steady_timer& ATimer,
                                   TSpawnReport& AReport) {
  AReport.StartedOnThread = AThread.IsCurrentThread();
  ATimer.expires_after(std::chrono::milliseconds(1));
  co_await ATimer.async_wait(asio::use_awaitable);
  AReport.AfterTimerOnThread = AThread.IsCurrentThread();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  AReport.AfterPostOnThread = AThread.IsCurrentThread();
  co_return 42;
}

TEST_F(AsioExecutor, CoSpawnRunsTheCoroutineAndItsCompletionOnTheThread) {
  asio::steady_timer timer(FIo);
  TSpawnReport report;
  TGate done;
  int answer = 0;
  bool completedOnThread = false;
  std::exception_ptr failure;
  asio::co_spawn(FEx, WaitAndAnswer(*FCalls, timer, report),
                 [&](std::exception_ptr AFailure, int AAnswer) {
                   completedOnThread = FCalls->IsCurrentThread();
                   failure = AFailure;
                   answer = AAnswer;
                   done.Open();
                 });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(report.StartedOnThread);
  EXPECT_TRUE(report.AfterTimerOnThread);
  EXPECT_TRUE(report.AfterPostOnThread);
  EXPECT_TRUE(completedOnThread);
}

asio::awaitable<void> FailAfterAHop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("spawned coroutine failed");
}

TEST_F(AsioExecutor, CoSpawnHandsAFailureToTheCompletionHandler) {
  TGate done;
  std::string message;
  asio::co_spawn(FEx, FailAfterAHop(), [&](std::exception_ptr AFailure) {
    try {
      if (AFailure) std::rethrow_exception(AFailure);
    } catch (const std::runtime_error& E) {
      message = E.what();
    }
    done.Open();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(message, "spawned coroutine failed");
}

asio::awaitable<void> WaitForever(asio::steady_timer& ATimer, TGate& AWaiting,
                                  TLiveCounter::TToken /*AFrameAlive*/) {
  ATimer.expires_after(std::chrono::hours(1));
  AWaiting.Open();
  co_await ATimer.async_wait(asio::use_awaitable);
  ADD_FAILURE() << "the coroutine went on after its thread had ended";
}

// The coroutine waits on a timer when its thread ends; the timer's completion
// then finds the thread gone: the coroutine's frames are destroyed and its
// completion handler is never called.
TEST_F(AsioExecutor, ACoroutineWhoseThreadEndsWhileItWaitsIsDestroyed) {
  asio::steady_timer timer(FIo);
  TLiveCounter frames;
  TGate waiting;
  std::atomic<bool> completed{false};
  asio::co_spawn(FEx, WaitForever(timer, waiting, frames.Token()),
                 [&](const std::exception_ptr&) { completed.store(true); });
  ASSERT_TRUE(waiting.Wait());
  EndThread();  // behind the coroutine's call, which returned when it suspended
  ASSERT_EQ(frames.Alive(), 1);
  asio::post(FIo, [&timer] { timer.cancel(); });  // the timer belongs to the io thread
  EXPECT_TRUE(EventuallyTrue([&] { return frames.Alive() == 0; }));
  EXPECT_FALSE(completed.load());
}

#else

TEST_F(AsioExecutor, CoSpawnRunsTheCoroutineAndItsCompletionOnTheThread) {
  GTEST_SKIP() << "this compiler's Boost.Asio has no co_await support";
}

#endif

}  // namespace
}  // namespace brisk
