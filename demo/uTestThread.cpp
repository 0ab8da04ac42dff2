#include "uTestThread.h"

namespace brisk::demo {

std::string TTaskStatus::Line(std::int32_t ATagID, std::string_view AStage) {
  std::string line(Prefix);
  line += std::to_string(ATagID);
  line += AStage;
  return line;
}

TTestThread::TTestThread(bool AAllowedActiveX) : TSimpleThread(AAllowedActiveX) {}

void TTestThread::StartThread() {
  TSimpleThread::StartThread();
  ScheduleTask();
}

void TTestThread::ScheduleTask(TSourceLocation AWhere) {
  ExeProcInThread(TObjectProc::Of<&TTestThread::RunTask>(this), AWhere);
}

void TTestThread::DoOnTest() {
  if (FOnTest) FOnTest(*this);
}

void TTestThread::RunTask() {
  if (WaitStop()) return;
  DoOnStatusMsg(TTaskStatus::Line(TagID(), TTaskStatus::Fetching));
  DoOnTest();
  // Read once: the handler has returned, so its write is complete; a later
  // write by anybody else must not change what this pass reports and does.
  const std::int32_t code = TaskCode();
  if (code <= 0) {
    DoOnStatusMsg(TTaskStatus::Line(TagID(), TTaskStatus::NoTask));
    return;
  }
  DoOnStatusMsg(TTaskStatus::Line(TagID(), TTaskStatus::GotTask) + std::to_string(code));
  SleepExceptStopped(static_cast<std::uint32_t>(FSleepTime));
  DoOnStatusMsg(TTaskStatus::Line(TagID(), TTaskStatus::TaskDone));
  // Last, so that a pass that failed above does not come again by itself.
  ScheduleTask();
}

}  // namespace brisk::demo
