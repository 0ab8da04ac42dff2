#include "SpinPolicy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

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

// Read with plain system calls into a buffer on the stack: a wait allocates
// nothing.
unsigned ReadRunnable() {
#if defined(__linux__)
  const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  std::array<char, 128> text{};
  const ssize_t length = ::read(file, text.data(), text.size());
  ::close(file);
  if (length <= 0) return 0;
  return RunnableFromLoadAverage(std::string_view(text.data(), static_cast<std::size_t>(length)));
#else
  return 0;
#endif
}

bool Oversubscribed(unsigned ACores) {
  return OversubscribedAt(gRunnableAverage.load(std::memory_order_relaxed), ACores);
}

}  // namespace

unsigned RunnableFromLoadAverage(std::string_view AText) {
  // The fourth field: after the third space, up to the slash.
  std::size_t at = 0;
  for (int spaces = 0; spaces < 3; ++at) {
    if (at == AText.size()) return 0;
    if (AText[at] == ' ') ++spaces;
  }
  unsigned runnable = 0;
  const std::size_t first = at;
  for (; at < AText.size() && AText[at] >= '0' && AText[at] <= '9'; ++at) {
    runnable = runnable * 10 + static_cast<unsigned>(AText[at] - '0');
  }
  return at > first && at < AText.size() && AText[at] == '/' ? runnable : 0;
}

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
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs) fails the call: a machine
  // that large has cores to spare.
#endif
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
    const unsigned sample = ReadRunnable();
    gRunnableAverage.store(
        AverageRunnable(gRunnableAverage.load(std::memory_order_relaxed), sample),
        std::memory_order_relaxed);
  }
}

std::uint64_t EventSpinNanos() { return SpinCanPay() ? tThreadSpin.Event.Budget() : 0; }

unsigned UsableCoresSeen() { return ThisThread().Cores; }

}  // namespace brisk::detail
