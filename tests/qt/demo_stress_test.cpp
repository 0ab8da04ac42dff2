// The demonstration under stress, on Qt's offscreen platform: in every round
// a fresh window is pressed Start at random moments (after a random number of
// log lines, so during passes and during hand-overs alike) and closed at a
// random moment. Checked: every line is well-formed; no thread runs two passes
// at once; no pass starts after a thread has parked unless Start was pressed
// after the parked pass began, so a press gives each thread at most one
// further stretch of passes; each close ends the threads promptly and appends
// nothing more. A failing round prints its lines and presses.
//
// The moments come from a seeded random source: BRISK_STRESS_SEED sets the
// seed, and the seed in use is printed.
#include <QApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "DemoLog.h"
#include "brisk/qt/uBriskQt.h"
#include "uFrmBriskThread.h"

using brisk::demo::TFrmBriskThread;
using namespace brisk::demo::test;

namespace {

constexpr int kPatienceMs = 60000;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 6;
#else
constexpr int kRounds = 20;
#endif

std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    const char* text = std::getenv("BRISK_STRESS_SEED");
    const std::uint64_t value =
        text != nullptr && *text != 0
            ? std::strtoull(text, nullptr, 0)
            : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    qInfo("BRISK_STRESS_SEED=%llu", static_cast<unsigned long long>(value));
    return value;
  }();
  return seed;
}

// Prints the lines of a round when the round fails (any QVERIFY leaves the
// test function before `Passed`), with the moments of the presses, so that a
// failure seen once can be judged from its log.
class TRoundReport {
 public:
  TRoundReport(int ARound, const QStringList& ALog, const std::vector<int>& APressedAtLine)
      : FRound(ARound), FLog(ALog), FPressedAtLine(APressedAtLine) {}
  TRoundReport(const TRoundReport&) = delete;
  TRoundReport& operator=(const TRoundReport&) = delete;
  ~TRoundReport() {
    if (FPassed) return;
    qWarning("round %d failed; its log (a press at line n came when n lines had been added):",
             FRound);
    for (qsizetype i = 0; i <= FLog.size(); ++i) {
      if (std::count(FPressedAtLine.begin(), FPressedAtLine.end(), static_cast<int>(i)) > 0)
        qWarning("      ---- press ----");
      if (i < FLog.size()) qWarning("%4lld  %s", static_cast<long long>(i), qPrintable(FLog[i]));
    }
  }
  void Passed() { FPassed = true; }

 private:
  const int FRound;
  const QStringList& FLog;
  const std::vector<int>& FPressedAtLine;
  bool FPassed = false;
};

}  // namespace

class DemoStressTest : public QObject {
  Q_OBJECT

 private slots:
  void StressPressesAndClosesAtRandomMoments();
};

void DemoStressTest::StressPressesAndClosesAtRandomMoments() {
  std::mt19937_64 random(Seed());
  long long presses = 0, lines = 0;
  qint64 slowestCloseMs = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Moments, as the number of log lines appended so far: the first press
    // at once, up to three more, and the close; some rounds run to the end.
    std::vector<int> pressAt{0};
    const int extra = static_cast<int>(random() % 4);
    for (int i = 0; i < extra; ++i) pressAt.push_back(1 + static_cast<int>(random() % 40));
    std::sort(pressAt.begin(), pressAt.end());
    const bool runToEnd = random() % 4 == 0;
    const int closeAt = runToEnd ? 1 << 30 : static_cast<int>(random() % 48);

    QStringList log;
    auto window = std::make_unique<TFrmBriskThread>(TFrmBriskThread::TWorkTimes{0, 50});
    QObject::connect(window.get(), &TFrmBriskThread::LineAdded,
                     [&log](const QString& AText) { log << AText; });
    window->show();
    QPushButton* start = window->findChild<QPushButton*>(QStringLiteral("btnStart"));
    QVERIFY(start != nullptr);

    // The line index at which each press happened: lines from there on were
    // appended after it (lines are appended on this thread only).
    std::vector<int> pressedAtLine;
    TRoundReport report(round, log, pressedAtLine);
    // The run has ended when both threads have parked after the last press.
    auto parkedSinceLastPress = [&] {
      int parked = 0;
      for (int i = pressedAtLine.empty() ? 0 : pressedAtLine.back(); i < log.size(); ++i)
        parked += log[i].endsWith(kNoTask);
      return parked >= 2;
    };
    auto waitForLines = [&](int ACount) {
      return QTest::qWaitFor([&] { return log.size() >= ACount || parkedSinceLastPress(); },
                             kPatienceMs);
    };
    for (int at : pressAt) {
      if (at >= closeAt) break;
      QVERIFY(waitForLines(at));
      pressedAtLine.push_back(static_cast<int>(log.size()));
      QTest::mouseClick(start, Qt::LeftButton);
    }
    QVERIFY(waitForLines(closeAt));
    if (runToEnd) QVERIFY(parkedSinceLastPress());

    QElapsedTimer closing;
    closing.start();
    window->close();
    const qint64 closeMs = closing.elapsed();
    slowestCloseMs = std::max(slowestCloseMs, closeMs);
    QVERIFY(window->ThreadsReleased());
    const qsizetype linesAtClose = log.size();
    window.reset();
    QCoreApplication::processEvents();
    QCOMPARE(log.size(), linesAtClose);  // nothing after the close
    QVERIFY2(closeMs < 10000, qPrintable(QStringLiteral("close took %1 ms").arg(closeMs)));

    // Per thread: passes one after the other (F G D or F N; the last may be
    // cut by the close), and no pass after parking without a press that came
    // after the parked pass began. That pass began after the thread's line
    // before it had been appended, so a press recorded from there on counts:
    // it may even come before the pass's own lines. A press while the pass
    // is under way gives one more pass, also when the pass has already been
    // told "no task" and its line is still on the way (the other thread's
    // lines may be appended in between). The first press began the first
    // passes and justifies no later one.
    QMap<int, QString> shape;
    QMap<int, int> lastLineOf;      // each thread's latest line
    QMap<int, int> passBeganAfter;  // its latest pass began after this line (-1: none)
    QMap<int, int> parkedPassBeganAfter;
    for (int i = 0; i < log.size(); ++i) {
      const std::optional<TLogLine> parsed = ParseLogLine(log[i]);
      QVERIFY2(parsed && (parsed->Tag == 1 || parsed->Tag == 2) &&
                   (parsed->Kind != QLatin1Char('G') || (parsed->Code >= 1 && parsed->Code <= 9)),
               qPrintable(QStringLiteral("bad line: ") + log[i]));
      const TLogLine& line = *parsed;
      shape[line.Tag] += line.Kind;
      if (line.Kind == QLatin1Char('F')) {
        if (parkedPassBeganAfter.contains(line.Tag)) {
          const int after = parkedPassBeganAfter.take(line.Tag);
          const auto laterPresses = pressedAtLine.begin() + (pressedAtLine.empty() ? 0 : 1);
          const bool pressed = std::any_of(laterPresses, pressedAtLine.end(),
                                           [&](int p) { return p > after && p <= i; });
          QVERIFY2(pressed, qPrintable(QStringLiteral("round %1: thread %2 started a pass at "
                                                      "line %3 without a press since line %4")
                                           .arg(round)
                                           .arg(line.Tag)
                                           .arg(i)
                                           .arg(after)));
        }
        passBeganAfter[line.Tag] = lastLineOf.value(line.Tag, -1);
      }
      if (line.Kind == QLatin1Char('N'))
        parkedPassBeganAfter[line.Tag] = passBeganAfter.value(line.Tag, -1);
      lastLineOf[line.Tag] = i;
    }
    static const QRegularExpression passes(QStringLiteral("^(FGD|FN)*(F|FG)?$"));
    for (auto it = shape.cbegin(); it != shape.cend(); ++it) {
      QVERIFY2(
          passes.match(it.value()).hasMatch(),
          qPrintable(
              QStringLiteral("round %1, thread %2: %3").arg(round).arg(it.key()).arg(it.value())));
      // A stretch of passes ends parked; there are at most as many as presses.
      QVERIFY(it.value().count(QLatin1Char('N')) <= static_cast<int>(pressedAtLine.size()));
    }
    report.Passed();
    presses += static_cast<long long>(pressedAtLine.size());
    lines += log.size();
  }
  qInfo("[  FIGURE  ] demo_stress_rounds=%d presses=%lld lines=%lld slowest_close_ms=%lld", kRounds,
        presses, lines, static_cast<long long>(slowestCloseMs));
}

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const brisk::qt::TMainThreadWake wake(app);
  DemoStressTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "demo_stress_test.moc"
