// TTestThread: a simulated task thread. It stands for a thread that fetches
// jobs from a shared source and works on them one after the other.
//
// Passes: `StartThread` arms one pass of the task body in the worker thread.
// A pass announces that it is about to fetch a task, asks its owner for one
// through `OnTest` and then
//   - with a `TaskCode` greater than 0: reports the code, works on it by
//     sleeping `SleepTime` ms in 50 ms steps that `StopThread` cuts short,
//     reports the end of the task and arms the next pass itself;
//   - with a `TaskCode` of 0 or less: reports that no task came and arms
//     nothing; the worker parks until the next `StartThread`.
// A pass that begins while `WaitStop` is set does nothing and arms nothing.
// Every stage goes out through `OnStatusMsg`, in the worker thread, as one of
// the lines of `TTaskStatus` below:
//   "TestThread.TagID:<TagID>,准备从数据库领取任务!"
//   "TestThread.TagID:<TagID>,已获得任务代码:<TaskCode>"
//   "TestThread.TagID:<TagID>,任务结束!"
//   "TestThread.TagID:<TagID>,未获得任务,线程结束"
//
// Wake-ups merge (see TSimpleThread): any number of `StartThread` calls before
// a pass begins give one pass; one made during a pass gives exactly one more
// pass after it, which coincides with the pass's own re-arm when it got a task.
//
// Failures: a failure of the status callback or of the `OnTest` handler ends
// the pass; the worker loop reports it through `OnDebugMsg` and, since the
// re-arm is the pass's last step, the thread parks until `StartThread`.
//
// Thread safety: `StartThread`, `StopThread` and `TaskCode` / `SetTaskCode`
// may be used from any thread; the `OnTest` handler writes `TaskCode`,
// possibly from a third thread, before it returns, and the pass reads it only
// after the handler has returned. `OnTest` and the inherited callbacks and
// `TagID` are set by the owner before the first `StartThread`; so is
// `SleepTime`, which the `OnTest` handler may change as well (as it may
// `TaskCode`): the pass reads it after the handler has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "brisk/framework/uSimpleThread.h"

namespace brisk::demo {

class TTestThread;

// The status lines of a pass: `Prefix`, the thread's TagID, then one of the
// stage texts (`GotTask` followed by the code). Written here once, for the
// task thread, the window's program and the window tests that read the log.
// The tests of the task thread itself and of the run-once output spell the
// lines out instead, so that a changed text cannot pass unnoticed.
struct TTaskStatus {
  static constexpr std::string_view Prefix = "TestThread.TagID:";
  static constexpr std::string_view Fetching = ",准备从数据库领取任务!";
  static constexpr std::string_view GotTask = ",已获得任务代码:";
  static constexpr std::string_view TaskDone = ",任务结束!";
  static constexpr std::string_view NoTask = ",未获得任务,线程结束";

  // `Prefix`, `ATagID` and `AStage`.
  static std::string Line(std::int32_t ATagID, std::string_view AStage);
};

// Asked for a task in every pass, in the task thread; gives one by setting
// `Sender.SetTaskCode`. A handler that leaves the code alone keeps the code of
// the previous pass in place.
using TOnTest = std::function<void(TTestThread& Sender)>;

class TTestThread : public TSimpleThread {
 public:
  // Clears `WaitStop`, then arms a pass.
  void StartThread() override;

  // Working time of one task in ms; a negative value is taken as unsigned, so
  // -1 stands for 4294967295 ms that in practice only `StopThread` ends.
  std::int32_t SleepTime() const { return FSleepTime; }
  void SetSleepTime(std::int32_t AValue) { FSleepTime = AValue; }

  const TOnTest& OnTest() const { return FOnTest; }
  void SetOnTest(TOnTest AValue) { FOnTest = std::move(AValue); }

  // The code of the task last handed over: greater than 0 is a task, 0 or
  // less is none. Only the `OnTest` handler writes it; the thread never
  // resets it.
  std::int32_t TaskCode() const { return FTaskCode.load(std::memory_order_acquire); }
  void SetTaskCode(std::int32_t AValue) { FTaskCode.store(AValue, std::memory_order_release); }

 protected:
  explicit TTestThread(bool AAllowedActiveX = false);

 private:
  friend class TThread;

  // The task body: one pass, in the worker thread.
  void RunTask();
  // Hands `RunTask` to the worker loop and wakes it. `AWhere`, the line that
  // asks for the pass (a start or a re-arm), is the pass's origin in the
  // thread's diagnostics.
  void ScheduleTask(TSourceLocation AWhere = TSourceLocation::current());
  // Calls `OnTest(*this)` if a handler is set.
  void DoOnTest();

  std::int32_t FSleepTime = 0;
  TOnTest FOnTest;
  std::atomic<std::int32_t> FTaskCode{0};
};

}  // namespace brisk::demo
