#include "brisk/framework/uBriskThread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <typeinfo>
#include <utility>

#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/SysUtils.h"
#include "calls/uRunningHere.h"
#include "observe/uCallLife.h"
#include "queue/uCallQueue.h"
#include "queue/uTimerQueue.h"
#include "uTestAccess.h"
#include "wait/uWaitGraph.h"

// A call-queue thread is a worker (TSimpleThread) that drains a call queue
// (detail::TCallQueue): producers append and ring the worker's doorbell,
// the worker answers by running what is pending, batch by batch. A caller
// that waits does so through its own wait object (detail::TCallWait), and
// the diagnostics see each call at the points of detail::TCallLife.

namespace brisk {

namespace {

using TSteadyClock = std::chrono::steady_clock;

std::uint32_t ToTimeout(std::chrono::milliseconds ALimit) {
  if (ALimit.count() <= 0) return 0;
  constexpr std::chrono::milliseconds::rep kLongest = INFINITE - 1;
  return static_cast<std::uint32_t>(std::min(ALimit.count(), kLongest));
}

// A record's hand-over time: microseconds of the steady clock in 32 bits,
// wrapping; 0 is kept for "not timed".
std::uint32_t HandOverMicros(TSteadyClock::time_point ANow) {
  const auto micros = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(ANow.time_since_epoch()).count());
  return micros == 0 ? 1 : micros;
}

// From a hand-over time to a later instant, across the wrap; empty when the
// hand-over was not timed.
std::optional<std::chrono::nanoseconds> WaitedSince(std::uint32_t AHandedAt,
                                                    TSteadyClock::time_point ANow) {
  if (AHandedAt == 0) return std::nullopt;
  const std::uint32_t elapsed = HandOverMicros(ANow) - AHandedAt;
  return std::chrono::microseconds(elapsed);
}

[[noreturn]] void RaiseWrongThread(const TThread& AThread, bool AWorkerExpected,
                                   TSourceLocation AWhere) {
  // The kernel id is known from the moment the start returns: 0 means no
  // start has returned yet.
  const std::int32_t tid = AThread.SystemThreadID();
  const std::string thread =
      AThread.Name() + (tid != 0 ? " (tid " + std::to_string(tid) + ")" : " (not yet started)");
  const std::string caller = TCallOrigin::Here(AWhere).ToString();
  throw EWrongThread(AWorkerExpected
                         ? "must run on the worker of " + thread + "; called at " + caller
                         : "must not run on the worker of " + thread + "; called at " + caller);
}

// Now plus ADelay; years ahead stay years ahead (clamped rather than
// wrapped), and a delay that is not positive is now.
TSteadyClock::time_point DueAfter(std::chrono::nanoseconds ADelay) {
  const TSteadyClock::time_point now = TSteadyClock::now();
  if (ADelay <= std::chrono::nanoseconds::zero()) return now;
  if (ADelay >= TSteadyClock::time_point::max() - now) return TSteadyClock::time_point::max();
  return now + ADelay;
}

// The stamp of a call that runs in place, on the thread that hands it over.
detail::TCallStamp InPlaceStamp() {
  return detail::TCallStamp{static_cast<std::uint32_t>(detail::CurrentThreadID())};
}

// Set on a call-queue thread's worker as it answers its doorbell.
thread_local TBriskThread* tRunningHere = nullptr;

}  // namespace

TBriskThread* detail::CallQueueThreadRunningHere() noexcept { return tRunningHere; }

// Open while the thread object lives. Asked by a SynchronizeFor caller whose
// limit passed before it takes its call back: the limit may pass just as the
// thread goes, after the caller was released. Each such caller holds a share
// of it, so that it outlives the object; the destructor shuts it.
struct TBriskThread::TWithdrawGate {
  std::mutex Lock;
  bool Open = true;  // guarded by Lock
};

// Withdraws a waited-for call as its stop is asked for, unless the worker
// claimed it first; the caller then hears ceCancelled. Lives in the caller's
// frame for the length of the wait: its destructor waits for a withdrawal
// under way on the stopping thread.
struct TBriskThread::TStopWithdrawal {
  struct TWithdraw {
    TBriskThread* Thread;
    std::shared_ptr<TWithdrawGate> Gate;
    PSyncRec Rec;
    detail::TCallWait* Signal;
    void operator()() const {
      if (WithdrawBehindGate(*Gate, Thread, Rec, *Signal, /*AByStop=*/true))
        Signal->Complete(detail::TCallEnd::ceCancelled);
    }
  };
  TStopWithdrawal(const std::stop_token& AStop, TBriskThread* AThread,
                  std::shared_ptr<TWithdrawGate> AGate, PSyncRec ARec, detail::TCallWait* ASignal)
      : Callback(AStop, TWithdraw{AThread, std::move(AGate), ARec, ASignal}) {}
  std::stop_callback<TWithdraw> Callback;
};

struct TBriskThread::TState {
  explicit TState(TBriskThread* AOwner)
      : Life(AOwner->StallWatch()),
        WaitNode(detail::RegisterWaitNode(AOwner)),
        WithdrawGate(std::make_shared<TWithdrawGate>()) {}

  detail::TCallQueue Queue;
  detail::TTimerQueue Timers;
  // The timers come due in one pass, kept between passes so that taking
  // them allocates nothing. Worker only.
  std::vector<std::shared_ptr<detail::TTimerState>> DueTimers;
  detail::TCallLife Life;
  detail::TWaitNode WaitNode;
  std::shared_ptr<TWithdrawGate> WithdrawGate;

  // The worker's pace, worker only. How long it waits for an append before
  // it parks, in nanoseconds; adapts to whether its last waits caught one.
  std::uint64_t IdleSpinNanos = 2000;
  // How long it lets queued calls gather before it takes them (0: it takes
  // at once), and whether a caller of the batch in hand waits for its call.
  std::uint64_t GatherNanos = 0;
  bool CallerWaits = false;

  // A worker that keeps pace with its producers takes their calls one or a
  // few at a time, while the records are still hot in the producers' caches:
  // each call then moves its lines between the cores twice, and the list's
  // lock with them. It does better to let a stream of queued calls gather a
  // while, longer each time that the batch was still small, and take them
  // together. A caller that waits for its call adds nothing meanwhile, so a
  // batch with one in it ends the gathering.
  void AdaptGathering(std::size_t ATaken) {
    constexpr std::size_t kSmallBatch = 256;
    constexpr std::uint64_t kFirstGather = 1000;
    constexpr std::uint64_t kLongestGather = 16000;
    if (CallerWaits) {
      GatherNanos = 0;
    } else if (ATaken < kSmallBatch) {
      GatherNanos = std::min(std::max(GatherNanos * 2, kFirstGather), kLongestGather);
    }
  }
};

TBriskThread::TBriskThread(bool AAllowedActiveX) : TSimpleThread(AAllowedActiveX), FState(this) {}

TBriskThread::~TBriskThread() {
  {
    // Every caller was released before we got here; one whose limit passed
    // meanwhile may be taking its call back now. Later ones find it shut.
    const std::lock_guard guard(FState->WithdrawGate->Lock);
    FState->WithdrawGate->Open = false;
  }
  // The watch asks for the backlog, which is about to go.
  ClearStallWatch();
  detail::UnregisterWaitNode(FState->WaitNode);
}

// --------------------------------------------------------------- callers ---

void TBriskThread::Queue(TThreadMethod AMethod, std::string_view ADebugInfo,
                         TSourceLocation AWhere) {
  // Built in the record at once: one move of the closure fewer on the way.
  Append(TSyncRec{TThreadProcedure(AMethod), nullptr, TDebugText(ADebugInfo, AWhere)});
}

void TBriskThread::Queue(TThreadProcedure AProcedure, std::string_view ADebugInfo,
                         TSourceLocation AWhere) {
  Append(TSyncRec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)});
}

void TBriskThread::Queue(TThreadProcedure AProcedure, TCallPriority APriority,
                         std::string_view ADebugInfo, TSourceLocation AWhere) {
  Append(TSyncRec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)}, false,
         APriority);
}

void TBriskThread::Synchronize(TThreadProcedure AProcedure, TCallPriority APriority,
                               std::string_view ADebugInfo, TSourceLocation AWhere) {
  SynchronizeWith(std::move(AProcedure), nullptr, APriority, ADebugInfo, AWhere);
}

void TBriskThread::Synchronize(TThreadMethod AMethod, std::string_view ADebugInfo,
                               TSourceLocation AWhere) {
  Synchronize(TThreadProcedure(AMethod), ADebugInfo, AWhere);
}

void TBriskThread::Synchronize(TThreadProcedure AProcedure, std::string_view ADebugInfo,
                               TSourceLocation AWhere) {
  SynchronizeWith(std::move(AProcedure), nullptr, TCallPriority::cpNormal, ADebugInfo, AWhere);
}

void TBriskThread::Synchronize(TThreadProcedure AProcedure, const std::stop_token& AStop,
                               std::string_view ADebugInfo, TSourceLocation AWhere) {
  SynchronizeWith(std::move(AProcedure), &AStop, TCallPriority::cpNormal, ADebugInfo, AWhere);
}

void TBriskThread::SynchronizeWith(TThreadProcedure&& AProcedure, const std::stop_token* AStop,
                                   TCallPriority APriority, std::string_view ADebugInfo,
                                   TSourceLocation AWhere) {
  if (AStop != nullptr && AStop->stop_requested()) RaiseCancelled();
  TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)};
  if (IsCurrentThread()) {
    HandInPlace();
    // Waiting here would wait for ourselves: run the call in place, whatever
    // its priority (it waits behind nothing).
    const std::optional<detail::TStopScope> scope =
        AStop != nullptr ? std::optional<detail::TStopScope>(std::in_place, *AStop) : std::nullopt;
    RunCall<TRunFrom::InPlace>(rec, InPlaceStamp());
    return;
  }
  detail::TCallWait signal;
  SynchronizeAndWait(std::move(rec), signal, typeid(*this), ADebugInfo, AWhere, AStop, APriority);
}

std::stop_token TBriskThread::CurrentStopToken() noexcept {
  const std::stop_token* const token = detail::CurrentStopTokenOf();
  return token != nullptr ? *token : std::stop_token();
}

std::shared_ptr<TBriskThread::TWithdrawGate> TBriskThread::CallGate() const {
  return FState->WithdrawGate;
}

bool TBriskThread::QueueBehindGate(TWithdrawGate& AGate, TBriskThread* AThread,
                                   TThreadProcedure&& ACall, std::string_view ADebugInfo) {
  const std::lock_guard guard(AGate.Lock);
  if (!AGate.Open) return false;
  AThread->Queue(std::move(ACall), ADebugInfo);
  return true;
}

void TBriskThread::RaiseCancelled() {
  throw ECancelled("the call was cancelled before it started");
}

bool TBriskThread::SynchronizeFor(TThreadMethod AMethod, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo, TSourceLocation AWhere) {
  return SynchronizeFor(TThreadProcedure(AMethod), ALimit, ADebugInfo, AWhere);
}

bool TBriskThread::SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                  std::string_view ADebugInfo, TSourceLocation AWhere) {
  return SynchronizeForWith(AProcedure, ALimit, nullptr, ADebugInfo, AWhere);
}

bool TBriskThread::SynchronizeFor(TThreadProcedure AProcedure, std::chrono::milliseconds ALimit,
                                  const std::stop_token& AStop, std::string_view ADebugInfo,
                                  TSourceLocation AWhere) {
  return SynchronizeForWith(AProcedure, ALimit, &AStop, ADebugInfo, AWhere);
}

bool TBriskThread::SynchronizeForWith(TThreadProcedure& AProcedure,
                                      std::chrono::milliseconds ALimit,
                                      const std::stop_token* AStop, std::string_view ADebugInfo,
                                      TSourceLocation AWhere) {
  if (AStop != nullptr && AStop->stop_requested()) return false;
  if (IsCurrentThread()) {
    TSyncRec rec{std::move(AProcedure), nullptr, TDebugText(ADebugInfo, AWhere)};
    HandInPlace();
    const std::optional<detail::TStopScope> scope =
        AStop != nullptr ? std::optional<detail::TStopScope>(std::in_place, *AStop) : std::nullopt;
    RunCall<TRunFrom::InPlace>(rec, InPlaceStamp());
    return true;
  }
  // The record carries one reference to the caller's frame, so the closure
  // stays with the caller, who releases it however the wait ends.
  struct TFrame {
    bool Ran = false;
    TThreadProcedure* Procedure;
    const std::stop_token* Stop;
    void operator()() {
      Ran = true;
      if (*Procedure) (*Procedure)();
    }
  } frame{false, &AProcedure, AStop};
  const std::type_info& threadType = typeid(*this);
  detail::TCallWait signal;
  TSyncRec rec{[&frame] {
                 if (frame.Stop == nullptr) {
                   frame();
                   return;
                 }
                 detail::RunUnlessStopped(*frame.Stop, frame);
               },
               &signal, TDebugText(ADebugInfo, AWhere)};
  TState& state = *FState;
  signal.Begin(state.WaitNode, StallWatch(), &state.Life, ADebugInfo, AWhere);
  // Taken while the thread surely lives.
  const std::shared_ptr<TWithdrawGate> gate = state.WithdrawGate;
  const PSyncRec queued = Append(std::move(rec), /*AWithdrawable=*/true);
  bool done = false;
  {
    const std::optional<TStopWithdrawal> onStop =
        AStop != nullptr
            ? std::optional<TStopWithdrawal>(std::in_place, *AStop, this, gate, queued, &signal)
            : std::nullopt;
    done = signal.Await(ToTimeout(ALimit));
  }
  bool withdrawn = false;
  if (!done) withdrawn = WithdrawBehindGate(*gate, this, queued, signal, /*AByStop=*/false);
  if (!done && !withdrawn) {
    // Claimed as the limit passed, or withdrawn by its stop: it runs (or is
    // dropped as the thread ends, or was cancelled) and may use our frame,
    // so wait for it to be released.
    while (!signal.Await(INFINITE)) {
    }
    done = true;
  }
  AProcedure.Reset();
  signal.Finish();
  // A call that began and ended the thread is no silent "not run".
  if (done && frame.Ran && signal.Outcome() == detail::TCallEnd::ceEndedTheThread) {
    throw EThreadEnded(ClassNameOf(threadType) +
                       " ended during the call: something other than a std::exception was raised");
  }
  return done && frame.Ran;
}

bool TBriskThread::WithdrawBehindGate(TWithdrawGate& AGate, TBriskThread* AThread, PSyncRec ARec,
                                      detail::TCallWait& ASignal, bool AByStop) {
  const std::lock_guard guard(AGate.Lock);
  // Shut, the thread has gone, and released us before it went.
  if (!AGate.Open) return false;
  TState& state = *AThread->FState;
  if (!state.Queue.Withdraw(ARec, ASignal)) return false;
  if (AByStop) {
    state.Life.Cancelled(ARec);
  } else {
    state.Life.Withdrawn(ARec);
  }
  return true;
}

void TBriskThread::SynchronizeAndWait(TSyncRec&& ARec, detail::TCallWait& ASignal,
                                      const std::type_info& AThreadType,
                                      std::string_view ADebugInfo, TSourceLocation AWhere,
                                      const std::stop_token* AStop, TCallPriority APriority) {
  if (AStop != nullptr && AStop->stop_requested()) RaiseCancelled();
  // A record of our own, which ends before the wait it points to.
  TSyncRec rec = std::move(ARec);
  rec.FSignal = &ASignal;
  // With a token, the caller keeps the closure and the record carries a
  // reference to it with the token's: still one closure that fits inline.
  TThreadProcedure call;
  if (AStop != nullptr && rec.FCall) {
    call = std::move(rec.FCall);
    rec.FCall = [&call, AStop] { detail::RunUnlessStopped(*AStop, call); };
  }
  TState& state = *FState;
  ASignal.Begin(state.WaitNode, StallWatch(), &state.Life, ADebugInfo, AWhere);
  const std::shared_ptr<TWithdrawGate> gate =
      AStop != nullptr ? state.WithdrawGate : std::shared_ptr<TWithdrawGate>();
  const PSyncRec queued = Append(std::move(rec), /*AWithdrawable=*/AStop != nullptr, APriority);
  {
    const std::optional<TStopWithdrawal> onStop =
        AStop != nullptr
            ? std::optional<TStopWithdrawal>(std::in_place, *AStop, this, gate, queued, &ASignal)
            : std::nullopt;
    while (!ASignal.Await(INFINITE)) {
    }
  }
  ASignal.Finish();
  switch (ASignal.Outcome()) {
    case detail::TCallEnd::ceRan:
      return;
    case detail::TCallEnd::ceCancelled:
      RaiseCancelled();
    case detail::TCallEnd::ceDropped:
      throw EThreadEnded(ClassNameOf(AThreadType) + " ended before the call ran");
    case detail::TCallEnd::ceEndedTheThread:
      throw EThreadEnded(
          ClassNameOf(AThreadType) +
          " ended during the call: something other than a std::exception was raised");
  }
}

PSyncRec TBriskThread::Append(TSyncRec&& ARec, bool AWithdrawable, TCallPriority APriority) {
  FState->Life.Handing(ARec);
  // Field by field: the caller wrote only the flag, and a wider read of it
  // with the bytes beside would wait for its stores to reach the cache.
  detail::TCallStamp stamp{
      .FromThreadID = static_cast<std::uint32_t>(detail::CurrentThreadID()),
      .Withdrawable = AWithdrawable,
  };
  // The clock only for those who asked for times.
  if (Timed()) stamp.HandedAt = HandOverMicros(TSteadyClock::now());
  TState& state = *FState;
  // The worker, once its loop has ended (AfterLoop, or a closure dropped as
  // the queue closes), appends nothing: nothing would run it.
  detail::TCallQueue::TAppended appended;
  if (!(IsCurrentThread() && LoopEnded())) {
    try {
      appended = state.Queue.Append(
          ARec, stamp, [this] { RingDoorbell(); }, APriority);
    } catch (...) {
      state.Life.Refused();
      throw;
    }
  }
  if (appended.Rec == nullptr) {
    state.Life.Refused();
    RaiseHasEnded();
  }
  state.Life.Appended(*appended.Rec);
  return appended.Rec;
}

void TBriskThread::HandInPlace() {
  // Once the loop has ended nothing runs here either: the worker is then in
  // AfterLoop or dropping pending calls, whose closures may call back.
  if (!RunsCallsInPlace()) {
    FState->Life.Refused();
    RaiseHasEnded();
  }
  FState->Life.HandedInPlace();
}

bool TBriskThread::RunsCallsInPlace() const noexcept {
  return IsCurrentThread() && !LoopEnded() && !FState->Queue.Closed();
}

void TBriskThread::RaiseHasEnded() const {
  throw EThreadEnded(ClassName() + " has ended; the call was not run");
}

// ---------------------------------------------------------------- worker ---

void TBriskThread::AnswerDoorbell() {
  TState& state = *FState;
  // Each pass: a subclass's hooks cannot forget them. A timer's call that
  // waits on another thread is a worker's wait like any other.
  tRunningHere = this;
  detail::MarkWorkerThread(state.WaitNode);
  // Calls that have come due join the queue ahead of what this pass takes;
  // so do those a failed pass left behind.
  if (!state.DueTimers.empty() || state.Timers.NextDue() <= TSteadyClock::now()) [[unlikely]] {
    try {
      RunDueTimers();
    } catch (...) {
      // A failure report that raised: the next pass takes the rest.
      RingDoorbell();
      throw;
    }
    if (Terminated()) return;
  }
  std::size_t taken = 0;
  if (state.Queue.NeedsTake()) {
    TakeBatch();
    if (state.Queue.BatchEmpty()) return;  // drained: park until the next ring
    taken = state.Queue.BatchSize();
  }

  // The whole batch runs in this one pass: the loop's event reset and ring
  // are paid once per batch, not once per call. The stop test still falls
  // between any two calls; what is left of the batch then stays for
  // ReleasePending. However the pass ends, a failure included, the bell is
  // rung again, so that the calls behind are not stranded.
  struct TRearm {
    TBriskThread* Thread;
    ~TRearm() { Thread->RingDoorbell(); }
  } const rearm{this};
  state.CallerWaits = false;
  // Ends early when only idle calls are left and others have come: the
  // next pass takes those first.
  while (RunFirstOfBatch() && !state.Queue.BatchEmpty() && !Terminated()) {
  }
  if (taken != 0) state.AdaptGathering(taken);
}

void TBriskThread::TakeBatch() {
  TState& state = *FState;
  if (state.GatherNanos != 0) LetCallsGather();
  switch (state.Queue.TakePending()) {
    case detail::TCallQueue::TTake::tkTook:
    case detail::TCallQueue::TTake::tkClosed:
      return;
    case detail::TCallQueue::TTake::tkEmpty:
      break;
  }
  // Still draining, so producers append without ringing: when a steady
  // stream leaves the list empty for a moment, the next append is caught here
  // instead of costing it the ring and us the park. Whatever the wait saw, the
  // queue decides, under its lock: an append after this last look finds the
  // queue drained and rings.
  AwaitAppendBriefly(state.Queue.AppendsAtTake());
  if (state.Queue.TakePendingOrDrain()) return;
  // The stream has stopped: the call that wakes us next runs at once.
  state.GatherNanos = 0;
}

void TBriskThread::AwaitAppendBriefly(std::uint64_t ASeen) {
  // The wait adapts to what the last ones found: an append that came while
  // we waited keeps the full wait, one that did not halves it, so a thread
  // whose calls come far apart spends next to nothing before it parks. The
  // platform's own spin limit (none on one core) bounds it as well.
  constexpr std::uint64_t kLongest = 2000;
  constexpr std::uint64_t kShortest = 125;
  TState& state = *FState;
  const std::uint64_t start = detail::NowNanos();
  for (unsigned i = 0;; ++i) {
    if (state.Queue.Appends() != ASeen) {
      state.IdleSpinNanos = kLongest;
      return;
    }
    if (!detail::SpinBudgetLeft(start, i)) break;
    if ((i & 15) == 15 && detail::NowNanos() - start >= state.IdleSpinNanos) break;
    detail::CpuRelax();
  }
  state.IdleSpinNanos = std::max(state.IdleSpinNanos / 2, kShortest);
}

void TBriskThread::LetCallsGather() {
  // Until enough calls have come since the last take, or the time is up;
  // looking at the count of appends rarely, so as to leave its cache line
  // with the producers.
  constexpr std::uint64_t kEnough = 1024;
  TState& state = *FState;
  const std::uint64_t start = detail::NowNanos();
  for (unsigned i = 1;; ++i) {
    detail::CpuRelax();
    if ((i & 15) != 0) continue;
    if (state.Queue.Appends() - state.Queue.AppendsAtTake() >= kEnough) return;
    if (detail::NowNanos() - start >= state.GatherNanos) return;
  }
}

bool TBriskThread::RunFirstOfBatch() {
  TState& state = *FState;
  const PSyncRec rec = state.Queue.NextInBatch();
  if (rec == nullptr) [[unlikely]]
    return false;
  state.Life.NextInBatch(state.Queue.PeekBatch());
  // However the call ends, its caller is released and its record disposed
  // of before anything else runs.
  const detail::TCallStamp stamp = detail::TCallQueue::StampOf(rec);
  const bool claimed = detail::TCallQueue::Claim(rec);
  if (!rec->Queued()) state.CallerWaits = true;
  struct TRelease {
    detail::TCallQueue& Queue;
    PSyncRec Rec;
    bool Claimed;
    // What the caller hears if RunCall does not return: what escapes it
    // ends the thread, unless it is a std::exception raised by the report,
    // after the call ran.
    detail::TCallEnd End;
    ~TRelease() { Queue.Release(Rec, Claimed, End); }
  } release{state.Queue, rec, claimed, detail::TCallEnd::ceEndedTheThread};
  if (!claimed) return true;
  try {
    release.End = RunCall<TRunFrom::Queue>(*rec, stamp);
  } catch (const std::exception&) {
    release.End = detail::TCallEnd::ceRan;
    throw;
  }
  return true;
}

template <TBriskThread::TRunFrom AFrom>
detail::TCallEnd TBriskThread::RunCall(TSyncRec& ARec, const detail::TCallStamp& AStamp) {
  // The clock only for those who asked for times.
  const bool timed = Timed();
  const TSteadyClock::time_point start = timed ? TSteadyClock::now() : TSteadyClock::time_point{};
  const TOriginStamp origin{ARec.DebugInfo.Where(), static_cast<std::int32_t>(AStamp.FromThreadID)};
  detail::TCallLife& life = FState->Life;
  const bool nested = life.Started(ARec, origin, start, AFrom == TRunFrom::InPlace);
  // The call is over, and counted, before anybody hears of its failure.
  const auto failed = [&] {
    life.Finished(ARec, /*AFailed=*/true, nested);
    TFailureReport report;
    report.DebugInfo = ARec.DebugInfo.View();
    report.Origin = origin.Resolve();
    if (timed) {
      const TSteadyClock::time_point now = TSteadyClock::now();
      report.Waited = WaitedSince(AStamp.HandedAt, start);
      report.Ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    }
    report.Failure = std::current_exception();
    return report;
  };
  try {
    if (ARec.FCall) ARec.FCall();
  } catch (const std::exception& E) {
    TFailureReport failure = failed();
    std::string report = "DebugInfo:";
    report += ARec.DebugInfo.View();
    report += "\r\nErrMsg:";
    report += E.what();
    DoOnDebugMsg(report);
    failure.Kind = TFailureKind::fkCall;
    failure.Message = E.what();
    ReportFailure(failure);
    return detail::TCallEnd::ceRan;
  } catch (...) {
    if (nested) {
      // Raised into the call that made this one in place, which may catch
      // it; if it does not, the thread's end is reported with that call.
      life.Finished(ARec, /*AFailed=*/false, nested);
      throw;
    }
    // Ends the thread; reported here, where the call's details are known.
    TFailureReport failure = failed();
    ReportThreadEnd(failure);
    throw;
  }
  // A call whose stop came first returned without running.
  if (detail::TakeStoppedBeforeStart()) [[unlikely]] {
    life.StoppedBeforeStart(ARec, nested);
    return detail::TCallEnd::ceCancelled;
  }
  life.Finished(ARec, /*AFailed=*/false, nested);
  return detail::TCallEnd::ceRan;
}

std::uint32_t TBriskThread::ParkLimit() {
  return FState->Queue.HoldsBurst() ? detail::TCallQueue::kKeepBurstMs : INFINITE;
}

TSteadyClock::time_point TBriskThread::ParkDeadline() { return FState->Timers.NextDue(); }

void TBriskThread::ParkedLong() {
  TState& state = *FState;
  if (state.Timers.NextDue() <= TSteadyClock::now()) {
    RingDoorbell();
    return;
  }
  if (state.Queue.HoldsBurst()) state.Queue.GiveBackIdleBurst();
}

TTimerHandle TBriskThread::QueueAfter(std::chrono::nanoseconds ADelay, TThreadProcedure ACall,
                                      std::string_view ADebugInfo, TSourceLocation AWhere) {
  return Schedule(DueAfter(ADelay), std::chrono::nanoseconds::zero(), std::move(ACall), ADebugInfo,
                  AWhere);
}

TTimerHandle TBriskThread::QueueAt(TSteadyClock::time_point ADue, TThreadProcedure ACall,
                                   std::string_view ADebugInfo, TSourceLocation AWhere) {
  // A past time is now: it queues behind what came due before it.
  return Schedule(std::max(ADue, TSteadyClock::now()), std::chrono::nanoseconds::zero(),
                  std::move(ACall), ADebugInfo, AWhere);
}

TTimerHandle TBriskThread::QueueEvery(std::chrono::nanoseconds APeriod, TThreadProcedure ACall,
                                      std::string_view ADebugInfo, TSourceLocation AWhere) {
  if (APeriod <= std::chrono::nanoseconds::zero())
    throw Exception("QueueEvery: the period must be positive");
  return Schedule(DueAfter(APeriod), APeriod, std::move(ACall), ADebugInfo, AWhere);
}

TTimerHandle TBriskThread::QueueAfter(std::chrono::nanoseconds ADelay, TThreadProcedure ACall,
                                      const std::stop_token& AStop, std::string_view ADebugInfo,
                                      TSourceLocation AWhere) {
  return Schedule(DueAfter(ADelay), std::chrono::nanoseconds::zero(), std::move(ACall), ADebugInfo,
                  AWhere, &AStop);
}

TTimerHandle TBriskThread::QueueEvery(std::chrono::nanoseconds APeriod, TThreadProcedure ACall,
                                      const std::stop_token& AStop, std::string_view ADebugInfo,
                                      TSourceLocation AWhere) {
  if (APeriod <= std::chrono::nanoseconds::zero())
    throw Exception("QueueEvery: the period must be positive");
  return Schedule(DueAfter(APeriod), APeriod, std::move(ACall), ADebugInfo, AWhere, &AStop);
}

TTimerHandle TBriskThread::Schedule(TSteadyClock::time_point ADue, std::chrono::nanoseconds APeriod,
                                    TThreadProcedure&& ACall, std::string_view ADebugInfo,
                                    TSourceLocation AWhere, const std::stop_token* AStop) {
  auto timer = std::make_shared<detail::TTimerState>(
      std::move(ACall), APeriod, TDebugText(ADebugInfo, AWhere),
      static_cast<std::uint32_t>(detail::CurrentThreadID()));
  // A stop asked for already cancels the call at once.
  if (AStop != nullptr) timer->CancelOnStop(*AStop);
  TTimerHandle handle(timer);
  // The worker, once its loop has ended, schedules nothing: nothing would
  // run it.
  const bool ended = IsCurrentThread() && LoopEnded();
  const detail::TTimerQueue::TScheduled scheduled =
      ended ? detail::TTimerQueue::TScheduled::scClosed
            : FState->Timers.Schedule(std::move(timer), ADue);
  switch (scheduled) {
    case detail::TTimerQueue::TScheduled::scClosed:
      RaiseHasEnded();
    case detail::TTimerQueue::TScheduled::scFirst:
      // The worker may be parked until a later time, or for good.
      RingDoorbell();
      break;
    case detail::TTimerQueue::TScheduled::scLater:
      break;
  }
  return handle;
}

void TBriskThread::RunDueTimers() {
  TState& state = *FState;
  state.Timers.TakeDue(TSteadyClock::now(), state.DueTimers);
  // What is left when a run ends the thread is dropped by ReleasePending;
  // what is left when a failure report raises runs in the next pass.
  std::size_t i = 0;
  struct TForget {
    std::vector<std::shared_ptr<detail::TTimerState>>& Due;
    std::size_t& Taken;
    ~TForget() { Due.erase(Due.begin(), Due.begin() + static_cast<std::ptrdiff_t>(Taken)); }
  } const forget{state.DueTimers, i};
  // However its run ends, a timer is armed again or let go.
  struct TEndRun {
    detail::TTimerQueue& Timers;
    std::shared_ptr<detail::TTimerState> Timer;
    ~TEndRun() { Timers.EndRun(std::move(Timer), TSteadyClock::now()); }
  };
  while (i < state.DueTimers.size()) {
    std::shared_ptr<detail::TTimerState> timer = std::move(state.DueTimers[i++]);
    if (!timer->BeginRun()) {  // cancelled
      state.Timers.Forget(*timer);
      continue;
    }
    const TEndRun end{state.Timers, timer};
    state.Life.HandedInPlace();
    RunCall<TRunFrom::Queue>(timer->Record(), detail::TCallStamp{timer->FromThreadID()});
    if (Terminated()) break;
  }
}

void TBriskThread::ReleasePending() {
  TState& state = *FState;
  state.Timers.DropAll();
  for (const std::shared_ptr<detail::TTimerState>& timer : state.DueTimers) timer->Drop();
  state.DueTimers.clear();
  state.Queue.Close();
  // Released one by one outside the lock, like records that ran: a closure's
  // destructor is user code. A withdrawn record was counted by its caller.
  while (const PSyncRec rec = state.Queue.TakeNextToRelease()) {
    const bool claimed = detail::TCallQueue::Claim(rec);
    if (claimed) state.Life.Dropped(*rec);
    state.Queue.Release(rec, claimed, detail::TCallEnd::ceDropped);
  }
}

// ----------------------------------------------------------- diagnostics ---

TThreadCounters TBriskThread::Counters() const { return FState->Life.Snapshot(FState->Queue); }

std::optional<TPendingCall> TBriskThread::OldestPending() const {
  // What waits in the batch in hand is older than anything still listed.
  std::optional<detail::TPendingStamp> oldest = FState->Life.AheadInBatch();
  if (!oldest) oldest = FState->Queue.OldestListed();
  if (!oldest) return std::nullopt;
  return TPendingCall{TOriginStamp{oldest->Where, oldest->FromThreadID}.Resolve(),
                      WaitedSince(oldest->HandedAt, TSteadyClock::now())};
}

void TBriskThread::AssertWorkerThread(TSourceLocation AWhere) const {
  if (IsCurrentThread()) return;
  RaiseWrongThread(*this, true, AWhere);
}

void TBriskThread::AssertNotWorkerThread(TSourceLocation AWhere) const {
  if (!IsCurrentThread()) return;
  RaiseWrongThread(*this, false, AWhere);
}

namespace detail {

std::size_t TTestAccess::RetainedQueueBytesForTesting(TBriskThread& AThread) {
  return AThread.FState->Queue.RetainedBytesForTesting();
}

std::size_t TTestAccess::ScheduledTimersForTesting(TBriskThread& AThread) {
  return AThread.FState->Timers.SizeForTesting();
}

std::size_t TTestAccess::SpareTimerNodesForTesting(TBriskThread& AThread) {
  return AThread.FState->Timers.SpareNodesForTesting();
}

}  // namespace detail

}  // namespace brisk
