// Helpers shared by the tests: a gate that threads wait on, a worker held in
// a call, a counter of live closures, a recorder for message callbacks, a
// thread that contends for a lock, and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brisk::test {

// A generous bound for anything a test waits for: a correct program is far
// faster, a hung one fails the test instead of hanging CI.
inline constexpr std::chrono::seconds kPatience{30};

// A one-shot gate: threads Wait until somebody Opens it.
class TGate {
 public:
  // Notifies inside the lock: a waiter may destroy the gate as soon as its
  // wait returns, which it cannot do before this lock is released.
  void Open() {
    std::lock_guard<std::mutex> guard(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }
  // True when the gate opened within the patience bound.
  bool Wait() {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, kPatience, [this] { return FOpen; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FOpen;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = false;  // guarded by FMutex
};

// std::latch's interface on a mutex and a condition variable. MinGW-w64's
// libstdc++ 12 builds std::latch on its atomic wait, which now and then
// misses a wake-up and leaves the waiter blocked for good; this one the
// tests can trust on every system they run on.
class TLatch {
 public:
  explicit TLatch(std::ptrdiff_t ACount) : FCount(ACount) {}
  TLatch(const TLatch&) = delete;
  TLatch& operator=(const TLatch&) = delete;

  // Notifies inside the lock: see TGate::Open.
  void count_down(std::ptrdiff_t AUpdate = 1) {
    std::lock_guard<std::mutex> guard(FMutex);
    FCount -= AUpdate;
    if (FCount <= 0) FZero.notify_all();
  }
  bool try_wait() const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FCount <= 0;
  }
  void wait() const {
    std::unique_lock<std::mutex> lock(FMutex);
    FZero.wait(lock, [this] { return FCount <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t AUpdate = 1) {
    count_down(AUpdate);
    wait();
  }

 private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FZero;
  std::ptrdiff_t FCount;  // guarded by FMutex
};

// Keeps a call-queue thread busy in one call of its own, so that what is
// handed over meanwhile stays pending: Running waits until the call has
// started, Release lets it end. Declare it after the thread: its destructor
// releases the call and waits until the call has left its gates.
class THeldWorker {
 public:
  template <class Thread>
  explicit THeldWorker(Thread& AThread) {
    AThread.Queue([this] {
      FRunning.Open();
      FRelease.Wait();
      FEnded.Open();
    });
  }
  THeldWorker(const THeldWorker&) = delete;
  THeldWorker& operator=(const THeldWorker&) = delete;
  ~THeldWorker() {
    Release();
    if (FRunning.IsOpen()) FEnded.Wait();
  }

  // True when the held call started within the patience bound.
  bool Running() { return FRunning.Wait(); }
  void Release() { FRelease.Open(); }

 private:
  TGate FRunning;
  TGate FRelease;
  TGate FEnded;
};

// Counts how many copies of a captured token are alive; capture a `Token()`
// in a closure to see when the closure has been released.
class TLiveCounter {
 public:
  struct TToken {
    explicit TToken(std::shared_ptr<std::atomic<int>> ALive) : Live(std::move(ALive)) { ++*Live; }
    TToken(const TToken& AOther) : Live(AOther.Live) { ++*Live; }
    TToken(TToken&& AOther) noexcept : Live(AOther.Live) { ++*Live; }
    TToken& operator=(const TToken&) = delete;
    ~TToken() { --*Live; }
    std::shared_ptr<std::atomic<int>> Live;
  };

  TToken Token() const { return TToken(FLive); }
  int Alive() const { return FLive->load(); }

 private:
  std::shared_ptr<std::atomic<int>> FLive = std::make_shared<std::atomic<int>>(0);
};

// Records every message handed to it, from any thread.
class TRecorder {
 public:
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& AMsg) {
      std::lock_guard<std::mutex> guard(FMutex);  // notify inside: see TGate::Open
      FMessages.push_back(AMsg);
      FChanged.notify_all();
    };
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(FMutex);
    return FMessages;
  }
  // True when at least `ACount` messages arrived within the patience bound.
  bool WaitForCount(std::size_t ACount) {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, kPatience, [&] { return FMessages.size() >= ACount; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::string> FMessages;  // guarded by FMutex
};

// A thread that announces it is about to take a lock, takes it, records that
// it got in, and releases it again: shows whether a lock held elsewhere keeps
// it out. Takes a lock with Enter/Exit (TObjectLock) or Lock/Unlock (a list).
class TContender {
 public:
  template <class Lock>
  explicit TContender(Lock& ALock)
      : FThread([this, &ALock] {
          FAboutToEnter.count_down();
          if constexpr (requires { ALock.Enter(); }) {
            ALock.Enter();
            FEntered.store(true);
            ALock.Exit();
          } else {
            ALock.Lock();
            FEntered.store(true);
            ALock.Unlock();
          }
        }) {}
  ~TContender() { Join(); }
  TContender(const TContender&) = delete;
  TContender& operator=(const TContender&) = delete;

  void WaitUntilAboutToEnter() { FAboutToEnter.wait(); }
  bool Entered() const { return FEntered.load(); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  TLatch FAboutToEnter{1};
  std::atomic<bool> FEntered{false};
  std::thread FThread;  // last: starts once the fields above exist
};

// Polls `ADone` until it holds or the patience bound passes. For conditions
// that no event reports (a thread that has ended, a counter that has settled);
// never a stand-in for ordering between threads.
template <class Predicate>
bool EventuallyTrue(Predicate ADone) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ADone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Gives other threads a window in which to take a step that they must not
// take (enter a lock that is held, return from a wait that nobody released):
// true when `AForbidden` stayed false for all of `AWindow`. Correct code never
// takes the step, so the check cannot fail spuriously; broken code is caught
// most of the time. Not a way to let another thread get somewhere.
template <class Predicate>
bool StaysFalse(Predicate AForbidden,
                std::chrono::milliseconds AWindow = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + AWindow;
  while (std::chrono::steady_clock::now() < end) {
    if (AForbidden()) return false;
    std::this_thread::yield();
  }
  return !AForbidden();
}

// Aborts the test program with a message unless it is destroyed within the
// patience bound. For a call that can only be tested by blocking the test's
// own thread in it: a deadlock then fails the run instead of hanging CI.
class TWatchdog {
 public:
  explicit TWatchdog(std::string AWhat) : FWhat(std::move(AWhat)), FThread([this] { Watch(); }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FDisarmed = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FChanged.wait_for(lock, kPatience, [this] { return FDisarmed; })) return;
    std::fprintf(stderr, "watchdog: %s did not return within the patience bound\n", FWhat.c_str());
    std::abort();
  }

  const std::string FWhat;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FDisarmed = false;  // guarded by FMutex
  std::thread FThread;     // last: starts once the fields above exist
};

// True when built with ThreadSanitizer or AddressSanitizer: stress sizes
// scale down there.
constexpr bool UnderSanitizer() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace brisk::test
