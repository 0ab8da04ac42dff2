// What the framework's threads can tell about their work: where a call came
// from, what a failure looked like, how much a thread has done.
//
// Everything here is a plain value that a thread fills in and hands out: a
// report or a snapshot is a copy, owned by whoever receives it and valid after
// the thread that made it has gone. None of these types locks anything; the
// thread that hands them out says when and from which thread it does so.
//
// A thread is named the way the operating system shows it (`top -H`, gdb's
// `info threads`, `perf`): by its kernel thread id and its system name (see
// TThread::Name).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace brisk {

// ------------------------------------------------------------- origin ---

#if defined(__cpp_lib_source_location)
// A place in the code: file, line and function, taken where a call is written
// by a defaulted argument `TSourceLocation AWhere = TSourceLocation::current()`.
// std::source_location where the standard library has it: one pointer to
// static data.
using TSourceLocation = std::source_location;
#else
// The same for a standard library without std::source_location (libstdc++ 12
// under clang 14), from the compiler's builtins: three words; the function is
// named without its signature, and a stored copy keeps no column.
class TSourceLocation {
 public:
  constexpr TSourceLocation() noexcept = default;
  static constexpr TSourceLocation current(
      const char* AFile = __builtin_FILE(), const char* AFunction = __builtin_FUNCTION(),
      std::uint_least32_t ALine = __builtin_LINE(),
      std::uint_least32_t AColumn = __builtin_COLUMN()) noexcept {
    TSourceLocation location;
    location.FFile = AFile;
    location.FFunction = AFunction;
    location.FLine = ALine;
    location.FColumn = AColumn;
    return location;
  }
  constexpr const char* file_name() const noexcept { return FFile; }
  constexpr const char* function_name() const noexcept { return FFunction; }
  constexpr std::uint_least32_t line() const noexcept { return FLine; }
  constexpr std::uint_least32_t column() const noexcept { return FColumn; }

 private:
  const char* FFile = "";
  const char* FFunction = "";
  std::uint_least32_t FLine = 0;
  std::uint_least32_t FColumn = 0;
};
#endif

// Where a hand-over was made: the line of code and the thread that made it.
// Calls take the line as a defaulted TSourceLocation argument, so that
// no caller writes anything for it.
struct TCallOrigin {
  // File, line and function of the hand-over; line 0 when not known.
  TSourceLocation Where;
  // The handing thread's kernel id; 0 when not known.
  std::int32_t ThreadID = 0;
  // Its system name at the time the origin was read (not when the call was
  // handed over); empty when not known or when the thread has ended.
  std::string ThreadName;

  // The calling thread, at the caller's line.
  static TCallOrigin Here(TSourceLocation AWhere = TSourceLocation::current());

  bool Known() const noexcept { return Where.line() != 0; }
  // "file.cpp:42 in void f()"; "an unknown place" when not known.
  std::string Place() const;
  // Place and thread: "file.cpp:42 in void f(), from TTestThread#1 (tid
  // 1234)"; "unknown origin" when not known.
  std::string ToString() const;
};

namespace detail {

// The calling thread's kernel id (TThread::CurrentSystemThreadID), read from
// the system once per thread; 0, and read again, where the system has none.
std::int32_t CurrentThreadIDSlow() noexcept;
inline std::int32_t CurrentThreadID() noexcept {
  thread_local std::int32_t id = 0;
  if (id == 0) [[unlikely]]
    id = CurrentThreadIDSlow();
  return id;
}

// A TSourceLocation that one thread stores and others load, each part
// atomically. The parts of a load may come from different stores: readers
// check, as for the other fields of a unit, that the unit did not change
// while they read.
#if defined(__cpp_lib_source_location)
class TAtomicLocation {
 public:
  void Store(TSourceLocation AWhere, std::memory_order AOrder) noexcept {
    FWhere.store(AWhere, AOrder);
  }
  TSourceLocation Load(std::memory_order AOrder) const noexcept { return FWhere.load(AOrder); }

 private:
  std::atomic<TSourceLocation> FWhere{};
};
#else
class TAtomicLocation {
 public:
  void Store(TSourceLocation AWhere, std::memory_order AOrder) noexcept {
    FFile.store(AWhere.file_name(), AOrder);
    FFunction.store(AWhere.function_name(), AOrder);
    FLine.store(AWhere.line(), AOrder);
  }
  TSourceLocation Load(std::memory_order AOrder) const noexcept {
    return TSourceLocation::current(FFile.load(AOrder), FFunction.load(AOrder), FLine.load(AOrder),
                                    0);
  }

 private:
  std::atomic<const char*> FFile{""};
  std::atomic<const char*> FFunction{""};
  std::atomic<std::uint_least32_t> FLine{0};
};
#endif

}  // namespace detail

// The origin as a pending call or a running unit keeps it: 16 bytes where
// TSourceLocation is std::source_location, no allocation. The location's strings are static; the
// handing thread's name is looked up only when somebody reads the origin (Resolve).
struct TOriginStamp {
  TSourceLocation Where;
  std::int32_t ThreadID = 0;

  // The calling thread, at the caller's line.
  static TOriginStamp Here(TSourceLocation AWhere = TSourceLocation::current()) noexcept {
    return TOriginStamp{AWhere, detail::CurrentThreadID()};
  }
  // The origin, with the handing thread's system name as it is now.
  TCallOrigin Resolve() const;
};

namespace detail {

// The system name of thread `AThreadID` of this process
// (TThread::SystemNameOf); empty when there is no such thread (any more).
std::string SystemThreadName(std::int32_t AThreadID);

// A duration for people: "850 ns", "12.5 us", "4.56 ms", "1.204 s".
std::string FormatDuration(std::chrono::nanoseconds ADuration);

}  // namespace detail

// ------------------------------------------------------------ failure ---

enum class TFailureKind : std::uint8_t {
  // A call handed to a call-queue thread raised a std::exception. The
  // thread goes on with the next call.
  fkCall,
  // A procedure handed to a signalled worker raised a std::exception. The
  // worker parks and goes on.
  fkWorkerRun,
  // Something that is not a std::exception was thrown, or reporting a
  // failure failed: the thread ends right after this report.
  fkThreadEnd
};

// One failure, for those who want more than the text report (which keeps its
// exact form and goes out as before).
struct TFailureReport {
  TFailureKind Kind = TFailureKind::fkCall;
  // `what()` of a std::exception; for anything else, what DescribeFailure
  // makes of it.
  std::string Message;
  // fkCall: the debug text handed over with the call; otherwise empty.
  std::string DebugInfo;
  // Where the call or the procedure was handed over, and by which thread.
  TCallOrigin Origin;
  // The thread on which it failed, by its whole name (TThread::Name).
  std::string Thread;
  // From the hand-over to the start of the run, and from the start to the
  // failure; empty when the thread did not measure them.
  std::optional<std::chrono::nanoseconds> Waited;
  std::optional<std::chrono::nanoseconds> Ran;
  // The thrown object itself, to inspect or raise again.
  std::exception_ptr Failure;

  // One line for a log: kind, thread, message, debug text, origin, times.
  std::string ToString() const;
};

// Called with each failure, in the thread where it happened, before that
// thread goes on (or ends). A failure raised by the callback itself ends the
// thread, as a failing report does.
using TOnFailure = std::function<void(const TFailureReport& AReport)>;

// What a thrown object says: `what()` for a std::exception; for anything
// else, the object's type ("int thrown"), and its text where it has one
// (a std::string or a C string).
std::string DescribeFailure(const std::exception_ptr& AFailure);

// ----------------------------------------------------------- counters ---

// How much a thread has done, read while it runs.
//
// Each count is exact when read, but they are read one after another, not at
// one instant. They are read so that a snapshot never shows more calls out of
// the queue than into it: Ran + Dropped + Withdrawn + Refused <= Handed. Once
// nothing more is handed over and nothing runs, they add up:
// Handed = Ran + Dropped + Withdrawn + Refused + Pending.
struct TThreadCounters {
  std::uint64_t Pending = 0;         // handed over and not yet begun
  std::uint64_t Handed = 0;          // hand-overs made, refused ones included
  std::uint64_t Ran = 0;             // calls that ran to their end, failed ones included
  std::uint64_t Failed = 0;          // of those, the ones that raised
  std::uint64_t Dropped = 0;         // still pending when the thread ended: never ran
  std::uint64_t Withdrawn = 0;       // taken back by a caller whose wait expired: never ran
  std::uint64_t Refused = 0;         // not appended at all (the thread had ended, ...)
  std::uint64_t LargestBacklog = 0;  // the most calls pending at one time
};

// The call (or run) that a thread is running, as another thread sees it.
struct TRunningCall {
  TCallOrigin Origin;
  // The unit's number on its thread: two looks with the same number saw the
  // same call.
  std::uint64_t Unit = 0;
  // When it began (SinceExact), or, when the thread did not note the time,
  // when it was first seen running: it has run at least since then.
  std::chrono::steady_clock::time_point Since;
  bool SinceExact = false;
};

namespace detail {

// A count with one writer at a time: the thread that owns a path, or whoever
// holds the lock that the path takes anyway. A bump is a load and a store, not
// a locked read-modify-write: on the common processors it costs no more than
// writing any other field.
//
// Bumps publish with release and reads acquire, so that a reader that sees a
// bump also sees every bump that happened before it (TCallCounters relies on
// that); both are plain moves on x86.
class TSoleWriterCount {
 public:
  void Bump() noexcept {
    FValue.store(FValue.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Keeps the larger of the count and `AValue`.
  void Raise(std::uint64_t AValue) noexcept {
    if (AValue > FValue.load(std::memory_order_relaxed))
      FValue.store(AValue, std::memory_order_release);
  }
  std::uint64_t Get() const noexcept { return FValue.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> FValue{0};
};

// The counters of one call-queue thread or worker. Who bumps which is the
// owning thread's business; each count must have one writer at a time, except
// Refused, which any thread may bump.
//
// The counts that the handing threads write and those that the worker writes
// keep to cache lines of their own: sharing one, every call would move the
// line between the producer's core and the worker's.
struct TCallCounters {
  static constexpr std::size_t kCacheLine = 64;

  // The handing side's.
  alignas(kCacheLine) TSoleWriterCount Handed;
  TSoleWriterCount LargestBacklog;
  TSoleWriterCount Withdrawn;
  std::atomic<std::uint64_t> Refused{0};
  // The worker's.
  alignas(kCacheLine) TSoleWriterCount Ran;
  TSoleWriterCount Failed;
  TSoleWriterCount Dropped;

  // `ARunning`: how many calls run now (they are neither pending nor ran):
  // one, more while calls run in place inside it, or none.
  // The owner bumps a call's out-count (Ran, Dropped, Withdrawn, Refused)
  // after its Handed, in an order that a lock or the bumping thread makes;
  // reading the out-counts first and Handed last then keeps a snapshot from
  // showing more out than in.
  TThreadCounters Snapshot(std::uint64_t ARunning) const noexcept;
};

}  // namespace detail

}  // namespace brisk
