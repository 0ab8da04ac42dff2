// Helpers shared by the tests: a gate that threads wait on, a counter of live
// closures, a recorder for message callbacks, and a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  void Open() {
    {
      std::lock_guard<std::mutex> guard(FMutex);
      FOpen = true;
    }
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
      {
        std::lock_guard<std::mutex> guard(FMutex);
        FMessages.push_back(AMsg);
      }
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
