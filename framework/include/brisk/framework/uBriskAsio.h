// TAsioExecutor: a call-queue thread as an executor for Boost.Asio (1.74 or
// later). Header-only and optional: include it only where Boost's headers
// are available; the framework itself does not need Boost.
//
//   brisk::TAsioExecutor ex(*calls);
//   asio::post(ex, f);                         // f runs as a call on `calls`
//   asio::dispatch(ex, f);                     // in place when already there
//   timer.async_wait(asio::bind_executor(ex, handler));  // completes on `calls`
//   asio::co_spawn(ex, task(), asio::detached);          // runs on `calls`
//
// It is an executor of Asio's standard model (execution::execute, query,
// require, prefer) and converts to asio::any_io_executor, so it goes wherever
// Asio takes an executor. Every function that it runs elsewhere goes through
// TBriskThread::Queue: functions run one at a time on the call-queue thread,
// in FIFO order with its other calls; one handed over before another is
// handed over runs first; what the caller wrote before is visible to it.
//
// Properties:
//  - blocking.possibly (the default, and what asio::dispatch prefers): called
//    on the call-queue thread, execute runs the function in place before it
//    returns; from any other thread it queues the function.
//  - blocking.never (what asio::post and asio::defer require): always queued,
//    also from the call-queue thread itself.
//  - context: one asio::execution_context shared by every TAsioExecutor and
//    never destroyed (as asio::system_executor has its system_context). Asio
//    keeps its services there (a strand's, for instance); the call-queue
//    thread is not an execution context of its own.
//  - outstanding_work, relationship, allocator: accepted by asio::prefer and
//    ignored. There is no `run` to keep busy: the thread serves calls until
//    its owner releases it.
//
// Failures: a queued function that raises a std::exception is reported as a
// failing call through the thread's `OnDebugMsg`, with an empty debug text
// ("DebugInfo:" CR LF "ErrMsg:<what()>"), and the thread goes on; one that
// runs in place raises to its caller (the call that dispatched it).
//
// The thread ending: functions still queued when the thread ends are
// destroyed without running, and so is a function handed over after its loop
// has ended (execute then returns normally). This is how Asio abandons work:
// destroying the handler of a co_spawn coroutine destroys its frames, and its
// completion handler is not called.
//
// Requires: the TBriskThread object outlives every use of the executors that
// name it, as an io_context outlives its executors.
//
// Thread safety: an executor may be copied and used from any thread.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "brisk/framework/uBriskThread.h"
#include "brisk/rtl/Procs.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {

namespace detail {

// The execution context that every TAsioExecutor reports. Never destroyed:
// call-queue threads and their handlers may outlive `main`.
inline boost::asio::execution_context& SharedAsioContext() noexcept {
  static auto* const context = new boost::asio::execution_context;
  return *context;
}

// A function that Asio hands over, as a call: always invoked when it runs,
// whatever it converts to.
template <class Function>
struct TAsioCall {
  Function FFunction;
  void operator()() { FFunction(); }
};

}  // namespace detail

class TAsioExecutor {
 public:
  explicit TAsioExecutor(TBriskThread& AThread) noexcept : FThread(&AThread) {}

  TBriskThread& Thread() const noexcept { return *FThread; }

  template <class Function>
  void execute(Function&& AFunction) const {
    using TFunction = std::decay_t<Function>;
    // On the worker once its queue has closed, the function goes to Queue,
    // which refuses it like any hand-over then.
    if (!FNeverBlocks && FThread->RunsCallsInPlace()) {
      // Invoked on a copy of its own, as Asio's own executors do.
      TFunction function(std::forward<Function>(AFunction));
      function();
      return;
    }
    try {
      FThread->Queue(
          TThreadProcedure(detail::TAsioCall<TFunction>{std::forward<Function>(AFunction)}));
    } catch (const EThreadEnded&) {
      // Refused: the function went with the refused call, unrun, as if the
      // thread had dropped it at its end.
    }
  }

  TAsioExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return TAsioExecutor(FThread, false);
  }
  TAsioExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return TAsioExecutor(FThread, true);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return FNeverBlocks
               ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
               : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  static boost::asio::execution_context& query(boost::asio::execution::context_t) noexcept {
    return detail::SharedAsioContext();
  }

  friend bool operator==(const TAsioExecutor& ALeft, const TAsioExecutor& ARight) noexcept {
    return ALeft.FThread == ARight.FThread && ALeft.FNeverBlocks == ARight.FNeverBlocks;
  }
  friend bool operator!=(const TAsioExecutor& ALeft, const TAsioExecutor& ARight) noexcept {
    return !(ALeft == ARight);
  }

 private:
  TAsioExecutor(TBriskThread* AThread, bool ANeverBlocks) noexcept
      : FThread(AThread), FNeverBlocks(ANeverBlocks) {}

  TBriskThread* FThread;
  bool FNeverBlocks = false;
};

}  // namespace brisk
