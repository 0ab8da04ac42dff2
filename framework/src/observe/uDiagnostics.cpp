/*
 * Turns where a call came from, how long it took and how it failed into one line of text, and
 * reads a queue's counters into a plain snapshot. An origin is either captured whole on the
 * calling thread or kept as a stamp, whose thread name is looked up only when it is resolved.
 * Failure reports build on the origin and duration texts, leaving out whatever was not recorded.
 */
#include "brisk/framework/uDiagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"

namespace brisk {

namespace {

std::string_view KindText(TFailureKind AKind) {
  switch (AKind) {
    case TFailureKind::fkCall:
      return "call failed";
    case TFailureKind::fkWorkerRun:
      return "run failed";
    case TFailureKind::fkThreadEnd:
      return "thread ends after a failure";
  }
  // Reached only by a value outside the listed kinds, so a report still gets a heading.
  return "failure";
}

}  // namespace

// -------------------------------------------------------------- origin ---

TCallOrigin TCallOrigin::Here(TSourceLocation AWhere) {
  return TCallOrigin{AWhere, detail::CurrentThreadID(), TThread::CurrentSystemName()};
}

std::string TCallOrigin::Place() const {
  if (!Known()) return "an unknown place";
  std::string text = Where.file_name();
  text += ':';
  text += std::to_string(Where.line());
  // An empty function name leaves just the file and line, as in "a.cpp:10" instead of "a.cpp:10 in
  // void f()".
  if (*Where.function_name() != '\0') {
    text += " in ";
    text += Where.function_name();
  }
  return text;
}

std::string TCallOrigin::ToString() const {
  if (!Known()) return "unknown origin";
  std::string text = Place();
  if (ThreadID != 0) {
    text += ", from ";
    text += ThreadName.empty() ? std::string("an ended thread") : ThreadName;
    text += " (tid " + std::to_string(ThreadID) + ")";
  }
  return text;
}

// The name is the one the thread has now, not at the time of the stamp; if the lookup gives an
// empty one, ToString writes "an ended thread". An ID of 0 skips the lookup.
TCallOrigin TOriginStamp::Resolve() const {
  return TCallOrigin{Where, ThreadID,
                     ThreadID != 0 ? detail::SystemThreadName(ThreadID) : std::string()};
}

namespace detail {

std::int32_t CurrentThreadIDSlow() noexcept { return TThread::CurrentSystemThreadID(); }

std::string SystemThreadName(std::int32_t AThreadID) { return TThread::SystemNameOf(AThreadID); }

std::string FormatDuration(std::chrono::nanoseconds ADuration) {
  const auto ns = static_cast<double>(ADuration.count());
  char text[32];
  // The unit is chosen before rounding: 1500 ns gives "1.5 us", 2500000 ns gives "2.50 ms".
  if (ADuration < std::chrono::microseconds(1)) {
    std::snprintf(text, sizeof text, "%lld ns", static_cast<long long>(ADuration.count()));
  } else if (ADuration < std::chrono::milliseconds(1)) {
    std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
  } else if (ADuration < std::chrono::seconds(1)) {
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", ns / 1e9);
  }
  return text;
}

// ------------------------------------------------------------ counters ---

TThreadCounters TCallCounters::Snapshot(std::uint64_t ARunning) const noexcept {
  TThreadCounters counters;
  counters.Failed = Failed.Get();
  counters.Ran = Ran.Get();
  counters.Dropped = Dropped.Get();
  counters.Withdrawn = Withdrawn.Get();
  counters.Refused = Refused.load(std::memory_order_acquire);
  counters.LargestBacklog = LargestBacklog.Get();
  // Last: it has counted in at least every call counted out above.
  counters.Handed = Handed.Get();
  const std::uint64_t out =
      counters.Ran + counters.Dropped + counters.Withdrawn + counters.Refused + ARunning;
  // The running flag was read apart from the counts and may be a step behind.
  counters.Pending = counters.Handed > out ? counters.Handed - out : 0;
  return counters;
}

}  // namespace detail

// ------------------------------------------------------------- failure ---

std::string TFailureReport::ToString() const {
  std::string text(KindText(Kind));
  if (!Thread.empty()) text += " on " + Thread;
  text += ": " + Message;
  if (!DebugInfo.empty()) text += " [" + DebugInfo + "]";
  if (Origin.Known()) text += "; handed over at " + Origin.ToString();
  // Both durations are optional and are dereferenced only when set.
  if (Waited) text += "; waited " + detail::FormatDuration(*Waited);
  if (Ran) text += "; ran " + detail::FormatDuration(*Ran);
  return text;
}

std::string DescribeFailure(const std::exception_ptr& AFailure) {
  if (!AFailure) return "no failure";
  try {
    // Rethrowing is how the stored object's type is found: the handlers sort it, and each returns
    // its own copy of the text.
    std::rethrow_exception(AFailure);
  } catch (const std::exception& E) {
    return E.what();
  } catch (const std::string& S) {
    return "std::string thrown: " + S;
  } catch (const char* S) {
    // Building a std::string from a null pointer is undefined, so a thrown null is spelled out.
    return std::string("C string thrown: ") + (S != nullptr ? S : "(null)");
  } catch (...) {
    const std::string type = detail::CurrentExceptionTypeName();
    return (type.empty() ? std::string("an unknown object") : type) + " thrown";
  }
}

}  // namespace brisk
