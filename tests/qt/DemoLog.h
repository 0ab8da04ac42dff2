// Reading the demonstration's log in the window tests: each line of a task
// thread as the thread that sent it and the stage it reports, and a run's
// lines sorted by thread. The stage texts are the task thread's own
// (TTaskStatus); the run-once check and the task thread's tests spell them
// out byte for byte.
#pragma once

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>
#include <optional>

#include "uTestThread.h"

namespace brisk::demo::test {

inline const QString kFetching = QString::fromUtf8(TTaskStatus::Fetching);
inline const QString kGotTask = QString::fromUtf8(TTaskStatus::GotTask);
inline const QString kTaskDone = QString::fromUtf8(TTaskStatus::TaskDone);
inline const QString kNoTask = QString::fromUtf8(TTaskStatus::NoTask);

// One status line of a task thread.
struct TLogLine {
  int Tag = 0;
  // The stage as a letter: F fetching, G got a task, D task done, N no task.
  QChar Kind;
  int Code = 0;  // the task code of a G line
};

// The line as a TLogLine; nothing for a line of any other form.
inline std::optional<TLogLine> ParseLogLine(const QString& AText) {
  static const QRegularExpression form(
      QStringLiteral("^") + QRegularExpression::escape(QString::fromUtf8(TTaskStatus::Prefix)) +
      QStringLiteral("(-?\\d+)(,.*)$"));
  const QRegularExpressionMatch m = form.match(AText);
  if (!m.hasMatch()) return std::nullopt;
  TLogLine line;
  // Numbers as the thread writes them (std::to_string): no sign, zero or
  // space that it would not write.
  bool ok = false;
  line.Tag = m.captured(1).toInt(&ok);
  if (!ok || QString::number(line.Tag) != m.captured(1)) return std::nullopt;
  const QString stage = m.captured(2);
  if (stage == kFetching) {
    line.Kind = QLatin1Char('F');
  } else if (stage.startsWith(kGotTask)) {
    line.Kind = QLatin1Char('G');
    const QString code = stage.mid(kGotTask.size());
    line.Code = code.toInt(&ok);
    if (!ok || QString::number(line.Code) != code) return std::nullopt;
  } else if (stage == kTaskDone) {
    line.Kind = QLatin1Char('D');
  } else if (stage == kNoTask) {
    line.Kind = QLatin1Char('N');
  } else {
    return std::nullopt;
  }
  return line;
}

// The log lines of a stretch of runs, sorted by thread. Each line becomes a
// letter of its thread's shape (see TLogLine); a line of any other form is an
// error.
struct TRunLog {
  QMap<int, QString> Shapes;
  QMap<int, int> CodeCounts;
  int Fetching = 0;
  int Got = 0;
  int Done = 0;
  int NoTask = 0;
  QString Error;

  explicit TRunLog(const QStringList& ALines) {
    for (const QString& text : ALines) {
      const std::optional<TLogLine> line = ParseLogLine(text);
      if (!line) {
        Error += QStringLiteral("unexpected line: ") + text + QLatin1Char('\n');
        continue;
      }
      switch (line->Kind.toLatin1()) {
        case 'F':
          ++Fetching;
          break;
        case 'G':
          ++CodeCounts[line->Code];
          ++Got;
          break;
        case 'D':
          ++Done;
          break;
        case 'N':
          ++NoTask;
          break;
      }
      Shapes[line->Tag] += line->Kind;
    }
  }

  // Each thread's lines form whole passes, one after the other, and its last
  // pass got no task: F (G D F)* N.
  bool EachThreadRanOneStretchOfPasses() const {
    static const QRegularExpression shape(QStringLiteral("^F(GDF)*N$"));
    if (Shapes.keys() != QList<int>{1, 2}) return false;
    for (const QString& s : Shapes) {
      if (!shape.match(s).hasMatch()) return false;
    }
    return true;
  }

  // Checks that the lines are the demonstration's one run: 11 fetches, 9
  // tasks got and done (codes 1 to 9 once each), 2 "no task", and each
  // thread's lines one stretch of passes. A failure returns from here only:
  // the caller looks at QTest::currentTestFailed().
  void CheckOneRun() const {
    QCOMPARE(Fetching, 11);
    QCOMPARE(Got, 9);
    QCOMPARE(Done, 9);
    QCOMPARE(NoTask, 2);
    for (int code = 1; code <= 9; ++code) QCOMPARE(CodeCounts.value(code), 1);
    QVERIFY2(EachThreadRanOneStretchOfPasses(), qPrintable(Describe()));
  }

  QString Describe() const {
    QString text = Error;
    for (auto it = Shapes.cbegin(); it != Shapes.cend(); ++it)
      text += QStringLiteral("thread %1: %2\n").arg(it.key()).arg(it.value());
    return text;
  }
};

}  // namespace brisk::demo::test
