// What a call-queue thread raises besides EThreadEnded (brisk/rtl/SysUtils.h).
#pragma once

#include "brisk/rtl/SysUtils.h"

namespace brisk {

// Raised by AssertWorkerThread and AssertNotWorkerThread when the calling
// thread is not the one the caller expects.
class EWrongThread : public Exception {
 public:
  using Exception::Exception;
};

// Raised by a wait on a call-queue thread (Synchronize, Invoke,
// SynchronizeFor) that would close a cycle of waits among call-queue threads.
class EDeadlock : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace brisk
