// The program's diagnostic switches, run as a user runs them: the program
// itself in a child process on the offscreen platform, its whole output read
// back. A run's 31 log lines must come out as they always do, with the
// switches' output added and nothing else.
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <optional>

#include "DemoLog.h"

using namespace brisk::demo::test;

namespace {

constexpr int kPatienceMs = 120000;

// What one run of the program wrote.
struct TProgramRun {
  int ExitCode = -1;
  QStringList Lines;  // standard output, line by line
  QString Errors;     // standard error
};

TProgramRun RunProgram(const QStringList& AArgs) {
  QProcess program;
  program.start(QStringLiteral(BRISK_DEMO_PROGRAM), AArgs);
  TProgramRun run;
  if (!program.waitForFinished(kPatienceMs)) {
    program.kill();
    program.waitForFinished();
    run.Errors = QStringLiteral("did not end within %1 ms\n").arg(kPatienceMs);
  } else if (program.exitStatus() == QProcess::NormalExit) {
    run.ExitCode = program.exitCode();
  }
  QString out = QString::fromUtf8(program.readAllStandardOutput());
  if (out.endsWith(QLatin1Char('\n'))) out.chop(1);
  run.Lines = out.isEmpty() ? QStringList{} : out.split(QLatin1Char('\n'));
  run.Errors += QString::fromUtf8(program.readAllStandardError());
  return run;
}

// One row of the counters' table: the thread's name and its eight counts.
struct TCountersRow {
  QString Thread;
  qulonglong Pending = 0, Handed = 0, Ran = 0, Failed = 0, Dropped = 0, Withdrawn = 0, Refused = 0,
             LargestBacklog = 0;
};

std::optional<TCountersRow> ParseCountersRow(const QString& AText) {
  const QStringList cells = AText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (cells.size() != 9) return std::nullopt;
  TCountersRow row;
  row.Thread = cells[0];
  qulonglong* counts[] = {&row.Pending, &row.Handed,    &row.Ran,     &row.Failed,
                          &row.Dropped, &row.Withdrawn, &row.Refused, &row.LargestBacklog};
  for (int i = 0; i < 8; ++i) {
    bool ok = false;
    *counts[i] = cells[i + 1].toULongLong(&ok);
    if (!ok) return std::nullopt;
  }
  return row;
}

// "850 ns", "12.5 us", "4.56 ms", "1.204 s" (as reports write times).
std::optional<std::chrono::duration<double>> ParseDuration(const QString& ANumber,
                                                           const QString& AUnit) {
  bool ok = false;
  const double value = ANumber.toDouble(&ok);
  if (!ok) return std::nullopt;
  if (AUnit == QLatin1String("s")) return std::chrono::duration<double>(value);
  if (AUnit == QLatin1String("ms")) return std::chrono::duration<double, std::milli>(value);
  if (AUnit == QLatin1String("us")) return std::chrono::duration<double, std::micro>(value);
  if (AUnit == QLatin1String("ns")) return std::chrono::duration<double, std::nano>(value);
  return std::nullopt;
}

// The watchdog's reports of a call that ran too long, as the log shows them.
const QRegularExpression kRunningReport(QStringLiteral(
    R"(^stall: (\S+) has run call #(\d+) for (?:at least )?([\d.]+) (s|ms|us|ns) \((.*)\); (\d+) waiting behind it$)"));
const QRegularExpression kFinishedReport(QStringLiteral(
    R"(^stall over: (\S+) ended call #(\d+) after (at least )?([\d.]+) (s|ms|us|ns)$)"));

const QString kCountersTitle = QStringLiteral("counters after run 1:");
const QStringList kCountersHeader{QStringLiteral("thread"),    QStringLiteral("pending"),
                                  QStringLiteral("handed"),    QStringLiteral("ran"),
                                  QStringLiteral("failed"),    QStringLiteral("dropped"),
                                  QStringLiteral("withdrawn"), QStringLiteral("refused"),
                                  QStringLiteral("largest"),   QStringLiteral("backlog")};

// What the stall demonstration is set to (TFrmBriskThread::TStallDemo's
// defaults): the task with code 5 works 4 s against a limit of 2.5 s.
constexpr int kStalledTask = 5;
constexpr double kStalledWorkSeconds = 4.0;
constexpr double kLimitSeconds = 2.5;

}  // namespace

class DemoSwitchesTest : public QObject {
  Q_OBJECT

 private:
  // Checks the counters' table that starts at `AFirst` and ends the output:
  // title, heading, the call-queue thread and the two task threads, with
  // counts that add up. `ARun`, when given, is the run's log, against which
  // the task threads' passes are counted.
  static void CheckCountersTable(const QStringList& ALines, qsizetype AFirst, const TRunLog* ARun) {
    QCOMPARE(ALines.size() - AFirst, 5);
    QCOMPARE(ALines[AFirst], kCountersTitle);
    QCOMPARE(ALines[AFirst + 1].split(QLatin1Char(' '), Qt::SkipEmptyParts), kCountersHeader);
    std::vector<TCountersRow> rows;
    for (qsizetype i = AFirst + 2; i < ALines.size(); ++i) {
      const std::optional<TCountersRow> row = ParseCountersRow(ALines[i]);
      QVERIFY2(row, qPrintable(QStringLiteral("not a row of counts: ") + ALines[i]));
      rows.push_back(*row);
    }
    QVERIFY2(rows[0].Thread.startsWith(QStringLiteral("TBriskThread")), qPrintable(rows[0].Thread));
    QCOMPARE(rows[1].Thread, QStringLiteral("TTestThread#1"));
    QCOMPARE(rows[2].Thread, QStringLiteral("TTestThread#2"));
    for (const TCountersRow& row : rows) {
      const QByteArray name = row.Thread.toUtf8();
      // At the end of a run nothing is pending, nothing failed, nothing was
      // given up, and every hand-over is accounted for.
      QVERIFY2(row.Pending == 0, name);
      QVERIFY2(row.Failed == 0, name);
      QVERIFY2(row.Dropped == 0 && row.Withdrawn == 0 && row.Refused == 0, name);
      QVERIFY2(row.Handed == row.Ran + row.Dropped + row.Withdrawn + row.Refused, name);
      QVERIFY2(row.LargestBacklog >= 1, name);
    }
    // One call per request for a task: the nine codes and a 0 for each thread.
    QCOMPARE(rows[0].Handed, 11ULL);
    // At most both task threads wait at once.
    QVERIFY(rows[0].LargestBacklog <= 2);
    // A task thread runs one pass per start or re-arm, and re-arms once per
    // task: eleven passes in all, each of which asked for a task.
    QCOMPARE(rows[1].Ran + rows[2].Ran, 11ULL);
    if (ARun) {
      QCOMPARE(rows[1].Ran, qulonglong(ARun->Shapes.value(1).count(QLatin1Char('F'))));
      QCOMPARE(rows[2].Ran, qulonglong(ARun->Shapes.value(2).count(QLatin1Char('F'))));
    }
  }

  // Checks the watchdog's lines of the stall demonstration: the pass that got
  // code 5 is reported running, once, while it works, and finished, once,
  // after its last line; nothing else is reported.
  static void CheckStallReports(const QStringList& ALog) {
    int stalledTag = 0;
    qsizetype gotStalled = -1, doneStalled = -1, running = -1, finished = -1;
    QRegularExpressionMatch runningMatch, finishedMatch;
    for (qsizetype i = 0; i < ALog.size(); ++i) {
      const QString& text = ALog[i];
      if (text.startsWith(QStringLiteral("stall"))) {
        if (const QRegularExpressionMatch m = kRunningReport.match(text); m.hasMatch()) {
          QVERIFY2(running < 0, qPrintable(QStringLiteral("a second running report: ") + text));
          running = i;
          runningMatch = m;
        } else if (const QRegularExpressionMatch f = kFinishedReport.match(text); f.hasMatch()) {
          QVERIFY2(finished < 0, qPrintable(QStringLiteral("a second finished report: ") + text));
          finished = i;
          finishedMatch = f;
        } else {
          QFAIL(qPrintable(QStringLiteral("an unexpected report: ") + text));
        }
        continue;
      }
      const std::optional<TLogLine> line = ParseLogLine(text);
      QVERIFY(line);
      if (line->Kind == QLatin1Char('G') && line->Code == kStalledTask) {
        stalledTag = line->Tag;
        gotStalled = i;
      } else if (line->Kind == QLatin1Char('D') && line->Tag == stalledTag && doneStalled < 0 &&
                 gotStalled >= 0) {
        doneStalled = i;
      }
    }
    QVERIFY2(running >= 0, "no running report");
    QVERIFY2(finished >= 0, "no finished report");
    QVERIFY(gotStalled >= 0 && doneStalled > gotStalled);
    // Reported while the task worked, and its end after it.
    QVERIFY(gotStalled < running && running < doneStalled);
    QVERIFY(doneStalled < finished);
    const QString thread = QStringLiteral("TTestThread#%1").arg(stalledTag);
    QCOMPARE(runningMatch.captured(1), thread);
    QCOMPARE(finishedMatch.captured(1), thread);
    // The same call, in both.
    QCOMPARE(runningMatch.captured(2), finishedMatch.captured(2));
    // The origin: where the pass was handed to the task thread.
    QVERIFY2(runningMatch.captured(5).contains(QStringLiteral("uTestThread.cpp:")),
             qPrintable(runningMatch.captured(5)));
    const auto ranFor = ParseDuration(runningMatch.captured(3), runningMatch.captured(4));
    const auto total = ParseDuration(finishedMatch.captured(4), finishedMatch.captured(5));
    QVERIFY(ranFor && total);
    QVERIFY2(ranFor->count() >= kLimitSeconds && ranFor->count() < kStalledWorkSeconds,
             qPrintable(runningMatch.captured(0)));
    // A total timed from when the watchdog first saw the call is short of the
    // true time by at most the watchdog's interval, a quarter of the limit.
    const double shortBy = finishedMatch.captured(3).isEmpty() ? 0.0 : kLimitSeconds / 4;
    QVERIFY2(total->count() >= kStalledWorkSeconds - shortBy,
             qPrintable(finishedMatch.captured(0)));
  }

 private slots:
  void helpListsTheSwitches() {
    const TProgramRun run = RunProgram({QStringLiteral("--help")});
    QCOMPARE(run.ExitCode, 0);
    const QString help = run.Lines.join(QLatin1Char('\n'));
    for (const char* option : {"--run-once", "--stats", "--stall-demo"})
      QVERIFY2(help.contains(QLatin1String(option)), option);
    QVERIFY(!help.contains(QStringLiteral("--screenshot")));
  }

  // Each combination of the switches, in run-once mode.
  void runOnceShowsWhatTheSwitchesAsk_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("stats");
    QTest::addColumn<bool>("stalls");
    QTest::newRow("none") << QStringList{} << false << false;
    QTest::newRow("stats") << QStringList{QStringLiteral("--stats")} << true << false;
    QTest::newRow("stall-demo") << QStringList{QStringLiteral("--stall-demo")} << false << true;
    QTest::newRow("both") << QStringList{QStringLiteral("--stats"), QStringLiteral("--stall-demo")}
                          << true << true;
  }

  void runOnceShowsWhatTheSwitchesAsk() {
    QFETCH(QStringList, switches);
    QFETCH(bool, stats);
    QFETCH(bool, stalls);
    const TProgramRun program = RunProgram(QStringList{QStringLiteral("--run-once")} + switches);
    const QString output = program.Lines.join(QLatin1Char('\n'));
    QVERIFY2(program.ExitCode == 0, qPrintable(program.Errors + output));
    QVERIFY(!program.Lines.isEmpty());
    QCOMPARE(program.Lines.first(), QStringLiteral("memMsg"));

    // The log: up to the table, if there is one.
    const qsizetype tableAt = program.Lines.indexOf(kCountersTitle);
    QCOMPARE(tableAt >= 0, stats);
    const QStringList log = program.Lines.mid(1, stats ? tableAt - 1 : -1);
    QStringList runLines;
    QStringList reports;
    for (const QString& text : log)
      (text.startsWith(QStringLiteral("stall")) ? reports : runLines) << text;

    // The run's 31 lines, exactly as without the switches.
    const TRunLog run(runLines);
    QVERIFY2(run.Error.isEmpty(), qPrintable(run.Describe() + output));
    QCOMPARE(runLines.size(), 31);
    run.CheckOneRun();
    if (QTest::currentTestFailed()) return;

    if (stalls) {
      QCOMPARE(reports.size(), 2);
      CheckStallReports(log);
      if (QTest::currentTestFailed()) qWarning().noquote() << output;
    } else {
      QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('\n'))));
    }
    if (stats) {
      CheckCountersTable(program.Lines, tableAt, &run);
      if (QTest::currentTestFailed()) qWarning().noquote() << output;
    }
  }

  // With the window and no run-once: nothing echoed, the table alone at the
  // end of the run. (The hidden screenshot switch presses Start once and
  // closes the window after the run, as a user would.)
  void windowWritesTheTableAtTheEndOfTheRun() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TProgramRun program = RunProgram(
        {QStringLiteral("--stats"), QStringLiteral("--screenshot"), dir.filePath("window.png")});
    const QString output = program.Lines.join(QLatin1Char('\n'));
    QVERIFY2(program.ExitCode == 0, qPrintable(program.Errors + output));
    CheckCountersTable(program.Lines, 0, nullptr);
    if (QTest::currentTestFailed()) qWarning().noquote() << output;
  }
};

QTEST_GUILESS_MAIN(DemoSwitchesTest)
#include "demo_switches_test.moc"
