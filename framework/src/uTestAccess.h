// What the framework's own tests may look at inside its classes, and nothing
// else may: it is no part of the installed headers. Tests reach it through
// the private include directory that tests/CMakeLists.txt adds.
#pragma once

#include <cstddef>

#include "brisk/framework/uBriskThread.h"

namespace brisk::detail {

struct TTestAccess {
  // The bytes that the thread's queue keeps for its records and lists, in
  // use or not: for tests of the give-back after a burst. Any thread.
  static std::size_t RetainedQueueBytesForTesting(TBriskThread& AThread);
  // The later calls scheduled on the thread and not yet taken by its worker
  // (cancelled ones among them until their time comes). Any thread.
  static std::size_t ScheduledTimersForTesting(TBriskThread& AThread);
  // The nodes the timers keep for periodic calls between a run and its
  // re-arm: none once no periodic call is armed. The worker's thread, or
  // any thread while the worker runs nothing.
  static std::size_t SpareTimerNodesForTesting(TBriskThread& AThread);
};

}  // namespace brisk::detail
