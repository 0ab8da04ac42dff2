// How long a thread spins before it blocks in the kernel. Private to the
// platform layer; the event's wait and the object lock's contended entry use
// it (the portable parking lot and the futex below them do not spin).
//
// A spin pays only while the thread that will release the waiter is running
// on another core; it costs that thread its core when the two share one. So:
//  - A thread never spins when the cores it may run on (its affinity mask, as
//    `taskset` or a container sets it) are one.
//  - No thread spins while the machine has more runnable threads than the
//    waiter has cores (the kernel's count, sampled now and then and averaged
//    over the last few samples, shared by the process).
//  - Otherwise each thread learns, per kind of wait, from its own recent
//    waits (TSpinHistory): released while spinning, it keeps its spin or
//    lengthens it up to a cap; released soon after it blocked, the spin was
//    in the way or too short to matter and it halves, down to none; a thread
//    that spins no more tries a spin again now and then, less often each
//    time that fails, so that it recovers when the load goes.
//
// Threads: each thread has its own history and core count; the load sample is
// shared and read with relaxed atomics (a stale sample only mistimes a spin).
#pragma once

#include <cstdint>

#include "brisk/rtl/SyncObjs.h"

namespace brisk::detail {

// What one thread learnt about one kind of wait. No clock and no system call:
// it is told what each wait did.
class TSpinHistory {
 public:
  // Where a thread begins: long enough to catch a hand-over from a thread
  // running on another core (one or two microseconds here).
  static constexpr std::uint64_t kStartNanos = 4000;
  // A spin this short catches only a set already under way; below it the
  // thread stops spinning and probes instead.
  static constexpr std::uint64_t kMinNanos = 500;
  // Under half of what a wake-up through the kernel costs on the virtual
  // machine (20-25 us): a spin longer than a wake-up never pays.
  static constexpr std::uint64_t kMaxNanos = 10000;
  // A wait that blocked and lasted longer than this was released by a set
  // that no spin would have waited for; it says nothing about the next one.
  static constexpr std::uint64_t kLongWaitNanos = 100000;
  // Waits between two probes of a thread that spins no more: from the first
  // to the last, doubled by each probe that fails.
  static constexpr std::uint32_t kFirstProbeGap = 8;
  static constexpr std::uint32_t kLastProbeGap = 256;

  // The spin for the wait about to begin (0: none), counting the wait for the
  // probes. A probe spins kMaxNanos.
  std::uint64_t NextBudget();
  // The wait that spun `ABudget` was released while it spun, `AAfterNanos`
  // after it began.
  void Caught(std::uint64_t ABudget, std::uint64_t AAfterNanos);
  // The wait that spun `ABudget` in vain then blocked, and was released (or
  // timed out) `AWaitedNanos` after it began.
  void Blocked(std::uint64_t ABudget, std::uint64_t AWaitedNanos);

  // The spin learnt so far (0 while the thread only probes).
  std::uint64_t Budget() const { return FBudget; }

 private:
  std::uint64_t FBudget = kStartNanos;
  std::uint32_t FProbeGap = kFirstProbeGap;
  std::uint32_t FWaitsUntilProbe = 0;
};

// The cores the calling thread may run on, read from the system now (a system
// call: about a microsecond here). At least 1.
unsigned ReadUsableCores();

// The machine's load as the spin sees it: the count of runnable threads in
// sixteenths, averaged over the samples so far. Each sample moves it a
// quarter of the way (the first sets it), since one sample is one instant: a
// shell or a kernel thread that happens to run then must not stop every spin
// of the process for the next few milliseconds, while a load that stays is
// seen within a few samples. A sample of 0 (the system does not say) clears it.
inline constexpr unsigned kRunnableScale = 16;
unsigned AverageRunnable(unsigned AAverage, unsigned ASample);
// Oversubscribed: on average half a thread or more beyond `ACores` runnable.
bool OversubscribedAt(unsigned AAverage, unsigned ACores);

// The kinds of wait that learn apart: an event's set comes after whatever the
// other thread does first, a lock's release after a short hold.
enum class TWaitKind : std::uint8_t { Event, Lock };

// Whether a spin of the calling thread can pay at all: not on one usable core,
// nor while the machine is oversubscribed. What every spin asks first.
bool SpinCanPay();

// The spin for the calling thread's next wait of `AKind`, counting it (0 when
// it must not spin: one usable core, the machine oversubscribed, or a history
// of spins that did not pay).
std::uint64_t BeginSpin(TWaitKind AKind);
// What the wait did, as TSpinHistory takes it.
void EndSpinCaught(TWaitKind AKind, std::uint64_t ABudget, std::uint64_t AAfterNanos);
void EndSpinBlocked(TWaitKind AKind, std::uint64_t ABudget, std::uint64_t AWaitedNanos);
// Called once by a wait that is about to block: the thread is going to sleep
// anyway, so this is where the core count and the load sample are brought up
// to date when they are old (each at most every few milliseconds).
void BeforeBlocking();

// Readings for tests, of the calling thread, without counting a wait: the
// spin its next event wait would make outside a probe, and the usable cores it
// last read.
std::uint64_t EventSpinNanos();
unsigned UsableCoresSeen();

// Spins on `ADone` for up to `ABudget` nanoseconds from `AStartNanos`; true as
// soon as it holds, with `ACaughtAfter` set to the nanoseconds since the start.
// A budget of 0 looks once (and leaves `ACaughtAfter` alone).
template <class Predicate>
bool SpinFor(std::uint64_t ABudget, std::uint64_t AStartNanos, Predicate ADone,
             std::uint64_t& ACaughtAfter) {
  for (unsigned i = 0;; ++i) {
    if (ADone()) {
      if (ABudget != 0) ACaughtAfter = NowNanos() - AStartNanos;
      return true;
    }
    if (ABudget == 0) return false;
    // Reading the clock costs more than a pause; look at it every 16 rounds.
    if ((i & 15) == 15 && NowNanos() - AStartNanos >= ABudget) return false;
    CpuRelax();
  }
}

}  // namespace brisk::detail
