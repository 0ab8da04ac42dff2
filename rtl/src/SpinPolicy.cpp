#include "SpinPolicy.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/Platform.h"

namespace brisk::detail {

// ---------------------------------------------------------- TSpinHistory ---

std::uint64_t TSpinHistory::NextBudget() {
  if (FBudget != 0) return FBudget;
  if (FWaitsUntilProbe > 0) {
    --FWaitsUntilProbe;
    return 0;
  }
  // The next probe is due after the gap whatever this one shows: a probe
  // whose wait turns out long teaches nothing and changes nothing.
  FWaitsUntilProbe = FProbeGap;
  return kMaxNanos;
}

void TSpinHistory::Caught(std::uint64_t ABudget, std::uint64_t AAfterNanos) {
  if (ABudget == 0) return;
  // Room for twice what this wait took: a set that came late in the spin
  // keeps coming late, and a spin that ends early costs nothing.
  std::uint64_t budget = std::max(FBudget, 2 * AAfterNanos);
  if (FBudget == 0) budget = std::max(budget, kStartNanos);  // a probe that paid
  FBudget = std::min(budget, kMaxNanos);
  FProbeGap = kFirstProbeGap;
  FWaitsUntilProbe = 0;
}

void TSpinHistory::Blocked(std::uint64_t ABudget, std::uint64_t AWaitedNanos) {
  if (ABudget == 0 || AWaitedNanos > kLongWaitNanos) return;
  if (FBudget == 0) {
    // A probe in vain: wait longer before the next.
    FProbeGap = std::min(FProbeGap * 2, kLastProbeGap);
    FWaitsUntilProbe = FProbeGap;
    return;
  }
  // Released soon after it blocked: the set came shortly after the spin gave
  // up. Either the setter could not run while this thread spun, or the set
  // was just out of reach; in both cases the spin bought nothing.
  FBudget /= 2;
  if (FBudget < kMinNanos) {
    FBudget = 0;
    FProbeGap = kFirstProbeGap;
    FWaitsUntilProbe = FProbeGap;
  }
}

// ------------------------------------------------------- the thread's view ---

namespace {

// How often a thread that blocks re-reads its affinity mask (it can change
// while the program runs: `taskset -p`, a container's cpuset) and the
// process re-reads the machine's count of runnable threads. Each read costs
// one to six microseconds, paid by a thread about to sleep.
constexpr std::uint64_t kRecheckNanos = 10'000'000;

struct TThreadSpin {
  unsigned Cores = 0;  // 0: not read yet
  std::uint64_t CoresReadAt = 0;
  TSpinHistory Event;
  TSpinHistory Lock;

  TSpinHistory& Of(TWaitKind AKind) { return AKind == TWaitKind::Event ? Event : Lock; }
};

thread_local constinit TThreadSpin tThreadSpin;

TThreadSpin& ThisThread() {
  TThreadSpin& self = tThreadSpin;
  if (self.Cores == 0) {
    self.Cores = ReadUsableCores();
    self.CoresReadAt = NowNanos();
  }
  return self;
}

// The machine's runnable threads as AverageRunnable keeps them (0: no sample
// yet, or the system does not say), and when the last sample was taken.
std::atomic<unsigned> gRunnableAverage{0};
std::atomic<std::uint64_t> gRunnableReadAt{0};

bool Oversubscribed(unsigned ACores) {
  return OversubscribedAt(gRunnableAverage.load(std::memory_order_relaxed), ACores);
}

}  // namespace

unsigned AverageRunnable(unsigned AAverage, unsigned ASample) {
  const int sample = static_cast<int>(ASample * kRunnableScale);
  if (AAverage == 0 || ASample == 0) return static_cast<unsigned>(sample);
  const int average = static_cast<int>(AAverage);
  return static_cast<unsigned>(average + (sample - average) / 4);
}

bool OversubscribedAt(unsigned AAverage, unsigned ACores) {
  return AAverage >= ACores * kRunnableScale + kRunnableScale / 2;
}

unsigned ReadUsableCores() {
  const unsigned cores = platform::AffinityCores();
  if (cores > 0) return cores;
  // No mask (the system does not say, or it is too wide to read: a machine
  // that large has cores to spare): the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool SpinCanPay() {
  const TThreadSpin& self = ThisThread();
  return self.Cores > 1 && !Oversubscribed(self.Cores);
}

std::uint64_t BeginSpin(TWaitKind AKind) {
  if (!SpinCanPay()) return 0;
  return tThreadSpin.Of(AKind).NextBudget();
}

void EndSpinCaught(TWaitKind AKind, std::uint64_t ABudget, std::uint64_t AAfterNanos) {
  tThreadSpin.Of(AKind).Caught(ABudget, AAfterNanos);
}

void EndSpinBlocked(TWaitKind AKind, std::uint64_t ABudget, std::uint64_t AWaitedNanos) {
  tThreadSpin.Of(AKind).Blocked(ABudget, AWaitedNanos);
}

void BeforeBlocking() {
  TThreadSpin& self = ThisThread();
  const std::uint64_t now = NowNanos();
  if (now - self.CoresReadAt >= kRecheckNanos) {
    self.Cores = ReadUsableCores();
    self.CoresReadAt = now;
  }
  std::uint64_t readAt = gRunnableReadAt.load(std::memory_order_relaxed);
  // One thread takes the sample; the others go on with the last one.
  if (now - readAt >= kRecheckNanos &&
      gRunnableReadAt.compare_exchange_strong(readAt, now, std::memory_order_relaxed)) {
    // Only the thread that won the exchange writes, so a load and a store do.
    const unsigned sample = platform::RunnableThreads();
    gRunnableAverage.store(
        AverageRunnable(gRunnableAverage.load(std::memory_order_relaxed), sample),
        std::memory_order_relaxed);
  }
}

std::uint64_t EventSpinNanos() { return SpinCanPay() ? tThreadSpin.Event.Budget() : 0; }

unsigned UsableCoresSeen() { return ThisThread().Cores; }

}  // namespace brisk::detail
