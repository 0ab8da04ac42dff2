#include "brisk/rtl/Classes.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "brisk/rtl/SysUtils.h"
#include "platform/Platform.h"

namespace brisk {

namespace {

// ------------------------------------------------ main-thread hand-over ---

std::atomic<std::thread::id> gMainThreadID{std::this_thread::get_id()};

// One call for the main thread. A Synchronize call lives on its caller's
// stack and carries the caller's event; a queued call has none and belongs to
// the queue, which deletes it once it has run.
struct TMainCall {
  TThreadProcedure Procedure;
  std::exception_ptr Failure;
  TEvent* Done = nullptr;
  // Who waits, for the observer the call was appended with; none for a queued call.
  const TThread::TMainWaitObserver* Observer = nullptr;
  std::uint64_t Waiter = 0;
};

std::atomic<const TThread::TMainWaitObserver*> gMainWaitObserver{nullptr};

// The hand-overs that the main thread is running now, nested in one another's
// waits; and the failure of a queued hand-over that a wait inside one of them
// served, which belongs to the CheckSynchronize that runs the outer hand-over,
// not to the wait. The main thread's alone.
thread_local std::uint32_t tServingDepth = 0;
thread_local std::exception_ptr tDeferredFailure;
thread_local std::uint32_t tDeferredDepth = 0;  // the depth of the hand-over it belongs after

class TServingDepthScope {
 public:
  TServingDepthScope() noexcept { ++tServingDepth; }
  ~TServingDepthScope() { --tServingDepth; }
  TServingDepthScope(const TServingDepthScope&) = delete;
  TServingDepthScope& operator=(const TServingDepthScope&) = delete;
};

// Tells the observer, if any, that the main thread runs a call that its
// caller waits for, from construction to destruction.
class TServingScope {
 public:
  explicit TServingScope(const TMainCall& ACall) noexcept : FCall(ACall) {
    if (FCall.Observer != nullptr && FCall.Waiter != 0) FCall.Observer->Serving(FCall.Waiter);
  }
  ~TServingScope() {
    if (FCall.Observer != nullptr && FCall.Waiter != 0) FCall.Observer->Served(FCall.Waiter);
  }
  TServingScope(const TServingScope&) = delete;
  TServingScope& operator=(const TServingScope&) = delete;

 private:
  const TMainCall& FCall;
};

// How long the main thread has run hand-overs, per depth of nesting: word k
// covers the time spent more than k hand-overs deep. One word, so that a
// reader on another thread needs no lock and sees no half-written state:
// twice the total of the stretches that have ended, or, while a stretch runs,
// twice (that total - its start) + 1, to which the reader adds the clock.
// Written by the main thread only; two clock reads per hand-over served,
// none while the queue is empty.
constexpr std::uint32_t kServedDepths = 8;
std::atomic<std::int64_t> gServedWords[kServedDepths];
std::atomic<std::uint32_t> gServingDepth{0};  // written by the main thread only

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Times one hand-over that the main thread runs, from construction to
// destruction, at the depth where it runs.
class TServingTime {
 public:
  TServingTime() noexcept : FDepth(gServingDepth.load(std::memory_order_relaxed)) {
    gServingDepth.store(FDepth + 1, std::memory_order_relaxed);
    if (FDepth >= kServedDepths) return;
    std::atomic<std::int64_t>& word = gServedWords[FDepth];
    word.store((word.load(std::memory_order_relaxed) / 2 - SteadyNanos()) * 2 + 1,
               std::memory_order_relaxed);
  }
  ~TServingTime() {
    gServingDepth.store(FDepth, std::memory_order_relaxed);
    if (FDepth >= kServedDepths) return;
    std::atomic<std::int64_t>& word = gServedWords[FDepth];
    word.store(((word.load(std::memory_order_relaxed) - 1) / 2 + SteadyNanos()) * 2,
               std::memory_order_relaxed);
  }
  TServingTime(const TServingTime&) = delete;
  TServingTime& operator=(const TServingTime&) = delete;

 private:
  const std::uint32_t FDepth;
};

class TMainQueue {
 public:
  // Appends the call and wakes the main thread. Nothing may point into the
  // caller's frame once an exception has left it: when the wake hook raises,
  // a call the main thread has not taken yet is taken back and the failure
  // goes on to the caller; a call it has taken already is being served, so
  // the wake was not needed and the caller waits for the call as usual.
  void Append(TMainCall* ACall) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> guard(FMutex);
      wake = FWake;  // first: a copy that fails leaves nothing queued
      FCalls.push_back(ACall);
      Count(FAppended);
    }
    // Set after the append, so a main thread that resets the event and then
    // looks at the queue cannot miss the call.
    FArrived.SetEvent();
    if (!wake) return;
    try {
      wake();
    } catch (...) {
      if (Withdraw(ACall)) throw;
    }
  }

  // True when the call was still queued and is no longer.
  bool Withdraw(TMainCall* ACall) {
    std::lock_guard<std::mutex> guard(FMutex);
    const auto queued = std::find(FCalls.begin(), FCalls.end(), ACall);
    if (queued == FCalls.end()) return false;
    FCalls.erase(queued);
    Count(FLeft);
    return true;
  }

  TMainCall* TakeFirst() {
    std::lock_guard<std::mutex> guard(FMutex);
    if (FCalls.empty()) return nullptr;
    TMainCall* call = FCalls.front();
    FCalls.pop_front();
    Count(FLeft);
    return call;
  }

  TThread::TMainQueueCounts Counts() const noexcept {
    // Left first: a call leaves after it was counted in, under FMutex.
    const std::uint64_t left = FLeft.load(std::memory_order_acquire);
    return {FAppended.load(std::memory_order_acquire), left};
  }

  void SetWake(std::function<void()> AWake) {
    std::lock_guard<std::mutex> guard(FMutex);
    FWake = std::move(AWake);
  }

  // Set when a call arrives or a thread ends: what a main thread blocked in
  // WaitFor must look at. Reset only by the main thread.
  TEvent& Arrived() { return FArrived; }

 private:
  // Under FMutex; read without it by Counts.
  static void Count(std::atomic<std::uint64_t>& ACount) {
    ACount.store(ACount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  std::mutex FMutex;
  std::deque<TMainCall*> FCalls;  // guarded by FMutex
  std::function<void()> FWake;    // guarded by FMutex
  TEvent FArrived;
  // Calls appended, and calls that left: for a watchdog that asks whether
  // the main thread serves.
  std::atomic<std::uint64_t> FAppended{0};
  std::atomic<std::uint64_t> FLeft{0};
};

TMainQueue& MainQueue() {
  static auto* queue = new TMainQueue;  // never destroyed: threads may outlive main
  return *queue;
}

// ------------------------------------------------------------ naming ---

// The longest head of `AText` of at most `ABytes` bytes that does not end
// inside a UTF-8 character.
std::string_view CutAtCharacter(std::string_view AText, std::size_t ABytes) {
  if (AText.size() <= ABytes) return AText;
  std::size_t end = ABytes;
  while (end > 0 && (static_cast<unsigned char>(AText[end]) & 0xC0) == 0x80) --end;
  return AText.substr(0, end);
}

// The name as the system can keep it. For "<class>#<tag>" the class name is
// shortened, since the tag is what tells two threads of one class apart.
std::string SystemName(std::string_view AName, std::size_t ATagBytes) {
  if (AName.size() <= platform::kThreadNameBytes) return std::string(AName);
  if (ATagBytes > 0 && ATagBytes < platform::kThreadNameBytes) {
    const std::string_view head = AName.substr(0, AName.size() - ATagBytes);
    std::string name(CutAtCharacter(head, platform::kThreadNameBytes - ATagBytes));
    name += AName.substr(AName.size() - ATagBytes);
    return name;
  }
  return std::string(CutAtCharacter(AName, platform::kThreadNameBytes));
}

// The number of the next thread of the class named AClassName that has no
// tag of its own: 1, 2, ... in the order they are first named.
std::uint32_t NextSerialOf(const std::string& AClassName) {
  static std::mutex lock;
  static auto* counts = new std::map<std::string, std::uint32_t>;  // never destroyed, as MainQueue
  const std::lock_guard<std::mutex> guard(lock);
  return ++(*counts)[AClassName];
}

}  // namespace

bool TThread::IsMainThread() noexcept {
  return std::this_thread::get_id() == gMainThreadID.load(std::memory_order_relaxed);
}

void TThread::SetMainThread() noexcept {
  gMainThreadID.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

std::uint32_t TThread::MainThreadServingDepth() noexcept {
  return gServingDepth.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds TThread::MainThreadServedTime(std::uint32_t ADepth) noexcept {
  if (ADepth >= kServedDepths) return std::chrono::nanoseconds(0);
  const std::int64_t word = gServedWords[ADepth].load(std::memory_order_relaxed);
  const std::int64_t served = (word & 1) == 0 ? word / 2 : (word - 1) / 2 + SteadyNanos();
  return std::chrono::nanoseconds(served);
}

TThread::TMainQueueCounts TThread::MainQueueCounts() noexcept { return MainQueue().Counts(); }

void TThread::SetMainWaitObserver(const TMainWaitObserver* AObserver) noexcept {
  gMainWaitObserver.store(AObserver, std::memory_order_release);
}

void TThread::SetWakeMainThread(std::function<void()> AWake) {
  MainQueue().SetWake(std::move(AWake));
}

void TThread::Synchronize(TThread* /*AThread*/, TThreadProcedure AProcedure) {
  if (IsMainThread()) {
    if (AProcedure) AProcedure();
    return;
  }
  TEvent done;
  const TMainWaitObserver* const observer = gMainWaitObserver.load(std::memory_order_acquire);
  TMainCall call{std::move(AProcedure), nullptr, &done, observer,
                 observer != nullptr ? observer->Waiting() : 0};
  MainQueue().Append(&call);
  done.WaitFor(INFINITE);
  if (call.Failure) std::rethrow_exception(call.Failure);
}

void TThread::Queue(TThread* /*AThread*/, TThreadProcedure AProcedure) {
  auto call = std::make_unique<TMainCall>();
  call->Procedure = std::move(AProcedure);
  MainQueue().Append(call.get());
  // The queue owns it now; the main thread may have run and deleted it already.
  static_cast<void>(call.release());
}

bool TThread::CheckSynchronize() {
  if (!IsMainThread())
    throw Exception("CheckSynchronize called from a thread other than the main thread");
  bool ranAny = false;
  while (TMainCall* call = MainQueue().TakeFirst()) {
    const TServingTime timed;
    ranAny = true;
    if (call->Done == nullptr) {
      // Deleted however the call ends: a failure goes to our caller, with the
      // closure already released and the calls behind it left queued.
      const std::unique_ptr<TMainCall> queued(call);
      const TServingDepthScope depth;
      if (queued->Procedure) queued->Procedure();
    } else {
      {
        const TServingScope serving(*call);
        const TServingDepthScope depth;
        try {
          if (call->Procedure) call->Procedure();
        } catch (...) {
          call->Failure = std::current_exception();
        }
      }
      // The caller frees the call as soon as this set is visible.
      call->Done->SetEvent();
    }
    // A queued hand-over that failed while this one waited: it leaves here,
    // as it would have had it run after this one.
    if (tDeferredFailure && tDeferredDepth == tServingDepth + 1)
      std::rethrow_exception(std::exchange(tDeferredFailure, nullptr));
  }
  return ranAny;
}

// ------------------------------------------------------------- TThread ---

// NOLINTNEXTLINE(bugprone-exception-escape): a failure here ends the program, as declared.
void TThreadDeleter::operator()(TThread* AThread) const noexcept {
  AThread->BeforeDestruction();
  delete AThread;
}

TThread::TThread() = default;

TThread::~TThread() {
  // Normally BeforeDestruction has ended the thread already. If an object was
  // deleted some other way, end the thread here rather than leave it running.
  if (FThread.joinable()) {
    Terminate();
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();
    } else {
      FThread.join();
    }
  }
}

void TThread::Start() {
  std::uint32_t expected = kUnstarted;
  if (!FStartState.compare_exchange_strong(expected, kStarting)) return;
  try {
    FThread = std::thread([this] { ThreadProc(); });
  } catch (...) {
    // The system made no thread: the object stays unstarted, so that its
    // release (WaitFor) does not wait for an end that never comes, nor does
    // a WaitFor that began meanwhile.
    SettleStart(kUnstarted);
    throw;
  }
  FThreadID.store(FThread.get_id(), std::memory_order_release);
  // Before the start settles, so that whoever sees it started (a WaitFor
  // under way too) sees the ids.
  AwaitIdsPublished();
  SettleStart(kStarted);
}

void TThread::SettleStart(std::uint32_t AState) {
  if (FStartState.exchange(AState) == kStartAwaited) platform::FutexWakeAll(FStartState);
}

bool TThread::AwaitStartSettled() {
  std::uint32_t state = FStartState.load();
  while (state == kStarting || state == kStartAwaited) {
    // Marked first, so that the start's end knows to wake us.
    if (state == kStarting && !FStartState.compare_exchange_weak(state, kStartAwaited)) continue;
    platform::FutexWait(FStartState, kStartAwaited, std::chrono::nanoseconds{-1});
    state = FStartState.load();
  }
  return state == kStarted;
}

void TThread::AwaitIdsPublished() {
  // The new thread publishes them before anything else, so this wait is the
  // time it takes the system to run the thread for the first time.
  std::uint32_t state = FIdsState.load(std::memory_order_acquire);
  while (state != kIdsPublished) {
    // Marked first, so that the thread knows to wake us.
    if (state == kIdsUnknown &&
        !FIdsState.compare_exchange_weak(state, kIdsAwaited, std::memory_order_acquire)) {
      continue;
    }
    platform::FutexWait(FIdsState, kIdsAwaited, std::chrono::nanoseconds{-1});
    state = FIdsState.load(std::memory_order_acquire);
  }
}

void TThread::ThreadProc() {
  FThreadID.store(std::this_thread::get_id(), std::memory_order_release);
  FSystemThreadID.store(platform::CurrentThreadID(), std::memory_order_release);
  // Start waits for this. The object outlives the wake: it is not released
  // before this thread ends.
  if (FIdsState.exchange(kIdsPublished, std::memory_order_acq_rel) == kIdsAwaited) {
    platform::FutexWakeOne(FIdsState);
  }
  {
    const std::lock_guard<std::mutex> guard(FNameLock);
    FHandle = platform::CurrentThreadHandle();
    FShowable = true;
    ShowNameLocked();
  }
  try {
    if (!Terminated()) Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    if (!FFatalException) FFatalException = std::current_exception();
  }
  {
    // From here on a rename would reach a thread that is ending.
    const std::lock_guard<std::mutex> guard(FNameLock);
    FShowable = false;
  }
  FFinishedEvent.SetEvent();
  MainQueue().Arrived().SetEvent();
}

bool TThread::Finished() const noexcept {
  return FStartState.load() == kUnstarted || FFinishedEvent.WaitFor(0) == TWaitResult::wrSignaled;
}

bool TThread::IsCurrentThread() const noexcept { return ThreadID() == std::this_thread::get_id(); }

void TThread::WaitFor() {
  if (!AwaitStartSettled()) return;
  if (IsCurrentThread())
    throw Exception(ClassName() + ".WaitFor called from its own thread would wait forever");
  if (!IsMainThread()) {
    FFinishedEvent.WaitFor(INFINITE);
    return;
  }
  TEvent& arrived = MainQueue().Arrived();
  for (;;) {
    // Reset before looking, so that an arrival or an end after the look
    // leaves the event set for the wait below.
    arrived.ResetEvent();
    CheckSynchronize();
    if (FFinishedEvent.WaitFor(0) == TWaitResult::wrSignaled) return;
    arrived.WaitFor(INFINITE);
  }
}

bool TThread::WaitServingMainThread(TEvent& AEvent, std::uint32_t ATimeout) {
  if (!IsMainThread()) return AEvent.WaitFor(ATimeout) == TWaitResult::wrSignaled;
  // A call that comes back within the spin is waited for as any thread waits:
  // looking at the main thread's queue on every pass of the spin would slow
  // the common round trip, and a call handed to the main thread meanwhile
  // waits one spin at most.
  if (ATimeout != 0 &&
      SpinBriefly([&AEvent] { return AEvent.WaitFor(0) == TWaitResult::wrSignaled; })) {
    return true;
  }
  using TClock = std::chrono::steady_clock;
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeout);
  TEvent& arrived = MainQueue().Arrived();
  std::exception_ptr failure;
  bool signaled = false;
  for (;;) {
    // Reset before looking, as in WaitFor: a set after the look leaves the
    // event set for the wait below.
    arrived.ResetEvent();
    try {
      CheckSynchronize();
    } catch (...) {
      // Inside a hand-over, the failure is not this wait's: it goes to the
      // CheckSynchronize that runs the hand-over, once that has returned.
      if (tServingDepth == 0) {
        if (!failure) failure = std::current_exception();
      } else if (!tDeferredFailure) {
        tDeferredFailure = std::current_exception();
        tDeferredDepth = tServingDepth;
      }
      continue;  // the calls behind the failed one are still queued
    }
    if (AEvent.WaitFor(0) == TWaitResult::wrSignaled) {
      signaled = true;
      break;
    }
    std::uint32_t wait = INFINITE;
    if (ATimeout != INFINITE) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) break;
      // Rounded up, so that the last pass does not spin on a zero wait.
      wait = static_cast<std::uint32_t>(left) + 1;
    }
    arrived.WaitFor(wait);
  }
  if (failure) std::rethrow_exception(failure);
  return signaled;
}

void TThread::NotifyMainThreadWaiter() { MainQueue().Arrived().SetEvent(); }

void TThread::BeforeDestruction() {
  Terminate();
  WaitFor();
}

std::string TThread::ClassName() const { return ClassNameOf(typeid(*this)); }

std::string TThread::Name() const {
  const std::lock_guard<std::mutex> guard(FNameLock);
  return NameLocked();
}

void TThread::SetName(std::string AName) {
  const std::lock_guard<std::mutex> guard(FNameLock);
  FOwnName = std::move(AName);
  ShowNameLocked();
}

void TThread::SetNameTag(std::string ATag) {
  const std::lock_guard<std::mutex> guard(FNameLock);
  FNameTag = std::move(ATag);
  FHasTag = true;
  ShowNameLocked();
}

std::string TThread::TagLocked() const {
  if (FHasTag) return FNameTag;
  // Numbered on first need, when the whole object exists and its class is
  // the most derived one.
  if (FSerial == 0) FSerial = NextSerialOf(ClassName());
  return std::to_string(FSerial);
}

std::string TThread::NameLocked() const {
  if (!FOwnName.empty()) return FOwnName;
  return ClassName() + "#" + TagLocked();
}

void TThread::ShowNameLocked() const {
  // Before the start the name is only kept: the thread shows it as it starts.
  if (!FShowable) return;
  const std::size_t tagBytes = FOwnName.empty() ? TagLocked().size() + 1 : 0;
  const std::string name = SystemName(NameLocked(), tagBytes);
  // The name is for people only: a rename that fails changes nothing else.
  platform::NameThread(FHandle, FSystemThreadID.load(std::memory_order_acquire), name.c_str());
}

void TThread::NameCurrentThread(std::string_view AName) {
  platform::NameThread(platform::CurrentThreadHandle(), platform::CurrentThreadID(),
                       SystemName(AName, 0).c_str());
}

std::int32_t TThread::CurrentSystemThreadID() noexcept { return platform::CurrentThreadID(); }

std::string TThread::CurrentSystemName() { return platform::CurrentThreadName(); }

std::string TThread::SystemNameOf(std::int32_t AThreadID) {
  return platform::ThreadNameOf(AThreadID);
}

void TThread::Sleep(std::uint32_t AMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

std::uint32_t TThread::GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace brisk
