// Tells a test, without a sleep, that another thread is blocked in a wait.
//
// A thread records a `TProbedThread` of itself (its kernel thread id and its
// stack bounds) and publishes it. Another thread then asks the kernel, through
// /proc/self/task/<tid>/syscall, whether the probed thread is blocked in a
// futex wait and on which word. The word tells the waits apart: the event of
// a Synchronize caller lives on that caller's own stack; the wake-up event of
// a parked worker lives inside its thread object.
//
// The answer is exact at the moment of the read: a thread that is running,
// runnable or blocked in another system call is "not blocked".
//
// Where the library waits on the portable parking lot (BRISK_PORTABLE_WAIT)
// the kernel only sees the parked thread's own condition variable; the probe
// asks the parking lot instead on which word the thread is parked. Windows
// has no /proc: there the probe asks the platform layer's list of the
// threads inside WaitOnAddress (platform/win32/Wait.h), which counts a thread
// from just before it hands its word over, and the system's thread
// descriptions for the names.
#pragma once

#if defined(_WIN32)
#include <sys/types.h>
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "TestSupport.h"

#if defined(BRISK_PORTABLE_WAIT)
#include "platform/portable/ParkingLot.h"
#elif defined(_WIN32)
#include "platform/win32/Wait.h"
#endif

namespace brisk::test {

#if defined(_WIN32)
// The calls to Windows itself, in ThreadProbeWin32.cpp: <windows.h> and its
// macros stay out of the tests.
namespace win32 {
pid_t CurrentThreadId();
void CurrentStackBounds(std::uintptr_t& ALow, std::uintptr_t& AHigh);
std::string ThreadDescription(pid_t AThreadId);
}  // namespace win32
#endif

// The calling thread's kernel id.
inline pid_t CurrentTid() {
#if defined(_WIN32)
  return win32::CurrentThreadId();
#else
  return static_cast<pid_t>(::syscall(SYS_gettid));
#endif
}

// The name under which the system shows thread `ATid` of this process (what
// `top -H` and gdb show, or on Windows the thread's description, as the
// debugger shows it); empty when there is no such thread.
inline std::string SystemThreadName(pid_t ATid) {
#if defined(_WIN32)
  return win32::ThreadDescription(ATid);
#else
  std::ifstream file("/proc/self/task/" + std::to_string(ATid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
#endif
}

}  // namespace brisk::test

namespace brisk::test {

class TProbedThread {
 public:
  // The calling thread.
  static TProbedThread Current() {
    TProbedThread probe;
    probe.FTid = CurrentTid();
    probe.FThread = std::this_thread::get_id();
#if defined(_WIN32)
    win32::CurrentStackBounds(probe.FStackLow, probe.FStackHigh);
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attr, &low, &size);
      probe.FStackLow = reinterpret_cast<std::uintptr_t>(low);
      probe.FStackHigh = probe.FStackLow + size;
      pthread_attr_destroy(&attr);
    }
#endif
    return probe;
  }

  // Blocked in a futex wait on a word in its own stack: a caller waiting for
  // an event that it created itself (the signal of Synchronize).
  bool BlockedOnOwnStack() const { return BlockedOnWordIn(FStackLow, FStackHigh); }

  // Blocked in a futex wait on a word inside `AObject` (of `ASize` bytes).
  bool BlockedInside(const void* AObject, std::size_t ASize) const {
    const auto low = reinterpret_cast<std::uintptr_t>(AObject);
    return BlockedOnWordIn(low, low + ASize);
  }

  pid_t Tid() const { return FTid; }

 private:
  bool BlockedOnWordIn(std::uintptr_t ALow, std::uintptr_t AHigh) const {
#if defined(BRISK_PORTABLE_WAIT)
    for (const detail::TParkedThreadReading& parked : detail::ParkedThreads()) {
      if (parked.Thread != FThread) continue;
      const auto word = reinterpret_cast<std::uintptr_t>(parked.Address);
      return word >= ALow && word < AHigh;
    }
    return false;
#elif defined(_WIN32)
    for (const platform::win32_backend::TWaitingThreadReading& waiting :
         platform::win32_backend::WaitingThreads()) {
      if (static_cast<pid_t>(waiting.ThreadID) != FTid) continue;
      const auto word = reinterpret_cast<std::uintptr_t>(waiting.Address);
      return word >= ALow && word < AHigh;
    }
    return false;
#else
    std::ifstream file("/proc/self/task/" + std::to_string(FTid) + "/syscall");
    std::string line;
    if (!std::getline(file, line)) return false;
    // "<nr> <arg1> <arg2> ... <sp> <pc>" while blocked in a system call,
    // "running" otherwise.
    long number = -1;
    unsigned long word = 0;
    unsigned long op = 0;
    if (std::sscanf(line.c_str(), "%ld %lx %lx", &number, &word, &op) != 3) return false;
    if (number != SYS_futex) return false;
    if ((op & FUTEX_CMD_MASK) != FUTEX_WAIT && (op & FUTEX_CMD_MASK) != FUTEX_WAIT_BITSET) {
      return false;
    }
    return word >= ALow && word < AHigh;
#endif
  }

  pid_t FTid = 0;
  std::thread::id FThread;
  std::uintptr_t FStackLow = 0;
  std::uintptr_t FStackHigh = 0;
};

// Captured in a closure that a blocked caller handed over: when the closure is
// released, it records whether that caller was still waiting for it or had
// already been released. A caller cannot return before it is released, so
// waiting for either of the two is bounded.
class TReleaseWitness {
 public:
  enum class TSeen { NotReleased, CallerWaiting, CallerReturned };

  // `ACallerWaiting`: the caller is blocked in its wait (see TProbedThread);
  // `ACallerReturned`: it has come out. Both are asked when the closure goes.
  TReleaseWitness(std::function<bool()> ACallerWaiting, std::function<bool()> ACallerReturned,
                  std::atomic<TSeen>* ASeen)
      : FCallerWaiting(std::move(ACallerWaiting)),
        FCallerReturned(std::move(ACallerReturned)),
        FSeen(ASeen) {}
  TReleaseWitness(TReleaseWitness&& AOther) noexcept
      : FCallerWaiting(std::move(AOther.FCallerWaiting)),
        FCallerReturned(std::move(AOther.FCallerReturned)),
        FSeen(AOther.FSeen),
        FArmed(std::exchange(AOther.FArmed, false)) {}
  TReleaseWitness& operator=(TReleaseWitness&&) = delete;
  ~TReleaseWitness() {
    if (!FArmed) return;
    const bool settled = EventuallyTrue([this] { return FCallerReturned() || FCallerWaiting(); });
    if (settled) FSeen->store(FCallerReturned() ? TSeen::CallerReturned : TSeen::CallerWaiting);
  }

 private:
  std::function<bool()> FCallerWaiting;
  std::function<bool()> FCallerReturned;
  std::atomic<TSeen>* FSeen;
  bool FArmed = true;
};

}  // namespace brisk::test

namespace brisk::test {

enum class TFutexWait { NotBlocked, WithoutTimeLimit, WithTimeLimit };

// Whether thread `ATid` of this process is blocked in a futex wait, and
// whether that wait has a time limit (a thread that parks for good has none).
inline TFutexWait FutexWaitOf(pid_t ATid) {
#if defined(BRISK_PORTABLE_WAIT) && defined(_WIN32)
  // Parked threads wait on winpthreads' condition variables, which the
  // system does not show: the parking lot tells. (On Linux the condition
  // variable waits on the futex, with the parked thread's time limit.)
  for (const detail::TParkedThreadReading& parked : detail::ParkedThreads()) {
    if (parked.SystemThreadID != ATid) continue;
    return parked.TimeLimited ? TFutexWait::WithTimeLimit : TFutexWait::WithoutTimeLimit;
  }
  return TFutexWait::NotBlocked;
#elif defined(_WIN32)
  for (const platform::win32_backend::TWaitingThreadReading& waiting :
       platform::win32_backend::WaitingThreads()) {
    if (static_cast<pid_t>(waiting.ThreadID) != ATid) continue;
    return waiting.TimeLimited ? TFutexWait::WithTimeLimit : TFutexWait::WithoutTimeLimit;
  }
  return TFutexWait::NotBlocked;
#else
  std::ifstream file("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  std::string line;
  if (!std::getline(file, line)) return TFutexWait::NotBlocked;
  // "<nr> <uaddr> <op> <val> <timeout> ..." while blocked in a system call.
  long number = -1;
  unsigned long word = 0;
  unsigned long op = 0;
  unsigned long value = 0;
  unsigned long timeout = 0;
  if (std::sscanf(line.c_str(), "%ld %lx %lx %lx %lx", &number, &word, &op, &value, &timeout) != 5)
    return TFutexWait::NotBlocked;
  if (number != SYS_futex) return TFutexWait::NotBlocked;
  if ((op & FUTEX_CMD_MASK) != FUTEX_WAIT && (op & FUTEX_CMD_MASK) != FUTEX_WAIT_BITSET)
    return TFutexWait::NotBlocked;
  return timeout == 0 ? TFutexWait::WithoutTimeLimit : TFutexWait::WithTimeLimit;
#endif
}

}  // namespace brisk::test
