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
//
// No wait closes a cycle: a call-queue thread whose call waits on another
// call-queue thread (B) while B's call waits, directly or along a chain of
// such waits, on the first, would wait forever. The wait that would close
// such a cycle is refused before anything is appended: Synchronize, Invoke or
// SynchronizeFor raises EDeadlock, whose message names the threads of the
// cycle (Name(): class name and tag) and the debug texts of the waits; the
// call is not appended and nothing else changes. When two threads close one
// cycle at the same moment, exactly one of them is refused; the other waits,
// and is released once the refused thread's call has returned. A wait closing
// no cycle takes no lock for this. A wait ends as its call completes, before
// the thread that ran it starts its next call, so that call may wait back on
// the caller. Cycles pass through call-queue workers and through hand-overs
// that the main thread is running: the main thread serves while it waits
// (uBriskThread.h), so a wait for it blocks nobody by itself, but a hand-over it runs
// that waits, directly or along a chain, for the thread that waits for that
// hand-over is refused like any other cycle (its link reads "waits for its
// hand-over to the main thread"). A thread that is no worker of ours cannot
// be waited on through Synchronize. A thread counts as a worker from its
// first call on.
class EDeadlock : public Exception {
 public:
  using Exception::Exception;
};

// Raised by Synchronize or Invoke whose stop token asked for a stop before
// the call started: the call was withdrawn and never runs.
class ECancelled : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace brisk
