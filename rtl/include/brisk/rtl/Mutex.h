// TMutex: std::mutex under a name that the thread-safety analysis knows as a
// lock (ThreadAnnotations.h), so that fields guarded by it are checked at
// compile time. The standard library's mutex carries no such annotations
// with GCC's library, which Clang uses on Linux.
//
// Not re-entrant, unlike TObjectLock: a thread that locks it twice blocks for
// ever. For the framework's short internal critical sections, which take no
// other lock and run no user code; an object's own lock is TObjectLock.
//
// Thread safety: any thread may lock; only the holder unlocks.
#pragma once

#include <mutex>

#include "brisk/rtl/ThreadAnnotations.h"

namespace brisk {

class BRISK_CAPABILITY("mutex") TMutex {
 public:
  // constexpr wherever std::mutex's constructor is (glibc's: a global one
  // is then ready before any constructor of another unit can reach it; not
  // winpthreads', where a global one is built with the other globals of its
  // unit).
  TMutex() noexcept = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() BRISK_ACQUIRE() { FMutex.lock(); }
  void Unlock() BRISK_RELEASE() { FMutex.unlock(); }

 private:
  std::mutex FMutex;
};

// Holds a TMutex from its construction to its destruction, or to `Unlock`,
// for a scope that must let go before it ends (to raise what it built under
// the lock, say).
class BRISK_SCOPED_CAPABILITY TMutexGuard {
 public:
  explicit TMutexGuard(TMutex& AMutex) BRISK_ACQUIRE(AMutex) : FMutex(&AMutex) { FMutex->Lock(); }
  ~TMutexGuard() BRISK_RELEASE() {
    if (FMutex != nullptr) FMutex->Unlock();
  }
  TMutexGuard(const TMutexGuard&) = delete;
  TMutexGuard& operator=(const TMutexGuard&) = delete;

  // Lets go early; the destructor then releases nothing. Once only.
  void Unlock() BRISK_RELEASE() {
    FMutex->Unlock();
    FMutex = nullptr;
  }

 private:
  TMutex* FMutex;
};

}  // namespace brisk
