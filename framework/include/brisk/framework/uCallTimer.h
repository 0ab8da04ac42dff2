// The handles of later and periodic calls (TBriskThread::QueueAfter,
// QueueAt, QueueEvery).
//
// A handle decides the call's fate exactly once: `Cancel` gives true exactly
// when the call will never run (again): it was still waiting for its time,
// or its thread ended first. It gives false when the call has run (once) or
// is running now; a periodic call then starts no further run after Cancel
// returns. Cancel may be called from any thread, from inside the call
// itself, any number of times; the handle holds only the call's own state,
// so it may outlive the thread.
//
// Dropping a TTimerHandle does not cancel: the call runs all the same.
// TScopedTimer cancels as it goes out of scope: no new run starts, but a run
// under way on the worker at that moment is not waited for and finishes
// afterwards. So a scope on the worker itself (an object that its thread's
// calls own) may hand its own members to the call; a scope on another thread
// may not, unless it makes sure first that no run is under way (a
// Synchronize after Cancel returned false).
#pragma once

#include <memory>
#include <utility>

namespace brisk {

namespace detail {
class TTimerState;  // framework/src/queue/uTimerQueue.h
}

class TTimerHandle {
 public:
  TTimerHandle() = default;
  // True exactly when the call will never run again (see above). False for
  // an empty handle.
  bool Cancel() noexcept;
  // Whether the handle names a call.
  explicit operator bool() const noexcept { return FState != nullptr; }

 private:
  friend class TBriskThread;
  explicit TTimerHandle(std::shared_ptr<detail::TTimerState> AState) noexcept
      : FState(std::move(AState)) {}

  std::shared_ptr<detail::TTimerState> FState;
};

// A handle that cancels its call when it goes (see the top of this file for
// a run under way at that moment).
class TScopedTimer {
 public:
  TScopedTimer() = default;
  TScopedTimer(TTimerHandle AHandle) noexcept  // NOLINT(google-explicit-constructor)
      : FHandle(std::move(AHandle)) {}
  TScopedTimer(TScopedTimer&& AOther) noexcept : FHandle(std::exchange(AOther.FHandle, {})) {}
  TScopedTimer& operator=(TScopedTimer&& AOther) noexcept {
    if (this != &AOther) {
      FHandle.Cancel();
      FHandle = std::exchange(AOther.FHandle, {});
    }
    return *this;
  }
  TScopedTimer(const TScopedTimer&) = delete;
  TScopedTimer& operator=(const TScopedTimer&) = delete;
  ~TScopedTimer() { FHandle.Cancel(); }

  bool Cancel() noexcept { return FHandle.Cancel(); }
  // Gives the call up to run on its own; the scope no longer cancels it.
  TTimerHandle Release() noexcept { return std::exchange(FHandle, {}); }

 private:
  TTimerHandle FHandle;
};

}  // namespace brisk
