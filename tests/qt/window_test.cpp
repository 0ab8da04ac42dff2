// The window on Qt's offscreen platform, driven through its real Start button.
// Waits spin the event loop (QTRY_*), which is what runs the task threads'
// hand-overs to the main thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <memory>

#include "DemoLog.h"
#include "brisk/qt/uBriskQt.h"
#include "uFrmBriskThread.h"

using brisk::demo::TFrmBriskThread;
using namespace brisk::demo::test;

namespace {

constexpr int kPatienceMs = 60000;

QPlainTextEdit* Log(TFrmBriskThread& AWindow) {
  return AWindow.findChild<QPlainTextEdit*>(QStringLiteral("memMsg"));
}
QPushButton* StartButton(TFrmBriskThread& AWindow) {
  return AWindow.findChild<QPushButton*>(QStringLiteral("btnStart"));
}
QStringList Lines(TFrmBriskThread& AWindow) {
  return Log(AWindow)->toPlainText().split(QLatin1Char('\n'));
}

int NoTaskLinesFrom(TFrmBriskThread& AWindow, int AFirst) {
  const QStringList lines = Lines(AWindow);
  int count = 0;
  for (int i = AFirst; i < lines.size(); ++i) count += lines[i].endsWith(kNoTask);
  return count;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  void Open(TFrmBriskThread::TWorkTimes ATimes) {
    FWindow = std::make_unique<TFrmBriskThread>(ATimes);
    FWindow->show();
  }

  void ClickStart() { QTest::mouseClick(StartButton(*FWindow), Qt::LeftButton); }

  // Waits until both threads have reported a pass without a task in the lines
  // from `AFirst` on: the end of an undisturbed run.
  bool WaitForRunEnd(int AFirst) {
    return QTest::qWaitFor([&] { return NoTaskLinesFrom(*FWindow, AFirst) >= 2; }, kPatienceMs);
  }

  std::unique_ptr<TFrmBriskThread> FWindow;

 private slots:
  void cleanup() { FWindow.reset(); }

  void startsWithTheLayoutOfTheForm() {
    Open({});
    QCOMPARE(FWindow->windowTitle(), QStringLiteral("FrmBriskThread"));
    QCOMPARE(FWindow->size(), QSize(491, 470));
    QPlainTextEdit* log = Log(*FWindow);
    QPushButton* start = StartButton(*FWindow);
    QVERIFY(log != nullptr);
    QVERIFY(start != nullptr);
    QCOMPARE(log->geometry(), QRect(8, 208, 475, 254));
    QCOMPARE(start->geometry(), QRect(40, 56, 75, 25));
    QCOMPARE(start->text(), QStringLiteral("Start"));
    QCOMPARE(Lines(*FWindow), QStringList{QStringLiteral("memMsg")});
    QVERIFY(!log->isReadOnly());
    QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(FWindow->font().pixelSize(), 11);
    // Tab order: the log first, then the button.
    QStringList order;
    for (QWidget* w = log; order.size() < 2; w = w->nextInFocusChain()) {
      if (w == log || w == start) order << w->objectName();
      if (w->nextInFocusChain() == log) break;
    }
    QCOMPARE(order, (QStringList{QStringLiteral("memMsg"), QStringLiteral("btnStart")}));
    QCOMPARE(FWindow->TaskCounter(), 0);
  }

  void oneClickDealsTheNineCodesIn31Lines() {
    Open({0, 50});
    QSignalSpy added(FWindow.get(), &TFrmBriskThread::LineAdded);
    ClickStart();
    QVERIFY(WaitForRunEnd(1));

    const QStringList lines = Lines(*FWindow);
    QCOMPARE(lines.first(), QStringLiteral("memMsg"));
    // Every appended line was announced, in the order of the log.
    QStringList announced;
    for (const QList<QVariant>& signal : added) announced << signal.at(0).toString();
    QCOMPARE(announced, lines.mid(1));
    const TRunLog run(lines.mid(1));
    QVERIFY2(run.Error.isEmpty(), qPrintable(run.Describe()));
    QCOMPARE(lines.size(), 1 + 31);
    run.CheckOneRun();
    if (QTest::currentTestFailed()) return;
    QCOMPARE(FWindow->TaskCounter(), 11);
    // The log follows its newest line.
    QScrollBar* bar = Log(*FWindow)->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
  }

  void startSlotRunsAsThePressDoes() {
    Open({0, 50});
    FWindow->Start();
    QVERIFY(WaitForRunEnd(1));
    const TRunLog run(Lines(*FWindow).mid(1));
    QVERIFY2(run.Error.isEmpty(), qPrintable(run.Describe()));
    QCOMPARE(run.Got, 9);
    QCOMPARE(run.NoTask, 2);
    QVERIFY2(run.EachThreadRanOneStretchOfPasses(), qPrintable(run.Describe()));
    QCOMPARE(FWindow->TaskCounter(), 11);
  }

  void secondClickAfterARunDealsTheCodesAgain() {
    Open({0, 50});
    ClickStart();
    QVERIFY(WaitForRunEnd(1));
    const int firstRunEnd = Lines(*FWindow).size();

    ClickStart();
    QVERIFY(WaitForRunEnd(firstRunEnd));
    const QStringList lines = Lines(*FWindow);
    const TRunLog second(lines.mid(firstRunEnd));
    QVERIFY2(second.Error.isEmpty(), qPrintable(second.Describe()));
    QCOMPARE(lines.size() - firstRunEnd, 31);
    for (int code = 1; code <= 9; ++code) QCOMPARE(second.CodeCounts.value(code), 1);
    QVERIFY2(second.EachThreadRanOneStretchOfPasses(), qPrintable(second.Describe()));
    QCOMPARE(FWindow->TaskCounter(), 11);
  }

  void clickDuringARunStartsTheCodesAgain() {
    Open({100, 150});
    ClickStart();
    // Code 3 shown: the run is under way and far from its end. Until the
    // event loop runs again, each thread gets at most one more code, so no
    // thread has been told "no task" before the second click.
    QVERIFY(QTest::qWaitFor(
        [&] { return Lines(*FWindow).join(QLatin1Char('\n')).contains(kGotTask + "3"); },
        kPatienceMs));
    ClickStart();
    QVERIFY(WaitForRunEnd(1));

    const QStringList lines = Lines(*FWindow);
    const TRunLog run(lines.mid(1));
    QVERIFY2(run.Error.isEmpty(), qPrintable(run.Describe()));
    // The presses merged into the passes under way: each thread ran one
    // stretch of passes and stopped once.
    QVERIFY2(run.EachThreadRanOneStretchOfPasses(), qPrintable(run.Describe()));
    QCOMPARE(run.NoTask, 2);
    // Codes 1..k were dealt before the reset and 1..9 after it.
    int dealtTwice = 0;
    while (dealtTwice < 9 && run.CodeCounts.value(dealtTwice + 1) == 2) ++dealtTwice;
    QVERIFY2(dealtTwice >= 3, qPrintable(run.Describe()));
    for (int code = 1; code <= 9; ++code)
      QCOMPARE(run.CodeCounts.value(code), code <= dealtTwice ? 2 : 1);
    QCOMPARE(run.CodeCounts.size(), 9);
    QCOMPARE(run.Fetching, run.Got + 2);
    QCOMPARE(FWindow->TaskCounter(), 11);
  }

  void closingDuringARunAddsNoLineAndEndsTheThreads() {
    // A minute per task: closing has to cut the work short.
    Open({60000, 60000});
    ClickStart();
    QVERIFY(QTest::qWaitFor(
        [&] { return Lines(*FWindow).join(QLatin1Char('\n')).count(kGotTask) == 2; }, kPatienceMs));
    const QStringList before = Lines(*FWindow);

    QElapsedTimer closing;
    closing.start();
    QVERIFY(FWindow->close());
    qInfo("closed in %lld ms", static_cast<long long>(closing.elapsed()));
    QVERIFY(closing.elapsed() < 30000);
    QVERIFY(FWindow->ThreadsReleased());
    // Both threads sent ",任务结束!" on their way out; neither line shows.
    QCOMPARE(Lines(*FWindow), before);
    // The hand-overs' wake-ups still queued in the event loop find nothing.
    QCoreApplication::processEvents();
    QCOMPARE(Lines(*FWindow), before);
    // A click on the closed window starts nothing.
    ClickStart();
    QCOMPARE(Lines(*FWindow), before);
  }

  void closingWhileAThreadWaitsToAppendEnds() {
    Open({0, 0});
    ClickStart();
    // Without the event loop the task threads soon block in their first
    // hand-over to the main thread: closing has to run it, not wait on it.
    QVERIFY(FWindow->close());
    QVERIFY(FWindow->ThreadsReleased());
    QCOMPARE(Lines(*FWindow), QStringList{QStringLiteral("memMsg")});
  }

  void countersOfAnUndisturbedRunAddUp() {
    Open({0, 50});
    ClickStart();
    QVERIFY(WaitForRunEnd(1));
    // The last lines come from inside the last passes, which end right after.
    QVERIFY(QTest::qWaitFor([&] { return FWindow->ThreadsAtRest(); }, kPatienceMs));
    const TRunLog run(Lines(*FWindow).mid(1));
    QCOMPARE(FWindow->Counters().size(), 3U);
    // Each task thread ran one pass per line that announced one. (A worker
    // marks a run ended a moment before it counts it.)
    QTRY_COMPARE_WITH_TIMEOUT(FWindow->Counters()[1].Counters.Ran,
                              std::uint64_t(run.Shapes.value(1).count(QLatin1Char('F'))),
                              kPatienceMs);
    QTRY_COMPARE_WITH_TIMEOUT(FWindow->Counters()[2].Counters.Ran,
                              std::uint64_t(run.Shapes.value(2).count(QLatin1Char('F'))),
                              kPatienceMs);
    const auto rows = FWindow->Counters();
    // The call-queue thread ran the eleven requests for a task.
    QCOMPARE(rows[0].Counters.Handed, 11U);
    QCOMPARE(rows[0].Counters.Ran, 11U);
    for (const auto& row : rows) {
      QCOMPARE(row.Counters.Pending, 0U);
      QCOMPARE(row.Counters.Failed, 0U);
      QCOMPARE(row.Counters.Handed, row.Counters.Ran);
    }
    // The table shows each thread's counts on the thread's row.
    const QStringList table = QString::fromStdString(TFrmBriskThread::CountersTable(rows))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(table.size(), 4);
    for (int i = 0; i < 3; ++i) {
      const QStringList cells = table[i + 1].split(QLatin1Char(' '), Qt::SkipEmptyParts);
      QCOMPARE(cells.value(0), QString::fromStdString(rows[i].Thread));
      QCOMPARE(cells.value(2), QString::number(rows[i].Counters.Handed));
      QCOMPARE(cells.value(3), QString::number(rows[i].Counters.Ran));
    }
  }

  void closingDuringAReportedStallEndsAndShowsNothingMore() {
    Open({0, 0});
    // The first task works until it is stopped: far past the limit.
    FWindow->WatchForStalls(
        {.StalledTask = 1, .StalledWorkTime = -1, .Limit = std::chrono::milliseconds(100)});
    ClickStart();
    QVERIFY(QTest::qWaitFor(
        [&] { return Lines(*FWindow).join(QLatin1Char('\n')).contains(QStringLiteral("stall: ")); },
        kPatienceMs));
    const QStringList before = Lines(*FWindow);
    QVERIFY(FWindow->close());
    QVERIFY(FWindow->ThreadsReleased());
    // The stalled task ends on its way out, but the watch was off by then: no
    // report of its end, and no line at all.
    QCoreApplication::processEvents();
    QCOMPARE(Lines(*FWindow), before);
    // Whatever the watchdog had posted goes with the window.
    FWindow.reset();
    QCoreApplication::processEvents();
  }
};

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const brisk::qt::TMainThreadWake wake(app);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
