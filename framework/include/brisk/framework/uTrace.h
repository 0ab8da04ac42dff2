// A trace of every call of every call-queue thread, written in the Chrome
// trace-event JSON format: ui.perfetto.dev ("Open trace file") and
// chrome://tracing open it.
//
// What it shows:
//   - one track per thread, named as the system names it (TThread::Name's
//     system form, as `top -H` shows it);
//   - on the thread that ran it, one slice per call, named by its debug
//     text or else by the line of its hand-over, with that file and line,
//     the handing thread and the queue delay (from the hand-over to the
//     start) as arguments;
//   - on the handing thread, a "hand-over" slice for the append, and a flow
//     arrow from it to the run;
//   - on a caller that waits (Synchronize, Invoke, SynchronizeFor), a "wait"
//     slice that ties to the call it waits for (argument "call", the call's
//     number, as the call's slice has it);
//   - instant events for calls withdrawn by a SynchronizeFor whose limit
//     passed, calls dropped as their thread ended, cancelled calls, waits
//     refused for closing a cycle (EDeadlock), and the stall watchdog's
//     reports and their ends (across every track).
//
// Switched on by StartTrace, or for a whole run by the environment:
// BRISK_TRACE=path starts a trace into `path` as the first call-queue thread
// is made, and writes it as the program exits.
//
// Cost: while no trace runs, each point of a call's life costs one load and
// a branch. While one runs, each thread records into a bounded buffer of its
// own, taken once per thread per trace: no lock and no allocation per call.
// A full buffer drops what comes after and counts it; nothing ever waits for
// the trace. StopTrace writes the file.
//
// Thread safety: StartTrace and StopTrace may be called from any thread, one
// at a time with respect to each other (they serialise among themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brisk {

struct TTraceOptions {
  // How many events each thread may record, a call costing its running
  // thread two and its handing thread one (two more for a caller that
  // waits). Each event takes 96 bytes, reserved per thread as the thread
  // records its first event (in 2 MiB pages where the system offers them);
  // pages that are never written cost no memory.
  std::size_t EventsPerThread = std::size_t{1} << 16;
};

// What a finished trace holds.
struct TTraceSummary {
  std::string Path;           // the file written; empty when no trace ran
  std::uint64_t Events = 0;   // events recorded
  std::uint64_t Dropped = 0;  // events dropped: a thread's buffer was full
  std::size_t Threads = 0;    // threads that recorded anything
  std::uint64_t Calls = 0;    // call slices written
  std::uint64_t Flows = 0;    // hand-over arrows written
};

// Starts recording into a trace that StopTrace writes to APath. Raises
// Exception when a trace runs already, or when APath cannot be written (the
// file is created here, empty, and filled by StopTrace).
void StartTrace(const std::string& APath, TTraceOptions AOptions = {});

// Stops the trace and writes its file; gives what it held. Does nothing and
// gives an empty summary when no trace runs. Raises Exception when the file
// cannot be written. A point of a call's life under way on another thread
// meanwhile finishes first; it never waits for this.
TTraceSummary StopTrace();

// Whether a trace runs now.
bool TraceRunning() noexcept;

}  // namespace brisk
