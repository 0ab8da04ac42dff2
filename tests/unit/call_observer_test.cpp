// The points of a call's life, as an attached observer sees them: every call
// appended is started and finished, dropped or withdrawn, once; every wait
// that begins ends. Detached, it hears nothing more.
#include "observe/uCallLife.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"

namespace brisk {
namespace {

class TCountingObserver final : public detail::ICallObserver {
 public:
  std::atomic<int> Appends{0}, Starts{0}, Finishes{0}, Failures{0}, Drops{0}, Withdrawals{0},
      WaitsBegun{0}, WaitsEnded{0};
  // Set once a call has started that has not finished: calls never overlap.
  std::atomic<bool> Running{false};
  std::atomic<bool> Overlapped{false};

  void Appended(const void* /*AQueue*/, const TSyncRec& /*ARec*/) noexcept override {
    Appends.fetch_add(1);
  }
  void Started(const void* /*AQueue*/, const TSyncRec& /*ARec*/, const TOriginStamp& /*AOrigin*/,
               bool /*AInPlace*/) noexcept override {
    if (Running.exchange(true)) Overlapped = true;
    Starts.fetch_add(1);
  }
  void Finished(const void* /*AQueue*/, const TSyncRec& /*ARec*/, bool AFailed) noexcept override {
    Running = false;
    Finishes.fetch_add(1);
    if (AFailed) Failures.fetch_add(1);
  }
  void Dropped(const void* /*AQueue*/, const TSyncRec& /*ARec*/) noexcept override {
    Drops.fetch_add(1);
  }
  void Withdrawn(const void* /*AQueue*/, const void* /*ACall*/) noexcept override {
    Withdrawals.fetch_add(1);
  }
  void WaitBegun(const void* /*AQueue*/, const void* /*AWait*/, TSourceLocation /*AWhere*/,
                 std::string_view /*ADebugInfo*/) noexcept override {
    WaitsBegun.fetch_add(1);
  }
  void WaitEnded(const void* /*AQueue*/, const void* /*AWait*/) noexcept override {
    WaitsEnded.fetch_add(1);
  }
};

// Attached for the test's length.
class CallObserver : public ::testing::Test {
 protected:
  CallObserver() { EXPECT_EQ(detail::AttachCallObserver(&FObserver), nullptr); }
  ~CallObserver() override { detail::AttachCallObserver(nullptr); }
  TCountingObserver FObserver;
};

TEST_F(CallObserver, SeesEveryCallSettleOnceAndEveryWaitEnd) {
  test::TGate release;
  {
    auto thread = TThread::Create<TBriskThread>(false);
    thread->SetOnDebugMsg([](const std::string&) {});
    thread->Queue([] {}, "plain");
    thread->Synchronize([] {}, "waited for");
    EXPECT_EQ(thread->Invoke([] { return 5; }), 5);
    thread->Queue([] { throw std::runtime_error("reported"); });
    // Held by the next call: the wait gives up, then the thread ends on a
    // failure that is no std::exception and drops what is behind it.
    thread->Queue([&release] {
      ASSERT_TRUE(release.Wait());
      throw 42;
    });
    EXPECT_FALSE(thread->SynchronizeFor([] {}, std::chrono::milliseconds(1), "given up"));
    thread->Queue([] {});
    thread->Queue([] {});
    release.Open();
    thread->WaitFor();
  }
  EXPECT_EQ(FObserver.Appends, 8);
  EXPECT_EQ(FObserver.Starts, 5);
  EXPECT_EQ(FObserver.Finishes, 5);
  EXPECT_EQ(FObserver.Failures, 2);
  EXPECT_EQ(FObserver.Withdrawals, 1);
  EXPECT_EQ(FObserver.Drops, 2);
  EXPECT_EQ(FObserver.WaitsBegun, 3);
  EXPECT_EQ(FObserver.WaitsEnded, 3);
  EXPECT_FALSE(FObserver.Overlapped);
}

TEST_F(CallObserver, ADetachedObserverHearsNothingMore) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->Synchronize([] {});
  EXPECT_EQ(FObserver.Starts, 1);
  EXPECT_EQ(detail::AttachCallObserver(nullptr), &FObserver);
  thread->Synchronize([] {});
  thread->Queue([] {});
  thread->Synchronize([] {});
  EXPECT_EQ(FObserver.Appends, 1);
  EXPECT_EQ(FObserver.Starts, 1);
  EXPECT_EQ(FObserver.WaitsBegun, 1);
}

}  // namespace
}  // namespace brisk
