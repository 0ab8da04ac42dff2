#include "ParkingLot.h"

#include "../Platform.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brisk::detail {

namespace {

// One parked thread; it lives on that thread's stack while it is parked.
struct TParkedThread {
  TParkedThread(const void* AAddress, bool ATimeLimited)
      : FAddress(AAddress), FTimeLimited(ATimeLimited) {}

  const void* const FAddress;
  const bool FTimeLimited;
  const std::thread::id FThread = std::this_thread::get_id();
  // For the readings: the id that the system's tools show.
  const std::int32_t FSystemThreadID = platform::CurrentThreadID();
  std::condition_variable FWake;
  // Guarded by the bucket's lock, as are the links.
  bool FUnparked = false;
  TParkedThread* FPrevious = nullptr;
  TParkedThread* FNext = nullptr;
};

// Addresses hash to buckets; threads parked on different addresses of one
// bucket share its lock and its queue, and an unpark skips the others.
// 64 bytes apart, so that two buckets never share a cache line.
struct alignas(64) TBucket {
  std::mutex FLock;
  // The threads parked on this bucket's addresses, oldest first; guarded by
  // FLock.
  TParkedThread* FOldest = nullptr;
  TParkedThread* FNewest = nullptr;
};

constexpr int kBucketBits = 8;
constexpr std::size_t kBucketCount = std::size_t{1} << kBucketBits;

// Ready before any static constructor can park a thread, and never
// destroyed, so that a thread still running while the program's statics are
// torn down can still park and unpark (see Table()).
union TTable {
  // constexpr wherever std::mutex's constructor is.
  TTable() = default;
  // Deliberately empty: the buckets outlive every other static object. Not
  // defaulted: that is deleted where std::mutex has a destructor of its own.
  ~TTable() {}  // NOLINT(modernize-use-equals-default)
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;
  TTable(TTable&&) = delete;
  TTable& operator=(TTable&&) = delete;

  TBucket FBuckets[kBucketCount] = {};
};

// A local static, so that it is ready at its first use from whichever static
// constructor that comes. Where std::mutex starts as a constant (glibc) the
// table is filled in when the program loads; where it does not (winpthreads,
// whose mutexes begin life as a cast that is no constant expression) the
// first park or unpark builds it, under the guard of the local static.
TTable& Table() {
  static TTable table;
  return table;
}

TBucket& BucketOf(const void* AAddress) {
  // Fibonacci hashing: the words of one object, a few bytes apart, land in
  // different buckets.
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(AAddress));
  return Table().FBuckets[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
}

void EnqueueLocked(TBucket& ABucket, TParkedThread& AThread) {
  AThread.FPrevious = ABucket.FNewest;
  if (ABucket.FNewest != nullptr) {
    ABucket.FNewest->FNext = &AThread;
  } else {
    ABucket.FOldest = &AThread;
  }
  ABucket.FNewest = &AThread;
}

void DequeueLocked(TBucket& ABucket, TParkedThread& AThread) {
  if (AThread.FPrevious != nullptr) {
    AThread.FPrevious->FNext = AThread.FNext;
  } else {
    ABucket.FOldest = AThread.FNext;
  }
  if (AThread.FNext != nullptr) {
    AThread.FNext->FPrevious = AThread.FPrevious;
  } else {
    ABucket.FNewest = AThread.FPrevious;
  }
  AThread.FPrevious = nullptr;
  AThread.FNext = nullptr;
}

void UnparkLocked(TBucket& ABucket, TParkedThread& AThread) {
  DequeueLocked(ABucket, AThread);
  AThread.FUnparked = true;
  // Still under the lock: once the parked thread can take the lock and see
  // FUnparked it returns, and its TParkedThread, condition variable included,
  // is gone.
  AThread.FWake.notify_one();
}

}  // namespace

void ParkWhile(const std::atomic<std::uint32_t>& AWord, std::uint32_t AExpected,
               std::chrono::nanoseconds ATimeout) {
  using Clock = std::chrono::steady_clock;
  const bool limited = ATimeout.count() >= 0;
  const Clock::time_point deadline = limited ? Clock::now() + ATimeout : Clock::time_point::max();

  TBucket& bucket = BucketOf(&AWord);
  std::unique_lock lock(bucket.FLock);
  // Read under the bucket's lock: a waker changes the word before it takes
  // this lock to unpark, so either this read sees the change or the waker
  // finds this thread queued.
  if (AWord.load(std::memory_order_relaxed) != AExpected) return;

  TParkedThread self(&AWord, limited);
  EnqueueLocked(bucket, self);
  const auto unparked = [&self] { return self.FUnparked; };
  if (!limited) {
    self.FWake.wait(lock, unparked);
  } else if (!self.FWake.wait_until(lock, deadline, unparked)) {
    DequeueLocked(bucket, self);
  }
}

void UnparkOne(const void* AAddress) {
  TBucket& bucket = BucketOf(AAddress);
  const std::lock_guard lock(bucket.FLock);
  for (TParkedThread* parked = bucket.FOldest; parked != nullptr; parked = parked->FNext) {
    if (parked->FAddress == AAddress) {
      UnparkLocked(bucket, *parked);
      return;
    }
  }
}

void UnparkAll(const void* AAddress) {
  TBucket& bucket = BucketOf(AAddress);
  const std::lock_guard lock(bucket.FLock);
  TParkedThread* parked = bucket.FOldest;
  while (parked != nullptr) {
    TParkedThread* const next = parked->FNext;
    if (parked->FAddress == AAddress) UnparkLocked(bucket, *parked);
    parked = next;
  }
}

std::vector<TParkedThreadReading> ParkedThreads() {
  std::vector<TParkedThreadReading> readings;
  for (TBucket& bucket : Table().FBuckets) {
    const std::lock_guard lock(bucket.FLock);
    for (const TParkedThread* parked = bucket.FOldest; parked != nullptr; parked = parked->FNext) {
      readings.push_back(
          {parked->FAddress, parked->FThread, parked->FSystemThreadID, parked->FTimeLimited});
    }
  }
  return readings;
}

bool ShareABucket(const void* AFirst, const void* ASecond) {
  return &BucketOf(AFirst) == &BucketOf(ASecond);
}

}  // namespace brisk::detail
