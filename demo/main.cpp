// The demonstration program: one window with a log and a Start button.
//
//   BriskThreadDemo              opens the window.
//   BriskThreadDemo --run-once   presses Start by itself, writes every log
//                                line to standard output as well and ends once
//                                both task threads have reported that they got
//                                no task.
#include <QApplication>
#include <QByteArray>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <iostream>
#include <memory>
#include <utility>

#include "uFrmBriskThread.h"

using brisk::demo::TEventLoopWake;
using brisk::demo::TFrmBriskThread;
using brisk::demo::TTaskStatus;

// The one window of the program.
TFrmBriskThread* FrmBriskThread = nullptr;

namespace {

// The last line of a task thread's run.
const QString kNoTask = QString::fromUtf8(TTaskStatus::NoTask);

// Watches the log of one run that the program started by itself: echoes the
// lines if asked, and closes the window once both task threads have reported
// that they got no task (their last line of the run).
class TRunWatcher {
 public:
  TRunWatcher(TFrmBriskThread& AWindow, bool AEcho, QString AScreenshot)
      : FWindow(AWindow), FEcho(AEcho), FScreenshot(std::move(AScreenshot)) {
    if (FEcho) Echo(QStringLiteral("memMsg"));
    QObject::connect(&FWindow, &TFrmBriskThread::LineAdded, &FWindow,
                     [this](const QString& AText) { LineAdded(AText); });
  }

  bool Failed() const { return FFailed; }

 private:
  void Echo(const QString& AText) { std::cout << AText.toStdString() << '\n' << std::flush; }

  void LineAdded(const QString& AText) {
    if (FEcho) Echo(AText);
    if (AText.endsWith(kNoTask)) FThreadsDone.insert(AText);
    if (FThreadsDone.size() < 2 || FFinishing) return;
    FFinishing = true;
    // Not from inside the hand-over that appended the line: closing waits for
    // the threads, which is for the event loop to do.
    QMetaObject::invokeMethod(
        &FWindow, [this] { Finish(); }, Qt::QueuedConnection);
  }

  void Finish() {
    if (!FScreenshot.isEmpty() && !FWindow.grab().save(FScreenshot)) {
      std::cerr << "cannot save " << FScreenshot.toStdString() << '\n';
      FFailed = true;
    }
    FWindow.close();
  }

  TFrmBriskThread& FWindow;
  const bool FEcho;
  const QString FScreenshot;
  QSet<QString> FThreadsDone;  // the distinct no-task lines seen
  bool FFinishing = false;
  bool FFailed = false;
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
  const TEventLoopWake wake;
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
  QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Press Start once and save the window to <file> after the run."),
      QStringLiteral("file"));
  screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(screenshot);
  parser.process(app);

  TFrmBriskThread window;
  FrmBriskThread = &window;
  window.show();

  std::unique_ptr<TRunWatcher> watcher;
  if (parser.isSet(runOnce) || parser.isSet(screenshot)) {
    watcher =
        std::make_unique<TRunWatcher>(window, parser.isSet(runOnce), parser.value(screenshot));
    // Pressed once the event loop runs, as a user would.
    QTimer::singleShot(0, &window, &TFrmBriskThread::Start);
  }

  const int result = QApplication::exec();
  FrmBriskThread = nullptr;
  return watcher && watcher->Failed() ? 1 : result;
}
