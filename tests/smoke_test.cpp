/*
 * Checks that a worker thread runs 1000 queued calls before a later synchronous one returns.
 */
#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "brisk/framework/uBriskThread.h"

namespace brisk {
namespace {

TEST(Smoke, QueueAndSynchronize) {
  auto thread = TThread::Create<TBriskThread>(false);
  int counter = 0;
  for (int i = 0; i < 1000; ++i) thread->Queue([&counter] { ++counter; });
  int seen = -1;
  // Reads counter on the worker, behind the increments, so a plain int suffices.
  thread->Synchronize([&] { seen = counter; });
  EXPECT_EQ(seen, 1000);
}

}  // namespace
}  // namespace brisk
