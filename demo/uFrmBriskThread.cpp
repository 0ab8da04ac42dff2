#include "uFrmBriskThread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QMetaObject>
#include <QScrollBar>
#include <algorithm>
#include <array>
#include <cstddef>

#include "ui_uFrmBriskThread.h"

namespace brisk::demo {

TFrmBriskThread::TFrmBriskThread(QWidget* AParent) : TFrmBriskThread(TWorkTimes{}, AParent) {}

TFrmBriskThread::TFrmBriskThread(TWorkTimes ATimes, QWidget* AParent)
    : QWidget(AParent), FUi(std::make_unique<Ui::TFrmBriskThread>()), FWorkTimes(ATimes) {
  FUi->setupUi(this);
  // Tahoma at 11 pixels; where it is missing fontconfig substitutes, and Qt
  // falls back per glyph to a font that has the Chinese characters.
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);
  connect(FUi->btnStart, &QPushButton::clicked, this, &TFrmBriskThread::Start);
  FormCreate(ATimes);
}

TFrmBriskThread::~TFrmBriskThread() { ReleaseThreads(); }

void TFrmBriskThread::FormCreate(TWorkTimes ATimes) {
  FDataThread = TThread::Create<TBriskThread>(false);
  FTestThread1 = TThread::Create<TTestThread>(false);
  FTestThread1->SetTagID(1);
  FTestThread1->SetSleepTime(ATimes.Thread1);
  FTestThread2 = TThread::Create<TTestThread>(false);
  FTestThread2->SetTagID(2);
  FTestThread2->SetSleepTime(ATimes.Thread2);
  // Nothing wakes the task threads before Start, so these settings are in
  // place before either thread reads them.
  for (TTestThread* thread : {FTestThread1.get(), FTestThread2.get()}) {
    thread->SetOnStatusMsg([this](const std::string& AMsg) { OnThreadMsg(AMsg); });
    thread->SetOnDebugMsg([this](const std::string& AMsg) { OnThreadMsg(AMsg); });
    thread->SetOnTest([this](TTestThread& Sender) { OnTest(Sender); });
  }
}

void TFrmBriskThread::Start() {
  if (FClosing) return;
  emit Started();
  FTaskCode.store(0);
  FTestThread1->StartThread();
  FTestThread2->StartThread();
}

void TFrmBriskThread::OnTest(TTestThread& Sender) {
  TTestThread* sender = &Sender;
  // Runs in the call-queue thread while `Sender` waits in Synchronize, so the
  // code it writes is in place when Synchronize returns.
  try {
    FDataThread->Synchronize(
        [this, sender] {
          const std::int32_t value = FTaskCode.fetch_add(1) + 1;
          sender->SetTaskCode(value > 9 ? 0 : value);
          // The sender reads its working time after this call has returned to
          // it, so the time set here is the one its task works.
          if (FStallDemo) {
            sender->SetSleepTime(value == FStallDemo->StalledTask ? FStallDemo->StalledWorkTime
                                 : sender == FTestThread1.get()   ? FWorkTimes.Thread1
                                                                  : FWorkTimes.Thread2);
          }
        },
        "");
  } catch (const EThreadEnded&) {
    // The call-queue thread has ended, so no code was dealt: the task thread
    // reports that it got none and stops, as once the codes run out.
    Sender.SetTaskCode(0);
  }
}

void TFrmBriskThread::OnThreadMsg(const std::string& AMsg) {
  TThread::Synchronize([this, AMsg] { AddMsg(AMsg); });
}

void TFrmBriskThread::AddMsg(const std::string& AMsg) {
  // Hand-overs still in flight while the window closes are run, to release
  // their senders, but show nothing.
  if (FClosing) return;
  // The reports of the worker loop break their lines with CR LF.
  QString text = QString::fromStdString(AMsg);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  FUi->memMsg->appendPlainText(text);
  QScrollBar* bar = FUi->memMsg->verticalScrollBar();
  bar->setValue(bar->maximum());
  emit LineAdded(text);
}

std::array<TSimpleThread*, 3> TFrmBriskThread::Threads() const {
  return {FDataThread.get(), FTestThread1.get(), FTestThread2.get()};
}

std::vector<TFrmBriskThread::TThreadCountersRow> TFrmBriskThread::Counters() const {
  std::vector<TThreadCountersRow> rows;
  for (const TSimpleThread* thread : Threads())
    rows.push_back({thread->Name(), thread->Counters()});
  return rows;
}

bool TFrmBriskThread::ThreadsAtRest() const {
  const std::array<TSimpleThread*, 3> threads = Threads();
  return std::all_of(threads.begin(), threads.end(), [](const TSimpleThread* AThread) {
    return !AThread->RunningCall() && AThread->Counters().Pending == 0;
  });
}

std::string TFrmBriskThread::CountersTable(const std::vector<TThreadCountersRow>& ARows) {
  constexpr std::size_t kColumns = 9;
  const std::array<std::string, kColumns> header{"thread",    "pending", "handed",
                                                 "ran",       "failed",  "dropped",
                                                 "withdrawn", "refused", "largest backlog"};
  std::vector<std::array<std::string, kColumns>> cells;
  for (const TThreadCountersRow& row : ARows) {
    const TThreadCounters& c = row.Counters;
    cells.push_back({row.Thread, std::to_string(c.Pending), std::to_string(c.Handed),
                     std::to_string(c.Ran), std::to_string(c.Failed), std::to_string(c.Dropped),
                     std::to_string(c.Withdrawn), std::to_string(c.Refused),
                     std::to_string(c.LargestBacklog)});
  }
  std::array<std::size_t, kColumns> width{};
  for (std::size_t i = 0; i < kColumns; ++i) {
    width[i] = header[i].size();
    for (const auto& line : cells) width[i] = std::max(width[i], line[i].size());
  }
  // The name flush left, the counts flush right under their headings.
  auto append = [&](std::string& AText, const std::array<std::string, kColumns>& ALine) {
    for (std::size_t i = 0; i < kColumns; ++i) {
      const std::string pad(width[i] - ALine[i].size(), ' ');
      if (i > 0) AText += "  ";
      AText += i == 0 ? ALine[i] + pad : pad + ALine[i];
    }
    AText += '\n';
  };
  std::string text;
  append(text, header);
  for (const auto& line : cells) append(text, line);
  return text;
}

void TFrmBriskThread::WatchForStalls(TStallDemo ADemo) {
  FStallDemo = ADemo;
  for (TSimpleThread* thread : Threads()) {
    thread->SetStallWatch(ADemo.Limit, [this](const TStallReport& AReport) { OnStall(AReport); });
  }
}

void TFrmBriskThread::OnStall(const TStallReport& AReport) {
  // Posted rather than waited for: the watchdog serves every watch of the
  // process and must not wait for the main thread. A report still on its way
  // when the window goes is dropped with the window's pending events.
  QMetaObject::invokeMethod(
      this, [this, text = AReport.ToString()] { AddMsg(text); }, Qt::QueuedConnection);
}

void TFrmBriskThread::closeEvent(QCloseEvent* AEvent) {
  ReleaseThreads();
  AEvent->accept();
}

void TFrmBriskThread::ReleaseThreads() {
  FClosing = true;
  // No stall report is made once this returns; those already posted find the
  // window closing and show nothing.
  if (FStallDemo) {
    for (TSimpleThread* thread : Threads()) {
      if (thread) thread->ClearStallWatch();
    }
  }
  // Stop both first, so that their working sleeps end side by side.
  if (FTestThread1) FTestThread1->StopThread();
  if (FTestThread2) FTestThread2->StopThread();
  // Each reset waits for its thread on the main thread, running the hand-overs
  // that the thread is blocked in meanwhile (TThread::WaitFor).
  FTestThread1.reset();
  FTestThread2.reset();
  // Last: a task thread may have been blocked in its Synchronize until now.
  FDataThread.reset();
}

}  // namespace brisk::demo
