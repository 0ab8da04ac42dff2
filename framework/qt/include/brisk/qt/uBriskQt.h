// The main-thread hand-over in a Qt program: one object, made on the main
// thread right after the application object, that connects it to Qt's event
// loop.
//
//   QApplication app(argc, argv);
//   const brisk::qt::TMainThreadWake wake(app);
//
// Without it, a call handed to the main thread (TThread::Synchronize,
// TThread::Invoke, TThread::Queue, ResumeOnMainThread) waits until the main
// thread happens to run CheckSynchronize, which a Qt loop never does by
// itself: the threads that wait for such calls stay blocked, with no word.
//
// While it lives, every hand-over from any thread posts a queued call of
// TThread::CheckSynchronize to the application object, which the main
// thread's loop runs soon; the thread that makes it becomes the library's
// main thread (TThread::SetMainThread). Its destruction removes the hook.
//
// Requires: made and destroyed on the thread that runs the application's
// event loop, while the application object lives (declare it after the
// application, so that it goes first); one at a time: the hook is
// process-wide.
#pragma once

class QCoreApplication;

namespace brisk::qt {

class TMainThreadWake {
 public:
  explicit TMainThreadWake(QCoreApplication& AApplication);
  ~TMainThreadWake();
  TMainThreadWake(const TMainThreadWake&) = delete;
  TMainThreadWake& operator=(const TMainThreadWake&) = delete;
};

}  // namespace brisk::qt
