// TThread: an operating-system thread owned by an object, and the hand-over of
// calls to the program's main thread.
//
// A thread object is made by `TThread::Create<T>(args...)`, which constructs
// the whole object and only then starts the thread, so a constructor may still
// build what `Execute` uses. The owner holds it in a TThreadPtr<T>. Releasing
// that pointer first runs the object's `BeforeDestruction` (by default:
// terminate and wait for the thread), and deletes the object only after the
// thread has ended: no destructor body runs while the thread may still be
// inside the object. Threads never free themselves.
//
// Every thread carries a name that the operating system shows (`top -H`, gdb's
// `info threads`, `perf`, /proc/<pid>/task/<tid>/comm): the class name, then
// "#<tag>" once a subclass has set a tag (TSimpleThread: its TagID), or else
// "#<n>", where n numbers the threads of that class 1, 2, ... in the order
// they are first named; unless `SetName` gave the thread a name of its own.
//
// Thread safety: `Terminate`, `Terminated`, `Finished`, `IsCurrentThread`,
// `WaitFor`, `Name`, `SetName` and `SystemThreadID` may be called from any
// thread; `FatalException` after `WaitFor`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "brisk/rtl/Procs.h"
#include "brisk/rtl/SyncObjs.h"

namespace brisk {

class TThread;

namespace detail {

// Where a synchronous call with a result leaves its outcome for the caller:
// the value (or nothing, for void), the failure, and whether the call ran at
// all. Lives on the caller's stack; the running thread fills it before it
// releases the caller, so the caller reads it after its wait without a lock.
template <class R>
class TCallOutcome {
 public:
  // Runs AFunction, keeping what it returns or raises.
  template <class F>
  void RunFrom(F& AFunction) noexcept {
    FRan = true;
    try {
      if constexpr (std::is_void_v<R>) {
        AFunction();
      } else if constexpr (std::is_reference_v<R>) {
        FValue.emplace(&AFunction());
      } else {
        FValue.emplace(AFunction());
      }
    } catch (...) {
      FFailure = std::current_exception();
    }
  }

  bool Ran() const { return FRan; }

  // The value, or the failure raised again.
  R Take() {
    if (FFailure) std::rethrow_exception(FFailure);
    if constexpr (std::is_reference_v<R>) {
      return static_cast<R>(**FValue);
    } else if constexpr (!std::is_void_v<R>) {
      return std::move(*FValue);
    }
  }

 private:
  using TStored = std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, R>;
  struct TNothing {};
  std::optional<std::conditional_t<std::is_void_v<R>, TNothing, TStored>> FValue;
  std::exception_ptr FFailure;
  bool FRan = false;
};

}  // namespace detail

// Deletes a thread object the safe way: `BeforeDestruction`, then delete.
// Must not run on the object's own thread (it would wait for itself). A
// failure while the thread is stopped or the object destroyed ends the
// program (std::terminate): the owner cannot be left with a half-dead thread.
struct TThreadDeleter {
  void operator()(TThread* AThread) const noexcept;  // NOLINT(bugprone-exception-escape)
};

template <class T>
using TThreadPtr = std::unique_ptr<T, TThreadDeleter>;

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Constructs a T from `AArgs` and starts its thread. When the system makes
  // no thread, the object is released (as one never started) and the
  // std::system_error is raised here.
  template <class T, class... Args>
  static TThreadPtr<T> Create(Args&&... AArgs) {
    TThreadPtr<T> thread = CreateSuspended<T>(std::forward<Args>(AArgs)...);
    thread->Start();
    return thread;
  }

  // Constructs a T whose thread starts only at `Start`.
  template <class T, class... Args>
  static TThreadPtr<T> CreateSuspended(Args&&... AArgs) {
    static_assert(std::is_base_of_v<TThread, T>);
    return TThreadPtr<T>(new T(std::forward<Args>(AArgs)...));
  }

  // Starts a thread made by CreateSuspended; does nothing the second time.
  // Raises std::system_error when the system makes no thread (a limit on
  // threads or memory); the object then stays unstarted and may be started
  // again or released.
  void Start();

  // Asks the thread to end: sets `Terminated`, which `Execute` reads. Wakes
  // nothing. A thread terminated before it starts does not run `Execute`.
  // Sequentially consistent: a Terminate followed by a test of the worker's
  // event (its wake) pairs with the worker's reset of that event followed by
  // a look at Terminated, and one of the two must see the other.
  void Terminate() noexcept { FTerminated.store(true, std::memory_order_seq_cst); }
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_seq_cst); }

  // True once `Execute` and `DoTerminate` have returned, or the thread was
  // never started.
  bool Finished() const noexcept;

  // Blocks until the thread has ended; at once if it has or never started.
  // During a `Start` on another thread it first waits for the system's
  // answer: a start that fails ends the wait. On the main thread it keeps
  // running the calls that other threads hand to the main thread meanwhile,
  // so a thread blocked in `Synchronize` can end; a failure of a queued call
  // leaves it as it leaves `CheckSynchronize`.
  // Raises Exception when called from the thread itself.
  void WaitFor();

  // What escaped `Execute` (or `DoTerminate`), if anything; read it after
  // `WaitFor`.
  std::exception_ptr FatalException() const { return FFatalException; }

  bool IsCurrentThread() const noexcept;
  std::thread::id ThreadID() const noexcept { return FThreadID.load(std::memory_order_acquire); }

  // The object's class name as spelled in the source ("TTestThread").
  std::string ClassName() const;

  // ---- The thread's name ----
  //
  // The system keeps 15 bytes of a name. A longer name is cut there, on a
  // character boundary (names are UTF-8); in the name made of class name and
  // tag, the class name is shortened first, so that the tag stays visible.
  // The name is given to the system as the thread starts (the whole object
  // exists by then) and again whenever it changes while the thread runs.

  // The thread's whole name, before any cut.
  std::string Name() const;
  // Replaces the class name and tag with `AName` from now on; an empty name
  // goes back to them.
  void SetName(std::string AName);
  // Names the calling thread, whether or not a TThread runs it (the main
  // thread, a thread of another library), cut as above.
  static void NameCurrentThread(std::string_view AName);
  // The calling thread's kernel id, whether or not a TThread runs it; 0 where
  // the system gives threads no such id.
  static std::int32_t CurrentSystemThreadID() noexcept;
  // The calling thread's name as the system shows it (after the cut); empty
  // where the system cannot tell.
  static std::string CurrentSystemName();
  // The name the system shows for thread `AThreadID` (a kernel id) of this
  // process; empty when there is no such thread (any more) or the system
  // cannot tell.
  static std::string SystemNameOf(std::int32_t AThreadID);
  // The thread's kernel id, as `top -H`, gdb and /proc show it. Known once
  // `Start` (or `Create`) has returned; 0 before, after a start that failed,
  // and where the system gives threads no such id.
  std::int32_t SystemThreadID() const noexcept {
    return FSystemThreadID.load(std::memory_order_acquire);
  }

  static void Sleep(std::uint32_t AMilliseconds);
  // Milliseconds from a monotonic clock, as a 32-bit counter that wraps.
  static std::uint32_t GetTickCount();

  // ---- The hand-over to the main thread ----
  //
  // The main thread is the thread that initialised this library (the thread
  // that runs `main`), unless `SetMainThread` named another.
  //
  // `Synchronize` called from another thread appends the call to the main
  // thread's queue, asks the main thread to wake (see `SetWakeMainThread`) and
  // blocks until the main thread has run the call in `CheckSynchronize`; a
  // failure raised by the call is raised again in the caller. Called on the
  // main thread it runs the call at once. Calls run one at a time, in the
  // order in which they were appended. `AThread` names the caller and may be
  // null; it changes nothing.
  static void Synchronize(TThread* AThread, TThreadProcedure AProcedure);
  static void Synchronize(TThreadProcedure AProcedure) {
    Synchronize(nullptr, std::move(AProcedure));
  }

  // `Queue` appends the call to the same queue, asks the main thread to wake
  // and returns at once, from any thread. On the main thread too it only
  // appends: the call runs at the next `CheckSynchronize`, after the calls
  // appended before it; what the caller wrote before `Queue` is visible to the
  // call. Nobody waits for a queued call, so a failure that it
  // raises leaves `CheckSynchronize` (and a `WaitFor` on the main thread)
  // once the call has been released; the calls behind it stay queued for the
  // next `CheckSynchronize`. The queue is never dropped: a queued call waits
  // until the main thread runs it.
  static void Queue(TThread* AThread, TThreadProcedure AProcedure);
  static void Queue(TThreadProcedure AProcedure) { Queue(nullptr, std::move(AProcedure)); }

  // `Invoke` is `Synchronize` that gives back what the call returns:
  //   int n = TThread::Invoke([&] { return window.RowCount(); });
  // Whatever the call raises (any thrown object) is raised again in the
  // caller. On the main thread the call runs at once. Allocates nothing
  // beyond what `Synchronize` allocates: the closure handed over holds only
  // two references into the caller's frame.
  template <class F>
  static std::invoke_result_t<F&> Invoke(F&& AFunction) {
    using R = std::invoke_result_t<F&>;
    if (IsMainThread()) return AFunction();
    detail::TCallOutcome<R> outcome;
    Synchronize([&outcome, &AFunction] { outcome.RunFrom(AFunction); });
    return outcome.Take();
  }

  // Blocks the calling thread until `AEvent` is set or `ATimeout`
  // milliseconds have passed; true if it was set. On the main thread it keeps
  // running the calls handed to the main thread meanwhile, one at a time and
  // in order, as `WaitFor` does, so that a thread that the main thread waits
  // for can itself wait for the main thread. Whoever sets `AEvent` while the
  // main thread may wait here calls `NotifyMainThreadWaiter` after the set.
  // A queued call that fails meanwhile does not end the wait (the caller may
  // be waiting for something that points into its frame): its failure is
  // raised once the wait is over; if several fail, the first is raised.
  static bool WaitServingMainThread(TEvent& AEvent, std::uint32_t ATimeout = INFINITE);

  // Wakes a main thread blocked in `WaitServingMainThread` or `WaitFor` so
  // that it looks at its condition again. Any thread; touches no caller's
  // memory, so it may follow the set of an event that its owner frees at once.
  static void NotifyMainThreadWaiter();

  // Runs the calls pending for the main thread, in order; true if it ran any.
  // Only the main thread may call it; from any other it raises Exception.
  static bool CheckSynchronize();

  // Called, from the handing thread, after every append to the main thread's
  // queue: the window library connects it to its event loop so that the loop
  // calls `CheckSynchronize` soon. Set it before other threads hand calls over.
  // If it raises, `Synchronize` takes its call back unrun and raises the
  // failure, unless the main thread has already taken the call: then the call
  // runs, the wake was not needed, and `Synchronize` returns (or raises) as
  // the call's outcome says.
  static void SetWakeMainThread(std::function<void()> AWake);

  // Follows the hand-overs that their callers wait for (`Synchronize`,
  // `Invoke`) across the main thread, for a layer above that keeps track of
  // who waits for whom: `Waiting` runs on the handing thread before the call
  // is appended and gives a word that names the waiter (0: nobody to track);
  // `Serving` and `Served` run on the main thread right before and right
  // after the call runs, before its caller is released, with that word. None
  // of them may raise. Set once, before other threads hand calls over; a call
  // appended before keeps the observer it was appended with (none).
  struct TMainWaitObserver {
    std::uint64_t (*Waiting)() noexcept;
    void (*Serving)(std::uint64_t AWaiter) noexcept;
    void (*Served)(std::uint64_t AWaiter) noexcept;
  };
  static void SetMainWaitObserver(const TMainWaitObserver* AObserver) noexcept;

  // How long the main thread has spent running hand-overs, for a watchdog
  // that times the main thread's waits: serving is the waiter's own work,
  // so their clocks stop meanwhile. `MainThreadServingDepth`: how many
  // hand-overs the main thread runs now, one inside another (a hand-over
  // that waits serves others); 0 outside `CheckSynchronize`; for the main
  // thread. `MainThreadServedTime`: the time the main thread has spent more
  // than `ADepth` hand-overs deep since the program began, a stretch under
  // way counted up to now: a wait begun at depth d stops its clock while this
  // grows for d. Any thread, lock-free; depths from 8 on count nothing.
  // Costs two clock reads per hand-over run, none while the queue is empty.
  static std::uint32_t MainThreadServingDepth() noexcept;
  static std::chrono::nanoseconds MainThreadServedTime(std::uint32_t ADepth) noexcept;

  // The main thread's queue as a watchdog sees it: how many calls have been
  // appended so far, and how many have left it (taken by the main thread, or
  // taken back). Calls wait while the two differ; while they differ and
  // `Left` stands still, the main thread takes none. Any thread, lock-free;
  // `Left` read first never exceeds `Appended` read after it.
  struct TMainQueueCounts {
    std::uint64_t Appended = 0;
    std::uint64_t Left = 0;
  };
  static TMainQueueCounts MainQueueCounts() noexcept;

  static bool IsMainThread() noexcept;
  // Makes the calling thread the main thread (for hosts whose `main` is not
  // the one that loaded the library).
  static void SetMainThread() noexcept;

 protected:
  TThread();
  virtual ~TThread();

  // The thread's body. Runs once, in the new thread.
  virtual void Execute() = 0;

  // Runs in the thread after `Execute`, however that ended.
  virtual void DoTerminate() {}

  // Runs in the owner's thread when the owner releases the object, before any
  // destructor: the place to stop the thread. The default terminates it and
  // waits for it; an override ends the thread as well before it returns.
  virtual void BeforeDestruction();

  // Sets the tag shown after the class name ("TTestThread#1"); any thread.
  void SetNameTag(std::string ATag);

 private:
  friend struct TThreadDeleter;
  void ThreadProc();
  // Ends a start under way in `AState` (kUnstarted or kStarted), waking the
  // waits that wait for it.
  void SettleStart(std::uint32_t AState);
  // Waits until no start is under way; true when the thread was made.
  bool AwaitStartSettled();
  // Waits until the new thread has published its ids.
  void AwaitIdsPublished();
  // These need FNameLock held.
  std::string TagLocked() const;
  std::string NameLocked() const;
  void ShowNameLocked() const;

  std::thread FThread;
  std::atomic<std::thread::id> FThreadID{};
  std::atomic<bool> FTerminated{false};
  // Whether the thread was made: kUnstarted, kStarting while Start asks the
  // system (kStartAwaited once a WaitFor waits for the answer), kStarted.
  enum : std::uint32_t { kUnstarted, kStarting, kStartAwaited, kStarted };
  std::atomic<std::uint32_t> FStartState{kUnstarted};
  mutable TEvent FFinishedEvent;       // set by the thread as its last act
  std::exception_ptr FFatalException;  // written by the thread before it sets FFinishedEvent

  std::atomic<std::int32_t> FSystemThreadID{0};  // written once, by the thread itself
  // Whether the thread has published its ids: kIdsUnknown, kIdsAwaited once
  // Start waits for them, kIdsPublished. Start returns only after the
  // thread's first act has published them: the id is the kernel's and only
  // the thread itself can read it without a race.
  enum : std::uint32_t { kIdsUnknown, kIdsAwaited, kIdsPublished };
  std::atomic<std::uint32_t> FIdsState{kIdsUnknown};
  // Naming is rare: one lock keeps a rename from another thread and the
  // thread's own naming at its start or end in one order.
  mutable std::mutex FNameLock;
  std::string FOwnName;  // guarded by FNameLock
  std::string FNameTag;  // guarded by FNameLock
  bool FHasTag = false;  // guarded by FNameLock
  // The n of "<class>#n" for a thread without a tag; 0 until first named.
  mutable std::uint32_t FSerial = 0;  // guarded by FNameLock
  bool FShowable = false;             // guarded by FNameLock: the thread runs and FHandle is valid
  std::thread::native_handle_type FHandle{};  // guarded by FNameLock
};

}  // namespace brisk
