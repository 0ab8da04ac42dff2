// The trace recorder behind uTrace.h: the call observer that records each
// point of a call's life into the calling thread's buffer, and the writer of
// the trace file. Private to the framework.
#pragma once

namespace brisk::detail {

// Starts the trace that BRISK_TRACE asks for, written as the program exits;
// false when it asks for none or the trace could not start (said on
// standard error). Called once, as the first call-queue thread is made.
bool StartTraceFromEnvironment() noexcept;

}  // namespace brisk::detail
