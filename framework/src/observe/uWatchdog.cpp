#include "observe/uWatchdog.h"

#include <algorithm>
#include <utility>

#include "brisk/rtl/SysUtils.h"
#include "observe/uCallLife.h"

namespace brisk::detail {

namespace {

constexpr std::chrono::milliseconds kShortestInterval{1};
constexpr std::chrono::milliseconds kLongestInterval{1000};

// The watchdog's thread; its class name is the name that `top -H` shows.
class TWatchdogThread : public TThread {
 public:
  // One serves the whole process: its class name alone names it.
  explicit TWatchdogThread(TWatchdog& AWatchdog) : FWatchdog(AWatchdog) {
    SetName("TWatchdogThread");
  }

 protected:
  void Execute() override { FWatchdog.Run(); }

 private:
  TWatchdog& FWatchdog;
};

std::int64_t Ticks(TSteadyClock::time_point ATime) { return ATime.time_since_epoch().count(); }

TSteadyClock::time_point FromTicks(std::int64_t ATicks) {
  return TSteadyClock::time_point(TSteadyClock::duration(ATicks));
}

// A wait's own time from `AFrom` to `ATo`: without what the waiting thread
// served meanwhile, which is its own work (never below zero).
std::chrono::nanoseconds WaitedBetween(TSteadyClock::time_point AFrom, TSteadyClock::time_point ATo,
                                       std::chrono::nanoseconds AServed) {
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(ATo - AFrom) - AServed,
                  std::chrono::nanoseconds(0));
}

// The number that reports give a unit or a wait: 1 for the first.
std::uint64_t Ordinal(std::uint64_t ARaw) { return (ARaw + 1) / 2; }

// The end of a reported unit or wait: when the owner noted it, if it noted
// the end of this one (it does unless it ended in the instant the watchdog
// reported it); otherwise now, which is no earlier than the end.
TSteadyClock::time_point EndOf(std::uint64_t ARaw, const std::atomic<std::uint64_t>& AEndedRaw,
                               const std::atomic<std::int64_t>& AEndedAt,
                               TSteadyClock::time_point ANow) {
  if (AEndedRaw.load(std::memory_order_acquire) != ARaw) return ANow;
  return FromTicks(AEndedAt.load(std::memory_order_relaxed));
}

// A report is marked in the trace, if one runs, as it is delivered.
void NoteInTrace(const TStallReport& AReport) {
  ICallObserver* const observer = CallObserver();
  if (observer == nullptr) return;
  const bool over =
      AReport.Kind == TStallKind::skFinished || AReport.Kind == TStallKind::skWaitOver;
  observer->Noted(over ? ICallObserver::TNote::nStallOver : ICallObserver::TNote::nStall,
                  AReport.ToString());
}

}  // namespace

// ------------------------------------------------------------ wait slot ---

void TWaitSlot::Begin(std::uint64_t ATarget, TSourceLocation AWhere) noexcept {
  const std::uint64_t wait = Wait.load(std::memory_order_relaxed) + 1;
  Target.store(ATarget, std::memory_order_release);
  Where.Store(AWhere, std::memory_order_release);
  if (MainThread) Depth.store(TThread::MainThreadServingDepth(), std::memory_order_release);
  Wait.store(wait, std::memory_order_release);
}

void TWaitSlot::End() noexcept {
  const std::uint64_t wait = Wait.load(std::memory_order_relaxed);
  Wait.store(wait + 1, std::memory_order_release);
  if (ReportedWait.load(std::memory_order_acquire) == wait) [[unlikely]] {
    EndedAt.store(Ticks(TSteadyClock::now()), std::memory_order_relaxed);
    EndedServed.store(Served(Depth.load(std::memory_order_relaxed)).count(),
                      std::memory_order_relaxed);
    EndedWait.store(wait, std::memory_order_release);
    TWatchdog::Instance().Nudge();
  }
}

// ------------------------------------------------------------- watchdog ---

TWatchdog& TWatchdog::Instance() {
  static auto* watchdog = new TWatchdog;  // never destroyed: see the declaration
  return *watchdog;
}

void TWatchdog::Add(TStallWatch& AWatch, TStallSettings ASettings) {
  // Made, and let go, outside the lock: settings hold user closures, whose
  // destructors may switch another watch on or off.
  auto added = std::make_unique<TEntry>();
  added->Watch = &AWatch;
  added->ID = AWatch.FID;
  {
    const TMutexGuard guard(FMutex);
    // An Unwatch under way waits for the delivery that may be calling us;
    // it wins, or the watch would stay on once it has returned.
    if (RemovalUnderWayLocked(AWatch.FID)) return;
    // Before the watch is listed: a watchdog that cannot start leaves no
    // entry behind that would outlive the watch.
    if (!FThread) FThread = TThread::Create<TWatchdogThread>(*this);
    if (TEntry* entry = FindLocked(AWatch.FID)) {
      std::swap(entry->Settings, ASettings);  // the old ones go with ASettings
    } else {
      added->Settings = std::move(ASettings);
      FEntries.push_back(std::move(added));
    }
    // Under the lock, so that an Unwatch on another thread either comes
    // after this and takes the entry off, or came before it.
    AWatch.FEverWatched.store(true, std::memory_order_release);
    AWatch.FWatching.store(true, std::memory_order_relaxed);
  }
  // A shorter limit may need an earlier look than the one the watchdog
  // sleeps towards.
  Nudge();
}

std::exception_ptr TWatchdog::Remove(TStallWatch& AWatch) noexcept {
  // Let go once the lock is released, as in Add.
  std::unique_ptr<TEntry> removed;
  TRemoval removal;
  removal.WatchID = AWatch.FID;
  bool waits = false;
  {
    const TMutexGuard guard(FMutex);
    AWatch.FWatching.store(false, std::memory_order_relaxed);
    const auto found = std::find_if(FEntries.begin(), FEntries.end(),
                                    [&](const auto& AEntry) { return AEntry->Watch == &AWatch; });
    if (found != FEntries.end()) {
      removed = std::move(*found);
      FEntries.erase(found);
    }
    // From a callback: the delivery under way is the caller's own.
    if (FThread && FThread->IsCurrentThread()) return nullptr;
    // Every delivery looks the watch up again under FMutex, and marks it
    // there: once a delivery that found it is over, none will find it. That
    // holds for a Remove that found the entry gone as well: the one that took
    // it may still be waiting for the same delivery.
    waits = FDeliveringTo == removal.WatchID;
    removal.Waits = waits;
    removal.Next = FRemovals;
    FRemovals = &removal;
  }
  std::exception_ptr failure;
  if (waits) {
    try {
      // A callback may hand a call to the main thread and wait for it: the
      // main thread goes on serving while it waits here (its release of a
      // watched thread comes through here).
      TThread::WaitServingMainThread(removal.Delivered);
    } catch (...) {
      // Raised once the wait is over, like any failure of a queued call.
      failure = std::current_exception();
    }
  }
  // While Watch still leaves the watch off: the settings' destructors may
  // try to switch it on again.
  removed.reset();
  const TMutexGuard guard(FMutex);
  TRemoval** link = &FRemovals;
  while (*link != &removal) link = &(*link)->Next;
  *link = removal.Next;
  return failure;
}

std::shared_ptr<TWaitSlot> TWatchdog::NewWaitSlot(std::int32_t AThreadID, bool AMainThread) {
  auto slot = std::make_shared<TWaitSlot>(AThreadID, AMainThread);
  const TMutexGuard guard(FMutex);
  FWaits.push_back(slot);
  return slot;
}

TWatchdogStatus TWatchdog::Status() {
  const TMutexGuard guard(FMutex);
  TWatchdogStatus status;
  status.ThreadID = FThread ? FThread->SystemThreadID() : 0;
  status.Watched = FEntries.size();
  status.Wakeups = FWakeups.load(std::memory_order_relaxed);
  status.Interval = FInterval;
  return status;
}

bool TWatchdog::RemovalUnderWayLocked(std::uint64_t AWatchID) const {
  for (const TRemoval* removal = FRemovals; removal != nullptr; removal = removal->Next) {
    if (removal->WatchID == AWatchID) return true;
  }
  return false;
}

TWatchdog::TEntry* TWatchdog::FindLocked(std::uint64_t AWatchID) {
  for (const auto& entry : FEntries) {
    if (entry->ID == AWatchID) return entry.get();
  }
  return nullptr;
}

std::chrono::milliseconds TWatchdog::IntervalLocked() const {
  std::chrono::milliseconds smallest = kLongestInterval * 4;
  for (const auto& entry : FEntries) smallest = std::min(smallest, entry->Settings.Limit);
  return std::clamp(smallest / 4, kShortestInterval, kLongestInterval);
}

void TWatchdog::Run() {
  std::vector<TDelivery> reports;
  for (;;) {
    // Reset before looking: a change made after the look leaves the event
    // set, and the wait below returns at once.
    FChanged.ResetEvent();
    FWakeups.store(FWakeups.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::uint32_t sleepMs = INFINITE;
    {
      const TMutexGuard guard(FMutex);
      const TSteadyClock::time_point now = TSteadyClock::now();
      if (FEntries.empty()) {
        FInterval = std::chrono::milliseconds(0);
        // Nothing is watched: no wait can be reported either. Slots of
        // ended threads are let go; the rest stay for the next watch.
        std::erase_if(FWaits, [](const auto& ASlot) {
          return ASlot->Retired.load(std::memory_order_acquire);
        });
        for (const auto& slot : FWaits) slot->Awaiting = 0;
        FUnserved.Stuck = false;
      } else {
        FInterval = IntervalLocked();
        TSteadyClock::time_point nextLook = now + FInterval;
        for (const auto& entry : FEntries) LookAtWatchLocked(*entry, reports, nextLook);
        for (const auto& slot : FWaits) LookAtWaitLocked(*slot, reports, nextLook);
        LookAtMainQueueLocked(now, reports, nextLook);
        std::erase_if(FWaits, [](const auto& ASlot) {
          return ASlot->Awaiting == 0 && ASlot->Retired.load(std::memory_order_acquire);
        });
        const auto untilNext =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(nextLook - now, {}));
        sleepMs = static_cast<std::uint32_t>(untilNext.count());
      }
    }
    Deliver(reports);
    reports.clear();
    FChanged.WaitFor(sleepMs);
  }
}

void TWatchdog::LookAtWatchLocked(TEntry& AEntry, std::vector<TDelivery>& AOut,
                                  TSteadyClock::time_point& ANextLook) {
  TStallWatch& watch = *AEntry.Watch;
  // First the end of a reported unit, so that its report goes before any
  // report of the unit after it.
  if (AEntry.Awaiting != 0 && watch.FUnit.load(std::memory_order_acquire) != AEntry.Awaiting) {
    const TSteadyClock::time_point end =
        EndOf(AEntry.Awaiting, watch.FEndedUnit, watch.FEndedAt, TSteadyClock::now());
    TDelivery finished;
    finished.WatchID = AEntry.ID;
    finished.Report.Kind = TStallKind::skFinished;
    finished.Report.Unit = Ordinal(AEntry.Awaiting);
    finished.Report.Elapsed = end - AEntry.AwaitSince;
    finished.Report.ElapsedExact = AEntry.AwaitExact;
    finished.Origin = AEntry.AwaitOrigin;
    AOut.push_back(std::move(finished));
    AEntry.Awaiting = 0;
  }

  const std::uint64_t unit = watch.FUnit.load(std::memory_order_acquire);
  if ((unit & 1) == 0 || unit == AEntry.Reported) return;
  // Read after the unit: a time read before could precede a unit that began
  // in between, and make its start seem earlier than it was.
  const TSteadyClock::time_point now = TSteadyClock::now();
  bool exact = false;
  const TSteadyClock::time_point since = watch.StartOf(unit, now, exact);
  const TSteadyClock::time_point deadline = since + AEntry.Settings.Limit;
  if (now < deadline) {
    ANextLook = std::min(ANextLook, deadline);
    return;
  }
  TDelivery running;
  running.WatchID = AEntry.ID;
  running.Origin.Where = watch.FWhere.Load(std::memory_order_acquire);
  running.Origin.ThreadID = watch.FFromThreadID.load(std::memory_order_acquire);
  // The origin read above belongs to this unit only if the unit still runs;
  // if it has ended, it ended within a hair of its limit: let it go.
  if (watch.FUnit.load(std::memory_order_relaxed) != unit) return;
  running.Report.Kind = TStallKind::skRunning;
  running.Report.Unit = Ordinal(unit);
  running.Report.Elapsed = now - since;
  running.Report.ElapsedExact = exact;
  running.AskBacklog = true;
  running.Waiters = WaitersLocked(AEntry);
  AEntry.AwaitOrigin = running.Origin;
  AOut.push_back(std::move(running));
  AEntry.Reported = unit;
  AEntry.Awaiting = unit;
  AEntry.AwaitSince = since;
  AEntry.AwaitExact = exact;
  watch.FReportedUnit.store(unit, std::memory_order_release);
  // A unit that ended between the look above and that store did not see it,
  // and noted no end: look again at once rather than one interval later.
  if (watch.FUnit.load(std::memory_order_acquire) != unit) ANextLook = now;
}

std::vector<TWatchdog::TWaiterStamp> TWatchdog::WaitersLocked(const TEntry& AEntry) const {
  // Breadth first from the watched thread: the waits published on it, then
  // those on each waiting thread that is watched itself. A thread is listed
  // once; a chain is as long as the threads there are.
  struct TTarget {
    std::uint64_t WatchID;
    std::int32_t ThreadID;
    std::size_t Depth;
  };
  std::vector<TWaiterStamp> waiters;
  std::vector<TTarget> targets{{AEntry.ID, AEntry.Settings.ThreadID, 1}};
  std::vector<std::int32_t> seen{AEntry.Settings.ThreadID};
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const TTarget target = targets[k];
    for (const auto& slot : FWaits) {
      // Read as the watchdog reads a wait: the fields belong to the wait
      // whose number was read before and after them.
      const std::uint64_t wait = slot->Wait.load(std::memory_order_acquire);
      if ((wait & 1) == 0) continue;
      const std::uint64_t waitedFor = slot->Target.load(std::memory_order_acquire);
      const TSourceLocation where = slot->Where.Load(std::memory_order_acquire);
      if (slot->Wait.load(std::memory_order_relaxed) != wait || waitedFor != target.WatchID)
        continue;
      if (std::find(seen.begin(), seen.end(), slot->ThreadID) != seen.end()) continue;
      seen.push_back(slot->ThreadID);
      waiters.push_back({TOriginStamp{where, slot->ThreadID}, target.Depth, target.ThreadID});
      for (const auto& entry : FEntries) {
        if (entry->Settings.ThreadID == slot->ThreadID && slot->ThreadID != 0)
          targets.push_back({entry->ID, slot->ThreadID, target.Depth + 1});
      }
    }
  }
  return waiters;
}

void TWatchdog::LookAtWaitLocked(TWaitSlot& ASlot, std::vector<TDelivery>& AOut,
                                 TSteadyClock::time_point& ANextLook) {
  if (ASlot.Awaiting != 0 && ASlot.Wait.load(std::memory_order_acquire) != ASlot.Awaiting) {
    if (FindLocked(ASlot.AwaitTarget) != nullptr) {
      // The end that the waiter noted, with what it had served by then;
      // otherwise now, which is no earlier than the end.
      TSteadyClock::time_point end = TSteadyClock::now();
      std::chrono::nanoseconds served = ASlot.Served(ASlot.AwaitDepth);
      if (ASlot.EndedWait.load(std::memory_order_acquire) == ASlot.Awaiting) {
        end = FromTicks(ASlot.EndedAt.load(std::memory_order_relaxed));
        served = std::chrono::nanoseconds(ASlot.EndedServed.load(std::memory_order_relaxed));
      }
      TDelivery over;
      over.WatchID = ASlot.AwaitTarget;
      over.Origin.ThreadID = ASlot.ThreadID;
      over.Origin.Where = ASlot.AwaitWhere;
      over.Report.Kind = TStallKind::skWaitOver;
      over.Report.Unit = Ordinal(ASlot.Awaiting);
      over.Report.Elapsed = WaitedBetween(ASlot.AwaitSince, end, served - ASlot.AwaitServed);
      AOut.push_back(std::move(over));
    }
    ASlot.Awaiting = 0;
  }

  const std::uint64_t wait = ASlot.Wait.load(std::memory_order_acquire);
  if ((wait & 1) == 0 || wait == ASlot.ReportedWait.load(std::memory_order_relaxed)) return;
  const std::uint64_t target = ASlot.Target.load(std::memory_order_acquire);
  const TSourceLocation where = ASlot.Where.Load(std::memory_order_acquire);
  const std::uint32_t depth = ASlot.Depth.load(std::memory_order_acquire);
  if (ASlot.Wait.load(std::memory_order_relaxed) != wait) return;  // ended meanwhile
  const TSteadyClock::time_point now = TSteadyClock::now();        // after the wait, as above
  const std::chrono::nanoseconds served = ASlot.Served(depth);
  if (ASlot.SeenWait != wait) {
    ASlot.SeenWait = wait;
    ASlot.SeenAt = now;
    ASlot.SeenServed = served;
  }
  const TEntry* entry = FindLocked(target);
  if (entry == nullptr) return;  // the watch went off while the thread waits
  const std::chrono::nanoseconds waited =
      WaitedBetween(ASlot.SeenAt, now, served - ASlot.SeenServed);
  if (waited < entry->Settings.Limit) {
    ANextLook = std::min(ANextLook, now + (entry->Settings.Limit - waited));
    return;
  }
  TDelivery waiting;
  waiting.WatchID = target;
  waiting.Origin.Where = where;
  waiting.Origin.ThreadID = ASlot.ThreadID;
  waiting.Report.Kind = TStallKind::skWaiting;
  waiting.Report.Unit = Ordinal(wait);
  waiting.Report.Elapsed = waited;
  AOut.push_back(std::move(waiting));
  ASlot.Awaiting = wait;
  ASlot.AwaitTarget = target;
  ASlot.AwaitSince = ASlot.SeenAt;
  ASlot.AwaitServed = ASlot.SeenServed;
  ASlot.AwaitDepth = depth;
  ASlot.AwaitWhere = where;
  ASlot.ReportedWait.store(wait, std::memory_order_release);
  if (ASlot.Wait.load(std::memory_order_acquire) != wait) ANextLook = now;
}

void TWatchdog::LookAtMainQueueLocked(TSteadyClock::time_point ANow, std::vector<TDelivery>& AOut,
                                      TSteadyClock::time_point& ANextLook) {
  const TThread::TMainQueueCounts counts = TThread::MainQueueCounts();
  if (counts.Left == counts.Appended) {
    FUnserved.Stuck = false;
    return;
  }
  // Taken from on the main thread's queue since the last look: a new
  // stretch, if calls still wait.
  if (!FUnserved.Stuck || counts.Left != FUnserved.Left) {
    FUnserved.Stuck = true;
    FUnserved.Left = counts.Left;
    ++FUnserved.Stretch;
    FUnserved.Since = ANow;
    FUnserved.Served = TThread::MainThreadServedTime(0);
  }
  // A main thread that runs a hand-over serves, however slowly: a long
  // hand-over is not a missing wake.
  const std::chrono::nanoseconds unserved =
      WaitedBetween(FUnserved.Since, ANow, TThread::MainThreadServedTime(0) - FUnserved.Served);
  for (const auto& entry : FEntries) {
    if (entry->UnservedReported == FUnserved.Stretch) continue;
    if (unserved < entry->Settings.Limit) {
      ANextLook = std::min(ANextLook, ANow + (entry->Settings.Limit - unserved));
      continue;
    }
    TDelivery report;
    report.WatchID = entry->ID;
    report.Report.Kind = TStallKind::skUnserved;
    report.Report.Unit = FUnserved.Stretch;
    report.Report.Elapsed = unserved;
    AOut.push_back(std::move(report));
    entry->UnservedReported = FUnserved.Stretch;
  }
}

void TWatchdog::Deliver(std::vector<TDelivery>& AReports) {
  for (TDelivery& delivery : AReports) {
    {
      TOnStall onStall;
      std::function<std::size_t()> backlog;
      std::function<std::optional<TPendingCall>()> oldest;
      {
        // Looked up again for every report: an earlier callback may have
        // switched this watch off, or changed its settings.
        const TMutexGuard guard(FMutex);
        const TEntry* entry = FindLocked(delivery.WatchID);
        if (entry == nullptr) continue;
        onStall = entry->Settings.OnStall;
        if (delivery.AskBacklog) {
          backlog = entry->Settings.Backlog;
          oldest = entry->Settings.OldestPending;
        }
        delivery.Report.Thread = entry->Settings.Name;
        FDeliveringTo = delivery.WatchID;
      }
      // A failing callback must not end the watchdog, which serves every
      // other watch as well; there is nobody to tell, so the failure is dropped.
      try {
        delivery.Report.Origin = delivery.Origin.Resolve();
        if (backlog) delivery.Report.Backlog = backlog();
        if (oldest) delivery.Report.Oldest = oldest();
        for (const TWaiterStamp& waiter : delivery.Waiters)
          delivery.Report.Waiters.push_back(
              {waiter.Origin.Resolve(), waiter.Depth, waiter.WaitsFor});
        NoteInTrace(delivery.Report);
        onStall(delivery.Report);
      } catch (...) {  // NOLINT(bugprone-empty-catch): see above
      }
      // The copies of the user's closures go before the Remove calls that
      // wait for them are released.
    }
    EndDelivery();
  }
}

void TWatchdog::EndDelivery() noexcept {
  bool released = false;
  {
    const TMutexGuard guard(FMutex);
    FDeliveringTo = 0;
    // Set under the lock: a released Remove takes it before its node goes.
    for (TRemoval* removal = FRemovals; removal != nullptr; removal = removal->Next) {
      if (!removal->Waits) continue;
      removal->Waits = false;
      removal->Delivered.SetEvent();
      released = true;
    }
  }
  if (released) TThread::NotifyMainThreadWaiter();
}

}  // namespace brisk::detail
