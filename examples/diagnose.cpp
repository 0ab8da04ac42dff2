// What a call-queue thread tells about its calls when they go wrong: a call
// that fails, a call that runs too long while its caller waits, code run on
// the wrong thread, and the counts of it all. Prints every report as it comes;
// exits 0 when each of them came as it should.
#include <brisk/Version.h>
#include <brisk/framework/uBriskThread.h>
#include <brisk/rtl/SyncObjs.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brisk::TBriskThread;
using brisk::TThread;
using brisk::TThreadPtr;

// Reports arrive on the failing thread and on the watchdog thread: one lock
// keeps their lines whole.
class TLog {
 public:
  void Line(const std::string& AText) {
    const std::lock_guard<std::mutex> guard(FLock);
    std::printf("%s\n", AText.c_str());
    std::fflush(stdout);
    FLines.push_back(AText);
  }
  int CountStarting(const std::string& APrefix) {
    const std::lock_guard<std::mutex> guard(FLock);
    int count = 0;
    for (const std::string& line : FLines) count += line.rfind(APrefix, 0) == 0 ? 1 : 0;
    return count;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

}  // namespace

int main() {
  std::printf("BriskThreads %s\n", BRISK_VERSION_STRING);
  TThread::NameCurrentThread("app");
  TLog log;
  std::map<std::string, long> accounts{{"alice", 100}};
  TThreadPtr<TBriskThread> ledger = TThread::Create<TBriskThread>();
  ledger->SetName("ledger");
  ledger->SetOnFailure(
      [&log](const brisk::TFailureReport& AReport) { log.Line(AReport.ToString()); });
  // Four reports are due below: the long call and our wait, each when it
  // passes the limit and when it ends.
  brisk::TEvent allReported;
  int reports = 0;  // the watchdog thread's alone
  ledger->SetStallWatch(100ms, [&log, &allReported, &reports](const brisk::TStallReport& AReport) {
    log.Line(AReport.ToString());
    if (++reports == 4) allReported.SetEvent();
  });

  // A call that fails: the report names this line and this thread. The
  // ledger has no OnDebugMsg handler, so its text report ("DebugInfo:post
  // entry", "ErrMsg:no such account") goes to standard error.
  ledger->Synchronize(
      [&accounts] {
        if (accounts.count("bob") == 0) throw std::runtime_error("no such account");
      },
      "post entry");

  // A call that outlasts the limit while we wait for it: the call and the
  // wait are reported once each, and again when they end.
  ledger->Synchronize([] { brisk::TEvent().WaitFor(300); }, "month end");

  // Code that only the ledger's own thread may run.
  try {
    ledger->AssertWorkerThread();
  } catch (const brisk::EWrongThread& E) {
    log.Line(E.what());
  }

  // Two call-queue threads whose calls would wait for each other: the wait
  // that would close the cycle is refused, naming both threads (without a
  // name or a tag, by class and number) and the line of each wait.
  TThreadPtr<TBriskThread> first = TThread::Create<TBriskThread>();
  TThreadPtr<TBriskThread> second = TThread::Create<TBriskThread>();
  first->Synchronize([&] {
    second->Synchronize([&] {
      try {
        first->Synchronize([] {});
      } catch (const brisk::EDeadlock& E) {
        log.Line(E.what());
      }
    });
  });

  // The last reports come from the watchdog thread as the call and the wait
  // end; the watch goes off once they are in.
  allReported.WaitFor(5000);
  ledger->ClearStallWatch();
  const brisk::TThreadCounters counts = ledger->Counters();
  std::printf("handed %llu, ran %llu, failed %llu, pending %llu, largest backlog %llu\n",
              static_cast<unsigned long long>(counts.Handed),
              static_cast<unsigned long long>(counts.Ran),
              static_cast<unsigned long long>(counts.Failed),
              static_cast<unsigned long long>(counts.Pending),
              static_cast<unsigned long long>(counts.LargestBacklog));

  const bool right =
      log.CountStarting("call failed on ledger: no such account") == 1 &&
      log.CountStarting("stall: ledger has run call") == 1 &&
      log.CountStarting("stall over: ledger ended call") == 1 &&
      log.CountStarting("stall: app") == 1 && log.CountStarting("stall over: app") == 1 &&
      log.CountStarting("must run on the worker of ledger") == 1 &&
      log.CountStarting("a wait that would close a cycle was refused: TBriskThread#") == 1 &&
      counts.Handed == 2 && counts.Ran == 2 && counts.Failed == 1 && counts.Pending == 0;
  std::printf("%s\n", right ? "every report came as it should" : "WRONG");
  return right ? 0 : 1;
}
