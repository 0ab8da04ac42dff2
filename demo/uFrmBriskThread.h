// TFrmBriskThread: the demonstration's window. It owns one call-queue thread
// and two simulated task threads, deals out task codes from a counter of its
// own, and shows every status and debug message of the task threads as a line
// of its log.
//
// Start resets the counter to 0 and starts task thread 1, then task thread 2.
// Each pass of a task thread asks for a task through the call-queue thread,
// which counts the counter up by one and hands out that value, or 0 once the
// value exceeds 9. An undisturbed run after one press therefore deals the
// codes 1 to 9, one 0 to each thread, appends 31 lines and leaves the counter
// at 11.
//
// Threads: the window lives on the main thread. A task thread's message is
// handed to the main thread with `TThread::Synchronize` and the task thread
// waits until the line is appended, so each thread's lines appear in the
// order it sent them. Those hand-overs need the main thread's event loop to
// run them: a `brisk::qt::TMainThreadWake` must live beside the application
// object while the window runs.
//
// Closing and destruction: closing the window (or destroying it unclosed)
// appends no further line and ends all three threads: it asks both task
// threads to stop, so that their working sleeps end within one 50 ms step,
// waits for them while it keeps running the hand-overs that they wait for,
// and ends the call-queue thread last, since a task thread may be blocked in
// it. The window must go before the application object does.
//
// Diagnostics, for the program's switches: `Counters` gives what each of the
// three threads has done so far; `WatchForStalls` puts the threads under the
// stall watchdog and makes one task work longer than its limit, so that the
// watchdog's reports appear in the log. Neither changes a line of an ordinary
// run.
#pragma once

#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisk/framework/uBriskThread.h"
#include "brisk/framework/uDiagnostics.h"
#include "brisk/framework/uStallWatch.h"
#include "uTestThread.h"

QT_BEGIN_NAMESPACE
namespace Ui {
class TFrmBriskThread;
}
QT_END_NAMESPACE

namespace brisk::demo {

class TFrmBriskThread : public QWidget {
  Q_OBJECT

 public:
  // Working time of one task of each task thread, in ms. The program uses the
  // defaults; tests pass shorter ones.
  struct TWorkTimes {
    std::int32_t Thread1 = 1000;
    std::int32_t Thread2 = 1500;
  };

  explicit TFrmBriskThread(QWidget* AParent = nullptr);
  explicit TFrmBriskThread(TWorkTimes ATimes, QWidget* AParent = nullptr);
  ~TFrmBriskThread() override;

  // The task counter, for tests and the run-once mode: 11 after an
  // undisturbed run.
  std::int32_t TaskCounter() const { return FTaskCode.load(); }
  // True once the window has ended and released its threads.
  bool ThreadsReleased() const { return !FDataThread && !FTestThread1 && !FTestThread2; }

  // One thread's counters, under the thread's name.
  struct TThreadCountersRow {
    std::string Thread;
    TThreadCounters Counters;
  };
  // The counters of the call-queue thread, then of task threads 1 and 2,
  // since they were created. Main thread, while the threads live (not once
  // the window has closed).
  std::vector<TThreadCountersRow> Counters() const;
  // True when none of the three threads runs anything or has anything
  // pending: after a run, the counters have settled. Main thread, while the
  // threads live.
  bool ThreadsAtRest() const;
  // The counters as a table, one row per thread (see Counters), for people:
  //   thread  pending  handed  ran  failed  dropped  withdrawn  refused  largest backlog
  static std::string CountersTable(const std::vector<TThreadCountersRow>& ARows);

  // The stall demonstration: the task that gets the code `StalledTask` works
  // `StalledWorkTime` ms instead of its thread's usual time, longer than the
  // watchdog's `Limit`, which the usual times of both threads stay below.
  struct TStallDemo {
    std::int32_t StalledTask = 5;
    std::int32_t StalledWorkTime = 4000;
    std::chrono::milliseconds Limit{2500};
  };
  // Watches all three threads with `ADemo.Limit` and appends each report of
  // the watchdog (TStallReport::ToString) to the log as a line of its own.
  // Main thread, before the first Start.
  void WatchForStalls(TStallDemo ADemo);

 public slots:
  // What the Start button does: resets the task counter and starts task
  // thread 1, then task thread 2. Does nothing once the window is closing.
  void Start();

 signals:
  // Emitted on the main thread by each Start that starts the task threads,
  // before it starts them.
  void Started();
  // Emitted on the main thread with every text appended to the log, right
  // after it has been appended. The initial "memMsg" is not appended, so it
  // does not come through here.
  void LineAdded(const QString& AText);

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  void FormCreate(TWorkTimes ATimes);
  // A TOnTest handler: runs in the asking task thread.
  void OnTest(TTestThread& Sender);
  // A TOnStatusMsg handler: runs in the thread that sends the message.
  void OnThreadMsg(const std::string& AMsg);
  // Main thread only.
  void AddMsg(const std::string& AMsg);
  // A TOnStall handler: runs on the watchdog's thread.
  void OnStall(const TStallReport& AReport);
  void ReleaseThreads();
  // The call-queue thread, then task threads 1 and 2; null once released.
  std::array<TSimpleThread*, 3> Threads() const;

  std::unique_ptr<Ui::TFrmBriskThread> FUi;
  // Reset by the main thread, counted up and read in one step by the
  // call-queue thread.
  std::atomic<std::int32_t> FTaskCode{0};
  TThreadPtr<TBriskThread> FDataThread;
  TThreadPtr<TTestThread> FTestThread1;
  TThreadPtr<TTestThread> FTestThread2;
  const TWorkTimes FWorkTimes;
  // Set by WatchForStalls before the first Start; read by the call-queue
  // thread afterwards.
  std::optional<TStallDemo> FStallDemo;
  // Set when the window starts to close; main thread only.
  bool FClosing = false;
};

}  // namespace brisk::demo
