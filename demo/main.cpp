// The demonstration program: one window with a log and a Start button.
//
//   BriskThreadDemo              opens the window.
//   BriskThreadDemo --run-once   presses Start by itself, writes every log
//                                line to standard output as well and ends once
//                                both task threads have reported that they got
//                                no task.
//   --stats                      at the end of each run (with the window or
//                                with --run-once), writes the counters of the
//                                three threads to standard output as a table,
//                                after the run's lines.
//   --stall-demo                 puts the three threads under the stall
//                                watchdog and makes one task work longer than
//                                its limit: the watchdog's reports appear in
//                                the log.
//   --trace FILE                 records every call of the run into FILE, a
//                                Chrome trace-event JSON file (ui.perfetto.dev
//                                or chrome://tracing open it).
// Without the last three, a run shows exactly what it always has; --trace
// changes no line of the log either.
#include <QApplication>
#include <QByteArray>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "brisk/framework/uTrace.h"
#include "brisk/qt/uBriskQt.h"
#include "uFrmBriskThread.h"

using brisk::demo::TFrmBriskThread;
using brisk::demo::TTaskStatus;

// The one window of the program.
TFrmBriskThread* FrmBriskThread = nullptr;

namespace {

// The last line of a task thread's run.
const QString kNoTask = QString::fromUtf8(TTaskStatus::NoTask);

// Watches the runs that the window makes and acts at the end of each: writes
// the threads' counters if asked, and, for a run that the program started by
// itself, closes the window after the first run. Echoes every log line if
// asked. A run ends once both task threads have reported, after the last
// Start, that they got no task (their last line of the run).
class TRunWatcher {
 public:
  struct TOptions {
    bool Echo = false;           // every log line to standard output as well
    bool Stats = false;          // the counters' table at the end of each run
    bool CloseAfterRun = false;  // close the window after the first run
    QString Screenshot;          // with CloseAfterRun: save the window here first
  };

  TRunWatcher(TFrmBriskThread& AWindow, TOptions AOptions)
      : FWindow(AWindow), FOptions(std::move(AOptions)) {
    if (FOptions.Echo) Echo(QStringLiteral("memMsg"));
    QObject::connect(&FWindow, &TFrmBriskThread::LineAdded, &FWindow,
                     [this](const QString& AText) { LineAdded(AText); });
    QObject::connect(&FWindow, &TFrmBriskThread::Started, &FWindow, [this] { Started(); });
    FRestPoll.setInterval(kRestPollMs);
    QObject::connect(&FRestPoll, &QTimer::timeout, &FWindow, [this] { PollRest(); });
  }

  bool Failed() const { return FFailed; }

 private:
  // How often the counters are looked at after the end of a run, and how long
  // they are given to settle: the task threads' last lines come from inside
  // their last runs, which end right after.
  static constexpr int kRestPollMs = 10;
  static constexpr std::chrono::seconds kRestPatience{10};

  static void Echo(const QString& AText) { std::cout << AText.toStdString() << '\n' << std::flush; }

  void Started() {
    // A press before the last run's counters settled: they will not settle
    // now, so they are written as they stand.
    if (FRestPoll.isActive()) WriteStats();
    FThreadsDone.clear();
    FRunEnded = false;
  }

  void LineAdded(const QString& AText) {
    if (FOptions.Echo) Echo(AText);
    if (AText.endsWith(kNoTask)) FThreadsDone.insert(AText);
    if (FThreadsDone.size() < 2 || FRunEnded || FFinishing) return;
    FRunEnded = true;
    // Not from inside the hand-over that appended the line: closing waits for
    // the threads, which is for the event loop to do.
    QMetaObject::invokeMethod(
        &FWindow, [this] { RunEnded(); }, Qt::QueuedConnection);
  }

  void RunEnded() {
    if (FOptions.Stats) {
      FRestDeadline = std::chrono::steady_clock::now() + kRestPatience;
      FLastTable.clear();
      FRestPoll.start();
      PollRest();
      return;
    }
    AfterRun();
  }

  void PollRest() {
    if (!FRestPoll.isActive()) return;
    // Closed meanwhile: the threads and their counters are gone.
    if (FWindow.ThreadsReleased()) {
      FRestPoll.stop();
      return;
    }
    // At rest, and counted: a worker marks a run ended a moment before it
    // counts it, so the counts must also have stood still for one interval.
    const std::string table = TFrmBriskThread::CountersTable(FWindow.Counters());
    const bool settled = FWindow.ThreadsAtRest() && table == FLastTable;
    FLastTable = table;
    if (!settled && std::chrono::steady_clock::now() < FRestDeadline) return;
    WriteStats();
    AfterRun();
  }

  void WriteStats() {
    FRestPoll.stop();
    ++FRuns;
    const bool atRest = FWindow.ThreadsAtRest();
    std::cout << "counters after run " << FRuns << (atRest ? "" : " (the threads were still busy)")
              << ":\n"
              << TFrmBriskThread::CountersTable(FWindow.Counters()) << std::flush;
  }

  void AfterRun() {
    if (!FOptions.CloseAfterRun || FFinishing) return;
    FFinishing = true;
    if (!FOptions.Screenshot.isEmpty() && !FWindow.grab().save(FOptions.Screenshot)) {
      std::cerr << "cannot save " << FOptions.Screenshot.toStdString() << '\n';
      FFailed = true;
    }
    FWindow.close();
  }

  TFrmBriskThread& FWindow;
  const TOptions FOptions;
  QSet<QString> FThreadsDone;  // the distinct no-task lines seen since the last Start
  bool FRunEnded = false;      // the run since the last Start has ended
  bool FFinishing = false;
  bool FFailed = false;
  int FRuns = 0;  // runs whose counters were written
  QTimer FRestPoll;
  std::chrono::steady_clock::time_point FRestDeadline;
  std::string FLastTable;  // the counters at the previous look
};

// Without a display Qt cannot start its usual platform. `--help` and
// `--run-once` need no screen, so they go to the offscreen platform there;
// opening the window still needs a display and says so.
void UseOffscreenWithoutDisplay(int argc, char* argv[]) {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
      qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
    return;
  }
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg == "--help" || arg == "-h" || arg == "--run-once") {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      return;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  UseOffscreenWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  // Task threads hand their lines to the main thread through the event loop.
  const brisk::qt::TMainThreadWake wake(app);
  QApplication::setApplicationName(QStringLiteral("BriskThreadDemo"));
  // The name of the installed menu entry, by which a Wayland desktop finds the
  // program's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("BriskThreadDemo"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Two task threads fetch task codes through one call-queue thread."));
  parser.addHelpOption();
  const QCommandLineOption runOnce(
      QStringLiteral("run-once"),
      QStringLiteral("Press Start once, write every log line to standard output as well, and exit "
                     "when both task threads have got no task."));
  parser.addOption(runOnce);
  const QCommandLineOption stats(
      QStringLiteral("stats"),
      QStringLiteral("At the end of each run, write the counters of the call-queue thread and "
                     "the task threads to standard output as a table (after the run's lines)."));
  parser.addOption(stats);
  const QCommandLineOption stallDemo(
      QStringLiteral("stall-demo"),
      QStringLiteral("Watch the threads for stalls and make one task work longer than the "
                     "limit, so that the watchdog's reports appear in the log."));
  parser.addOption(stallDemo);
  const QCommandLineOption trace(
      QStringLiteral("trace"),
      QStringLiteral("Record every call into <file>, a trace that ui.perfetto.dev and "
                     "chrome://tracing open."),
      QStringLiteral("file"));
  parser.addOption(trace);
  QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Press Start once and save the window to <file> after the run."),
      QStringLiteral("file"));
  screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(screenshot);
  parser.process(app);

  // Before the window makes its threads, so that the trace sees all of them.
  if (parser.isSet(trace)) {
    try {
      brisk::StartTrace(parser.value(trace).toStdString());
    } catch (const std::exception& E) {
      std::cerr << E.what() << '\n';
      return 2;
    }
  }

  TFrmBriskThread window;
  FrmBriskThread = &window;
  window.show();

  if (parser.isSet(stallDemo)) window.WatchForStalls({});

  std::unique_ptr<TRunWatcher> watcher;
  const bool pressOnce = parser.isSet(runOnce) || parser.isSet(screenshot);
  if (pressOnce || parser.isSet(stats)) {
    watcher = std::make_unique<TRunWatcher>(
        window, TRunWatcher::TOptions{.Echo = parser.isSet(runOnce),
                                      .Stats = parser.isSet(stats),
                                      .CloseAfterRun = pressOnce,
                                      .Screenshot = parser.value(screenshot)});
  }
  // Pressed once the event loop runs, as a user would.
  if (pressOnce) QTimer::singleShot(0, &window, &TFrmBriskThread::Start);

  const int result = QApplication::exec();
  FrmBriskThread = nullptr;
  if (brisk::TraceRunning()) {
    try {
      const brisk::TTraceSummary summary = brisk::StopTrace();
      if (summary.Dropped != 0) std::cerr << "the trace dropped " << summary.Dropped << " events\n";
    } catch (const std::exception& E) {
      std::cerr << E.what() << '\n';
      return 2;
    }
  }
  return watcher && watcher->Failed() ? 1 : result;
}
