#include "brisk/rtl/Mutex.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace brisk {
namespace {

using test::EventuallyTrue;
using test::StaysFalse;
using test::TContender;
using test::TGate;

TEST(TMutexGuard, HoldsTheMutexForItsScope) {
  TMutex mutex;
  // Outlives the guard: its thread can get in only once the guard has gone.
  std::optional<TContender> contender;
  {
    const TMutexGuard guard(mutex);
    contender.emplace(mutex);
    contender->WaitUntilAboutToEnter();
    EXPECT_TRUE(StaysFalse([&] { return contender->Entered(); })) << "got in past the guard";
  }
  contender->Join();
  EXPECT_TRUE(contender->Entered());
}

TEST(TMutexGuard, AnEarlyUnlockLetsGoAndTheScopeEndReleasesNothingMore) {
  TMutex mutex;
  std::atomic<bool> held{false};
  TGate letGo;
  std::thread holder;
  {
    TMutexGuard guard(mutex);
    guard.Unlock();
    // Another thread takes the mutex while the guard still lives; the
    // guard's end must leave that hold alone.
    holder = std::thread([&] {
      mutex.Lock();
      held.store(true);
      letGo.Wait();
      mutex.Unlock();
    });
    ASSERT_TRUE(EventuallyTrue([&] { return held.load(); })) << "the early unlock did not let go";
  }
  TContender contender(mutex);
  contender.WaitUntilAboutToEnter();
  EXPECT_TRUE(StaysFalse([&] { return contender.Entered(); }))
      << "the guard released a hold that was not its own";
  letGo.Open();
  holder.join();
  contender.Join();
  EXPECT_TRUE(contender.Entered());
}

}  // namespace
}  // namespace brisk
