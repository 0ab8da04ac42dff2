// A stall callback for tests: keeps every report it is given (on the
// watchdog thread) and lets the test wait for one of a kind; and a wait for
// the watchdog's next looks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "brisk/framework/uStallWatch.h"

namespace brisk::test {

class TStallLog {
 public:
  // `AAlso` runs after the report is kept, outside the log's lock.
  TOnStall Callback(std::function<void(const TStallReport&)> AAlso = {}) {
    return [this, AAlso](const TStallReport& AReport) {
      {
        const std::lock_guard<std::mutex> guard(FMutex);  // notify inside: see TGate::Open
        FReports.push_back(AReport);
        FChanged.notify_all();
      }
      if (AAlso) AAlso(AReport);
    };
  }

  std::vector<TStallReport> Of(TStallKind AKind) {
    const std::lock_guard<std::mutex> guard(FMutex);
    std::vector<TStallReport> found;
    for (const TStallReport& report : FReports) {
      if (report.Kind == AKind) found.push_back(report);
    }
    return found;
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> guard(FMutex);
    return FReports.size();
  }

  // True when a report of `AKind` arrived within the patience bound.
  bool WaitFor(TStallKind AKind) {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, kPatience, [&] {
      for (const TStallReport& report : FReports) {
        if (report.Kind == AKind) return true;
      }
      return false;
    });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TStallReport> FReports;  // guarded by FMutex
};

// Waits until the watchdog has woken `ATimes` more times: it has looked at
// every watch that often since.
inline bool WatchdogLooks(int ATimes) {
  const std::uint64_t from = TStallWatch::Watchdog().Wakeups;
  return EventuallyTrue([&] { return TStallWatch::Watchdog().Wakeups >= from + ATimes; });
}

}  // namespace brisk::test
