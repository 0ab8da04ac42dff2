#include "brisk/qt/uBriskQt.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "brisk/rtl/Classes.h"

namespace brisk::qt {

TMainThreadWake::TMainThreadWake(QCoreApplication& /*AApplication*/) {
  TThread::SetMainThread();
  // A queued call into the application object reaches the main thread's loop
  // from any thread. Asked for the application at each wake rather than
  // holding it: the hook may outlive this object by one wake under way.
  TThread::SetWakeMainThread([] {
    if (QCoreApplication* const app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [] { TThread::CheckSynchronize(); }, Qt::QueuedConnection);
    }
  });
}

TMainThreadWake::~TMainThreadWake() { TThread::SetWakeMainThread(nullptr); }

}  // namespace brisk::qt
