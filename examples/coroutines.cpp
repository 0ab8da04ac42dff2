// Coroutines that hop between threads: a ledger thread owns the balances, an
// audit thread keeps its own log, and the main thread prints. Each transfer
// is a coroutine that runs its bookkeeping on the ledger thread, its audit
// entry on the audit thread and its report on the main thread, with no lock
// of its own. Exits 0 when the books balance.
#include <brisk/framework/uBriskAwait.h>
#include <brisk/framework/uBriskThread.h>
#include <brisk/rtl/Classes.h>
#include <brisk/rtl/SyncObjs.h>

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
using brisk::TBriskThread;
using brisk::TThread;
using brisk::TThreadPtr;

// A coroutine that starts when awaited and hands its result (or its failure)
// to the coroutine that awaits it, which goes on in whatever thread the task
// finished.
template <class T>
class TTask {
 public:
  struct promise_type {
    std::optional<T> Result;
    std::exception_ptr Failure;
    std::coroutine_handle<> Awaiting;

    TTask get_return_object() {
      return TTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct TBackToAwaiting {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> AFrame) noexcept {
          return AFrame.promise().Awaiting;
        }
        void await_resume() noexcept {}
      };
      return TBackToAwaiting{};
    }
    void return_value(T AValue) { Result = std::move(AValue); }
    void unhandled_exception() { Failure = std::current_exception(); }
  };

  TTask(TTask&& AOther) noexcept : FFrame(std::exchange(AOther.FFrame, nullptr)) {}
  TTask& operator=(TTask&&) = delete;
  ~TTask() {
    if (FFrame) FFrame.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> AAwaiting) noexcept {
    FFrame.promise().Awaiting = AAwaiting;
    return FFrame;
  }
  T await_resume() {
    if (FFrame.promise().Failure) std::rethrow_exception(FFrame.promise().Failure);
    return std::move(*FFrame.promise().Result);
  }

 private:
  explicit TTask(std::coroutine_handle<promise_type> AFrame) : FFrame(AFrame) {}
  std::coroutine_handle<promise_type> FFrame;
};

// A coroutine that starts at once and frees itself at its end.
struct TDetached {
  struct promise_type {
    TDetached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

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

TDetached Transfer(TBank& ABank, std::string AFrom, std::string ATo, int AAmount,
                   std::vector<std::string>& AShown) {
  const bool booked = co_await Book(ABank, AFrom, ATo, AAmount);
  std::string entry = AFrom + " -> " + ATo + ": " + std::to_string(AAmount) +
                      (booked ? " booked" : " refused, not enough money");

  co_await ResumeOn(*ABank.Audit, "audit");
  ABank.AuditLog.push_back(entry);

  co_await ResumeOnMainThread();
  std::printf("%s\n", entry.c_str());
  AShown.push_back(std::move(entry));
}

}  // namespace

int main() {
  TBank bank;
  bank.Ledger->Synchronize([&bank] { bank.Balances = {{"alice", 1000}, {"bob", 200}}; });

  // A minimal event loop for the main thread: wakes when a call is handed
  // over, then runs what is there.
  brisk::TEvent wake;
  TThread::SetWakeMainThread([&wake] { wake.SetEvent(); });

  std::vector<std::string> shown;  // the main thread's
  Transfer(bank, "alice", "bob", 700, shown);
  Transfer(bank, "bob", "carol", 300, shown);
  Transfer(bank, "alice", "carol", 500, shown);  // only 300 left by the time it books
  while (shown.size() < 3) {
    wake.WaitFor(1000);
    wake.ResetEvent();  // before running: a call handed over meanwhile wakes us again
    TThread::CheckSynchronize();
  }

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
