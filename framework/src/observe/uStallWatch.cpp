#include "brisk/framework/uStallWatch.h"

#include <exception>
#include <memory>

#include "brisk/rtl/SysUtils.h"
#include "observe/uWatchdog.h"

namespace brisk {

namespace {

using detail::TSteadyClock;
using detail::TWaitSlot;
using detail::TWatchdog;

std::atomic<std::uint64_t> gNextWatchID{1};

// Set as the calling thread's holder goes: a wait made later (a static
// destructor on the main thread) goes unwatched.
thread_local bool tHolderGone = false;

// The calling thread's wait slot, made when the thread first waits for a
// watched thread. The watchdog shares it, and lets go of it after the thread
// has ended.
class TWaitSlotHolder {
 public:
  TWaitSlotHolder() = default;
  TWaitSlotHolder(const TWaitSlotHolder&) = delete;
  TWaitSlotHolder& operator=(const TWaitSlotHolder&) = delete;
  ~TWaitSlotHolder() {
    if (FSlot) FSlot->Retired.store(true, std::memory_order_release);
    tHolderGone = true;
  }

  TWaitSlot& Slot() {
    if (!FSlot)
      FSlot = TWatchdog::Instance().NewWaitSlot(detail::CurrentThreadID(), TThread::IsMainThread());
    return *FSlot;
  }

 private:
  std::shared_ptr<TWaitSlot> FSlot;
};

TWaitSlot& CallingThreadsWaitSlot() {
  thread_local TWaitSlotHolder holder;
  return holder.Slot();
}

std::string AtLeast(const TStallReport& AReport) {
  return (AReport.ElapsedExact ? std::string() : std::string("at least ")) +
         detail::FormatDuration(AReport.Elapsed);
}

// "TTestThread#1 (tid 1234)"
std::string ThreadOf(const TCallOrigin& AOrigin) {
  std::string text =
      AOrigin.ThreadName.empty() ? std::string("an ended thread") : AOrigin.ThreadName;
  return text + " (tid " + std::to_string(AOrigin.ThreadID) + ")";
}

// What a running report knows beyond the running call: the oldest call
// behind it and who is blocked on the thread; empty when it knows neither.
// "; the oldest handed over 1.2 s ago at a.cpp:10 in void f(), from T (tid
// 7); waited on by A (tid 8) at b.cpp:20 in void g(); B (tid 9) at ...,
// waiting for tid 8"
std::string Evidence(const TStallReport& AReport) {
  std::string text;
  if (AReport.Oldest) {
    text += "; the oldest handed over ";
    if (AReport.Oldest->Age) text += detail::FormatDuration(*AReport.Oldest->Age) + " ago ";
    text += "at " + AReport.Oldest->Origin.ToString();
  }
  for (std::size_t i = 0; i < AReport.Waiters.size(); ++i) {
    const TStallWaiter& waiter = AReport.Waiters[i];
    text += i == 0 ? "; waited on by " : "; ";
    text += ThreadOf(waiter.Origin) + " at " + waiter.Origin.Place();
    if (waiter.Depth > 1) text += ", waiting for tid " + std::to_string(waiter.WaitsFor);
  }
  return text;
}

}  // namespace

// ------------------------------------------------------------- report ---

std::string TStallReport::ToString() const {
  switch (Kind) {
    case TStallKind::skRunning:
      return "stall: " + Thread + " has run call #" + std::to_string(Unit) + " for " +
             AtLeast(*this) + " (" + Origin.ToString() + "); " + std::to_string(Backlog) +
             " waiting behind it" + Evidence(*this);
    case TStallKind::skFinished:
      return "stall over: " + Thread + " ended call #" + std::to_string(Unit) + " after " +
             AtLeast(*this);
    case TStallKind::skWaiting:
      return "stall: " + ThreadOf(Origin) + " has waited " + AtLeast(*this) + " for " + Thread +
             ", at " + Origin.Place();
    case TStallKind::skWaitOver:
      return "stall over: " + ThreadOf(Origin) + " waited " + AtLeast(*this) + " for " + Thread;
    case TStallKind::skUnserved:
      return "stall: the main thread has not served a hand-over for " + AtLeast(*this) +
             "; is the wake hook installed?";
  }
  return "stall";
}

// -------------------------------------------------------------- watch ---

TStallWatch::TStallWatch() : FID(gNextWatchID.fetch_add(1, std::memory_order_relaxed)) {}

TStallWatch::~TStallWatch() { Unwatch(); }

void TStallWatch::Watch(TStallSettings ASettings) {
  if (ASettings.Limit <= std::chrono::milliseconds::zero())
    throw Exception("TStallWatch::Watch: the limit must be more than zero");
  if (!ASettings.OnStall) throw Exception("TStallWatch::Watch: no callback for the reports");
  TWatchdog::Instance().Add(*this, std::move(ASettings));
}

void TStallWatch::Unwatch() {
  // Even when the watch is off already: an Unwatch on another thread may
  // have switched it off and be waiting for a callback, which must be over
  // before this one returns as well.
  if (!FEverWatched.load(std::memory_order_acquire)) return;
  if (const std::exception_ptr failure = TWatchdog::Instance().Remove(*this))
    std::rethrow_exception(failure);
}

TWatchdogStatus TStallWatch::Watchdog() { return TWatchdog::Instance().Status(); }

std::optional<TRunningCall> TStallWatch::Running() const {
  // A few tries: a unit that ends while it is read is followed by the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t unit = FUnit.load(std::memory_order_acquire);
    if ((unit & 1) == 0) return std::nullopt;
    const TOriginStamp origin{FWhere.Load(std::memory_order_acquire),
                              FFromThreadID.load(std::memory_order_acquire)};
    bool exact = false;
    const TSteadyClock::time_point since = StartOf(unit, TSteadyClock::now(), exact);
    if (FUnit.load(std::memory_order_relaxed) != unit) continue;
    return TRunningCall{origin.Resolve(), (unit + 1) / 2, since, exact};
  }
  // Units come and go faster than they can be read: none runs for long.
  return std::nullopt;
}

TSteadyClock::time_point TStallWatch::StartOf(std::uint64_t AUnit, TSteadyClock::time_point ANow,
                                              bool& AExact) const {
  const std::int64_t started = FStartedAt.load(std::memory_order_acquire);
  if (started != 0) {
    AExact = true;
    return TSteadyClock::time_point(TSteadyClock::duration(started));
  }
  AExact = false;
  const std::lock_guard<std::mutex> guard(FSeenLock);
  if (FSeenUnit != AUnit) {
    FSeenUnit = AUnit;
    FSeenAt = ANow;
  }
  return FSeenAt;
}

void TStallWatch::EndReportedUnit(std::uint64_t AUnit) noexcept {
  FEndedAt.store(TSteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  FEndedUnit.store(AUnit, std::memory_order_release);
  TWatchdog::Instance().Nudge();
}

// --------------------------------------------------------- wait scope ---

TStallWatch::TWaitScope::TWaitScope(const TStallWatch& ATarget, TSourceLocation AWhere) noexcept {
  if (!ATarget.Watching() || tHolderGone) return;
  try {
    FSlot = &CallingThreadsWaitSlot();
  } catch (...) {
    // Out of memory for the slot: the wait goes unwatched rather than the
    // waiting call failing for the sake of a report.
    return;
  }
  if (FSlot->Wait.load(std::memory_order_relaxed) & 1) {
    FOuterTarget = FSlot->Target.load(std::memory_order_relaxed);
    FOuterWhere = FSlot->Where.Load(std::memory_order_relaxed);
    FSlot->End();
  }
  FSlot->Begin(ATarget.FID, AWhere);
}

TStallWatch::TWaitScope::~TWaitScope() {
  if (FSlot == nullptr) return;
  FSlot->End();
  if (FOuterTarget != 0) FSlot->Begin(FOuterTarget, FOuterWhere);
}

}  // namespace brisk
