#include "uFrmBriskThread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QMetaObject>
#include <QScrollBar>

#include "ui_uFrmBriskThread.h"

namespace brisk::demo {

TEventLoopWake::TEventLoopWake() {
  TThread::SetWakeMainThread([] {
    // A queued call into the application object reaches the main thread's
    // loop from any thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { TThread::CheckSynchronize(); }, Qt::QueuedConnection);
  });
}

TEventLoopWake::~TEventLoopWake() { TThread::SetWakeMainThread(nullptr); }

TFrmBriskThread::TFrmBriskThread(QWidget* AParent) : TFrmBriskThread(TWorkTimes{}, AParent) {}

TFrmBriskThread::TFrmBriskThread(TWorkTimes ATimes, QWidget* AParent)
    : QWidget(AParent), FUi(std::make_unique<Ui::TFrmBriskThread>()) {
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
  FTaskCode.store(0);
  FTestThread1->StartThread();
  FTestThread2->StartThread();
}

void TFrmBriskThread::OnTest(TTestThread& Sender) {
  TTestThread* sender = &Sender;
  // Runs in the call-queue thread while `Sender` waits in Synchronize, so the
  // code it writes is in place when Synchronize returns.
  FDataThread->Synchronize(
      [this, sender] {
        const std::int32_t value = FTaskCode.fetch_add(1) + 1;
        sender->SetTaskCode(value > 9 ? 0 : value);
      },
      "");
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

void TFrmBriskThread::closeEvent(QCloseEvent* AEvent) {
  ReleaseThreads();
  AEvent->accept();
}

void TFrmBriskThread::ReleaseThreads() {
  FClosing = true;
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
