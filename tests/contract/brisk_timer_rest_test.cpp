// A call-queue thread with a thousand later calls pending parks until the
// first comes due: no CPU at rest. Read from the kernel's accounting of the
// thread in /proc, so Linux only.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "brisk/framework/uBriskThread.h"

namespace brisk {
namespace {

using namespace std::chrono_literals;

// The worker parks until the first call comes due: a thousand pending calls
// cost it no CPU at rest. Read from the kernel's accounting of the thread.
std::uint64_t CpuTicksOf(std::int32_t ATid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(ATid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the name in parentheses; utime and stime are the 14th and
  // 15th of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

TEST(BriskTimer, AThousandPendingCallsCostNoCpuAtRest) {
  auto thread = TThread::Create<TBriskThread>(false);
  thread->Synchronize([] {});
  std::vector<TScopedTimer> pending;
  for (int i = 0; i < 1000; ++i) {
    pending.emplace_back(thread->QueueAfter(std::chrono::minutes(10 + i), [] {}));
  }
  thread->Synchronize([] {});
  const std::uint64_t before = CpuTicksOf(thread->SystemThreadID());
  std::this_thread::sleep_for(1s);  // the interval measured, not a wait for another thread
  const std::uint64_t after = CpuTicksOf(thread->SystemThreadID());
  EXPECT_EQ(after - before, 0U) << "clock ticks of CPU over one second at rest";
}

}  // namespace
}  // namespace brisk
