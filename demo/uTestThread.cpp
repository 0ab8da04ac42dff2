#include "uTestThread.h"

namespace brisk::demo {

namespace {

constexpr const char* kFetching = ",准备从数据库领取任务!";
constexpr const char* kGotTask = ",已获得任务代码:";
constexpr const char* kTaskDone = ",任务结束!";
constexpr const char* kNoTask = ",未获得任务,线程结束";

}  // namespace

TTestThread::TTestThread(bool AAllowedActiveX) : TSimpleThread(AAllowedActiveX) {}

void TTestThread::StartThread() {
  TSimpleThread::StartThread();
  ScheduleTask();
}

void TTestThread::ScheduleTask() { ExeProcInThread(TObjectProc::Of<&TTestThread::RunTask>(this)); }

void TTestThread::DoOnTest() {
  if (FOnTest) FOnTest(*this);
}

std::string TTestThread::StatusText(const char* ASuffix) const {
  return "TestThread.TagID:" + std::to_string(TagID()) + ASuffix;
}

void TTestThread::RunTask() {
  if (WaitStop()) return;
  DoOnStatusMsg(StatusText(kFetching));
  DoOnTest();
  // Read once: the handler has returned, so its write is complete; a later
  // write by anybody else must not change what this pass reports and does.
  const std::int32_t code = TaskCode();
  if (code <= 0) {
    DoOnStatusMsg(StatusText(kNoTask));
    return;
  }
  DoOnStatusMsg(StatusText(kGotTask) + std::to_string(code));
  SleepExceptStopped(static_cast<std::uint32_t>(FSleepTime));
  DoOnStatusMsg(StatusText(kTaskDone));
  // Last, so that a pass that failed above does not come again by itself.
  ScheduleTask();
}

}  // namespace brisk::demo
