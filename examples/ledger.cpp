// A ledger kept by one call-queue thread: several producer threads book
// deposits into it with Queue, a worker thread of our own computes a bonus and
// books it from its own thread, and the main thread reads the balances back
// with Synchronize. Prints the version it was built against and what
// happened; exits 0 when every total is right.
#include <brisk/Version.h>
#include <brisk/framework/uBriskThread.h>
#include <brisk/framework/uSimpleThread.h>
#include <brisk/rtl/SyncObjs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using brisk::TBriskThread;
using brisk::TThread;
using brisk::TThreadPtr;

// Sums 1..N in its own thread each time it is handed the job.
class TSumWorker : public brisk::TSimpleThread {
 public:
  // Hands the job over and returns at once; `AFinished` runs in the worker
  // thread with the sum. One job at a time: the caller waits for the result
  // before it hands over the next.
  void SumUpTo(std::uint64_t ALimit, std::function<void(std::uint64_t)> AFinished) {
    // Written before the hand-over, which publishes them to the worker.
    FLimit = ALimit;
    FFinished = std::move(AFinished);
    StartThread();
    ExeProcInThread(TObjectProc::Of<&TSumWorker::Run>(this));
  }

 private:
  void Run() {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 1; i <= FLimit && !WaitStop(); ++i) sum += i;
    FFinished(sum);
  }

  std::uint64_t FLimit = 0;                      // written by the owner before a hand-over
  std::function<void(std::uint64_t)> FFinished;  // likewise
};

}  // namespace

int main() {
  std::printf("BriskThreads %s\n", BRISK_VERSION_STRING);
  // Only the ledger thread touches `balances` until the Synchronize below.
  std::map<std::string, std::uint64_t> balances;
  TThreadPtr<TBriskThread> ledger = TThread::Create<TBriskThread>();

  constexpr int kProducers = 4;
  constexpr int kDepositsEach = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ledger, &balances, p] {
      const std::string account = "account-" + std::to_string(p);
      for (int i = 0; i < kDepositsEach; ++i) {
        ledger->Queue([&balances, account] { balances[account] += 10; }, "deposit");
      }
    });
  }
  for (std::thread& producer : producers) producer.join();

  // The worker books its bonus straight from its own thread, and we wait for
  // the booking to have run before we go on.
  brisk::TEvent bonusBooked;
  TThreadPtr<TSumWorker> worker = TThread::Create<TSumWorker>();
  worker->SumUpTo(100, [&ledger, &balances, &bonusBooked](std::uint64_t ASum) {
    ledger->Synchronize([&balances, ASum] { balances["bonus"] += ASum; }, "bonus");
    bonusBooked.SetEvent();
  });
  bonusBooked.WaitFor();

  // Every queued deposit has run before this call: calls run in arrival order.
  std::map<std::string, std::uint64_t> snapshot;
  ledger->Synchronize([&] { snapshot = balances; }, "read back");

  bool right = snapshot.size() == kProducers + 1u && snapshot.count("bonus") == 1 &&
               snapshot.at("bonus") == 5050;
  for (const auto& [account, balance] : snapshot) {
    std::printf("%-10s %6llu\n", account.c_str(), static_cast<unsigned long long>(balance));
    if (account != "bonus") right = right && balance == 10u * kDepositsEach;
  }
  std::printf("%d producers queued %d deposits; the worker booked a bonus of 1+..+100: %s\n",
              kProducers, kProducers * kDepositsEach, right ? "all totals right" : "WRONG");
  return right ? 0 : 1;
}
