// Coroutines that hop between threads: a ledger thread owns the balances, an
// audit thread keeps its own log, and the main thread prints. Each transfer
// is a task (brisk::TTask) that runs its bookkeeping on the ledger thread,
// its audit entry on the audit thread after a short pause on that thread's
// timers, and its report on the main thread, with no lock of its own; the
// main thread waits for each with brisk::SyncWait, serving the hops to it
// meanwhile. Exits 0 when the books balance.
#include <brisk/framework/uBriskAwait.h>
#include <brisk/framework/uBriskThread.h>
#include <brisk/framework/uTask.h>
#include <brisk/rtl/Classes.h>
#include <brisk/rtl/SyncObjs.h>

#include <chrono>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using brisk::ResumeOn;
using brisk::ResumeOnMainThread;
using brisk::SleepFor;
using brisk::SyncWait;
using brisk::TBriskThread;
using brisk::TTask;
using brisk::TThread;
using brisk::TThreadPtr;

struct TBank {
  std::map<std::string, int> Balances;  // the ledger thread's
  std::vector<std::string> AuditLog;    // the audit thread's
  // Last, so that they end before what they touch goes.
  TThreadPtr<TBriskThread> Ledger = TThread::Create<TBriskThread>();
  TThreadPtr<TBriskThread> Audit = TThread::Create<TBriskThread>();
};

// Books the transfer on the ledger thread if the money is there; true if it was.
TTask<bool> Book(TBank& ABank, std::string AFrom, std::string ATo, int AAmount) {
  co_await ResumeOn(*ABank.Ledger, "book");
  if (ABank.Balances[AFrom] < AAmount) co_return false;
  ABank.Balances[AFrom] -= AAmount;
  ABank.Balances[ATo] += AAmount;
  co_return true;
}

TTask<> Transfer(TBank& ABank, std::string AFrom, std::string ATo, int AAmount,
                 std::vector<std::string>& AShown) {
  const bool booked = co_await Book(ABank, AFrom, ATo, AAmount);
  std::string entry = AFrom + " -> " + ATo + ": " + std::to_string(AAmount) +
                      (booked ? " booked" : " refused, not enough money");

  co_await ResumeOn(*ABank.Audit, "audit");
  co_await SleepFor(std::chrono::milliseconds(1), "audit, after a pause");
  ABank.AuditLog.push_back(entry);

  co_await ResumeOnMainThread();
  std::printf("%s\n", entry.c_str());
  AShown.push_back(std::move(entry));
}

}  // namespace

int main() {
  TBank bank;
  bank.Ledger->Synchronize([&bank] { bank.Balances = {{"alice", 1000}, {"bob", 200}}; });

  std::vector<std::string> shown;  // the main thread's
  SyncWait(Transfer(bank, "alice", "bob", 700, shown));
  SyncWait(Transfer(bank, "bob", "carol", 300, shown));
  SyncWait(Transfer(bank, "alice", "carol", 500, shown));  // only 300 left when it books

  std::map<std::string, int> balances;
  std::size_t audited = 0;
  bank.Ledger->Synchronize([&] { balances = bank.Balances; });
  bank.Audit->Synchronize([&] { audited = bank.AuditLog.size(); });
  int total = 0;
  for (const auto& [account, balance] : balances) {
    std::printf("%-6s %5d\n", account.c_str(), balance);
    total += balance;
  }
  const bool right = total == 1200 && balances["alice"] == 300 && balances["carol"] == 300 &&
                     balances["bob"] == 600 && audited == 3;
  std::printf("3 transfers, each on the ledger, audit and main threads in turn: %s\n",
              right ? "the books balance" : "WRONG");
  return right ? 0 : 1;
}
