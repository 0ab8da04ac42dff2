#include "brisk/framework/uTrace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisk/rtl/Classes.h"
#include "brisk/rtl/SysUtils.h"
#include "observe/uCallLife.h"
#include "observe/uTraceRecorder.h"
#include "queue/uCallQueue.h"

// How the recorder keeps out of the way of the threads it records:
//
// Each thread owns a buffer, found through a thread_local pointer, linked
// once into a process-wide list that only grows (a buffer whose thread has
// ended is taken over by the next new thread, once its events have been
// written). A point enters its buffer by setting the buffer's Writing flag
// and then checking that the trace it belongs to still runs; StopTrace ends
// the trace first and then waits until no buffer is being written. Both
// sides use sequentially consistent operations, so either the point sees the
// trace ended and writes nothing, or StopTrace sees the flag and waits for
// the point to leave. Only then does StopTrace read the buffers and let
// their events go. The buffers themselves are never freed, so a point never
// touches freed memory, whatever it races with.
//
// The events of a call come from two threads (its hand-over, its run), and a
// record's address is reused as soon as the call has run, even before the
// handing thread has noted its append. So the writer pairs them afterwards:
// by the record's address and the handing thread (which the run knows from
// the call's stamp). One handing thread cannot append into the same record
// again before the call in it has run or been withdrawn, so, for one pair,
// the hand-overs in that thread's order and the runs in time order are the
// same calls.

namespace brisk {

namespace detail {
namespace {

using TClock = std::chrono::steady_clock;

std::uint64_t NowNs() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch())
          .count());
}

// How much of AText fits in ABytes without cutting a UTF-8 sequence in two:
// the file must stay valid UTF-8 for the viewers to read it.
std::size_t Fitting(std::string_view AText, std::size_t ABytes) noexcept {
  if (AText.size() <= ABytes) return AText.size();
  std::size_t length = ABytes;
  while (length > 0 && (static_cast<unsigned char>(AText[length]) & 0xC0U) == 0x80U) --length;
  return length;
}

enum class TKind : std::uint8_t {
  kHandOver,  // Ts: the hand-over began; Until: the append was done
  kStarted,
  kFinished,
  kDropped,
  kWithdrawn,
  kCancelled,
  kWaitBegun,
  kWaitEnded,
};

constexpr std::size_t kTextBytes = 40;

// One event; a plain value, 96 bytes where TSourceLocation is one pointer.
struct TEvent {
  std::uint64_t Ts;
  std::uint64_t Until;
  const void* Queue;
  const void* Id;      // the record; for a wait, the wait
  const void* Signal;  // kStarted: what the caller waits on (TSyncRec::FSignal)
  TSourceLocation Where;
  std::int32_t From;  // kStarted, kDropped: the handing thread
  TKind Kind;
  bool Flag;  // kStarted: run in place; kFinished: failed
  std::uint8_t TextLength;
  char Text[kTextBytes];

  void SetText(std::string_view AText) noexcept {
    const std::size_t length = Fitting(AText, kTextBytes);
    if (length != 0) std::memcpy(Text, AText.data(), length);  // an empty view may hold null
    TextLength = static_cast<std::uint8_t>(length);
  }
  std::string_view TextView() const { return {Text, TextLength}; }
};

// Kept in raw storage and let go without destructors (TBuffer::Events).
static_assert(std::is_trivially_destructible_v<TEvent>);

// A note (stall report, refused wait): rare and long, kept apart from the
// buffers, in a fixed table of the trace's.
constexpr std::size_t kNotes = 512;
constexpr std::size_t kNoteBytes = 480;
struct TNoteEntry {
  std::uint64_t Ts = 0;
  std::int32_t Tid = 0;
  ICallObserver::TNote Kind = ICallObserver::TNote::nStall;
  std::uint16_t Length = 0;
  char Text[kNoteBytes] = {};
};

struct TBuffer {
  explicit TBuffer(std::int32_t ATid) : Tid(ATid) {}

  TBuffer* Next = nullptr;  // set before the buffer is linked; never changed
  std::atomic<bool> Owned{true};
  std::atomic<bool> Writing{false};
  // The trace that the events belong to (0: none). Written by the owner
  // between Enter and Leave, read by threads that look for a buffer to take.
  std::atomic<std::uint64_t> Session{0};
  // The owner's between Enter and Leave; StopTrace's once no point is in.
  std::int32_t Tid;
  std::string Name;
  // Raw storage, each event built as it is written: a TEvent is not
  // trivially constructible (TSourceLocation), and building them all up
  // front would write every page of the buffer at a thread's first event.
  // A large block: filled as events come, it takes one page fault per
  // 2 MiB where the system allows, not one per 4 KiB (a fault costs some
  // microseconds on a virtual machine, more than recording an event).
  struct TEventStore {
    TEvent* Data = nullptr;
    std::size_t Bytes = 0;
    TEventStore() = default;
    TEventStore(const TEventStore&) = delete;
    TEventStore& operator=(const TEventStore&) = delete;
    ~TEventStore() { Reset(); }
    void Reset(TEvent* AData = nullptr, std::size_t ABytes = 0) noexcept {
      if (Data != nullptr) FreeLargeBlock(Data, Bytes);
      Data = AData;
      Bytes = ABytes;
    }
    TEvent* get() const noexcept { return Data; }
    void reset() noexcept { Reset(); }
  };
  TEventStore Events;
  std::size_t Capacity = 0;
  std::size_t Count = 0;
  std::uint64_t Dropped = 0;
  // Handing's time and line, for the Appended that follows.
  std::uint64_t HandingSince = 0;
  TSourceLocation HandingWhere;
};

// The process-wide state; the buffers' list only grows.
std::atomic<TBuffer*> gBuffers{nullptr};
// The trace that runs (0: none); numbers are never reused.
std::atomic<std::uint64_t> gSession{0};
std::uint64_t gLastSession = 0;  // guarded by gControl
// Set by StartTrace before gSession is published, read by points of that
// trace; let go by StopTrace once no point is in.
std::size_t gCapacity = 0;
std::unique_ptr<TNoteEntry[]> gNotes;
std::atomic<std::size_t> gNoteCount{0};
std::atomic<std::uint64_t> gUnbuffered{0};  // events lost: no buffer to be had
// StartTrace and StopTrace, one at a time.
std::mutex gControl;
std::string gPath;             // guarded by gControl
std::uint64_t gStartedAt = 0;  // guarded by gControl
bool gStopAtExit = false;      // guarded by gControl

// The calling thread's buffer, and whether its thread_local storage has
// gone (a point made by a destructor as the thread ends is not recorded).
struct TThreadSlot {
  TBuffer* Buffer = nullptr;
  bool Gone = false;
  ~TThreadSlot() {
    if (Buffer != nullptr) Buffer->Owned.store(false, std::memory_order_release);
    Buffer = nullptr;
    Gone = true;
  }
};
thread_local TThreadSlot tSlot;

// A buffer for the calling thread: one whose thread has ended and whose
// events have been written, or a new one.
TBuffer* TakeBuffer(std::uint64_t ASession) noexcept {
  const std::int32_t tid = CurrentThreadID();
  for (TBuffer* buffer = gBuffers.load(std::memory_order_seq_cst); buffer != nullptr;
       buffer = buffer->Next) {
    bool owned = false;
    if (!buffer->Owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) continue;
    // Its events belong to the trace that runs and are still to be written.
    if (buffer->Session.load(std::memory_order_relaxed) == ASession) {
      buffer->Owned.store(false, std::memory_order_release);
      continue;
    }
    buffer->Tid = tid;
    return buffer;
  }
  auto* buffer = new (std::nothrow) TBuffer(tid);
  if (buffer == nullptr) return nullptr;
  TBuffer* head = gBuffers.load(std::memory_order_seq_cst);
  do {
    buffer->Next = head;
  } while (!gBuffers.compare_exchange_weak(head, buffer, std::memory_order_seq_cst));
  return buffer;
}

// Readies AB for the trace ASession: its first event of that trace.
bool Prepare(TBuffer& AB, std::uint64_t ASession) noexcept {
  try {
    AB.Name = TThread::CurrentSystemName();
    // Left unwritten: pages never touched cost nothing.
    const std::size_t bytes = gCapacity * sizeof(TEvent);
    AB.Events.Reset(static_cast<TEvent*>(AllocateLargeBlock(bytes)), bytes);
  } catch (...) {
    return false;
  }
  AB.Capacity = gCapacity;
  AB.Count = 0;
  AB.Dropped = 0;
  AB.HandingSince = 0;
  AB.Session.store(ASession, std::memory_order_relaxed);
  return true;
}

// The calling thread's buffer with its Writing flag set, or null when no
// trace runs (or none can be recorded on this thread). Leave must follow.
TBuffer* Enter() noexcept {
  const std::uint64_t session = gSession.load(std::memory_order_acquire);
  if (session == 0 || tSlot.Gone) return nullptr;
  TBuffer* buffer = tSlot.Buffer;
  if (buffer == nullptr) {
    buffer = TakeBuffer(session);
    if (buffer == nullptr) {
      gUnbuffered.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    tSlot.Buffer = buffer;
  }
  buffer->Writing.store(true, std::memory_order_seq_cst);
  if (gSession.load(std::memory_order_seq_cst) != session) {
    buffer->Writing.store(false, std::memory_order_release);
    return nullptr;
  }
  if (buffer->Session.load(std::memory_order_relaxed) != session && !Prepare(*buffer, session)) {
    buffer->Writing.store(false, std::memory_order_release);
    gUnbuffered.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return buffer;
}

void Leave(TBuffer* AB) noexcept { AB->Writing.store(false, std::memory_order_release); }

// The next event of AB, or null (counted) when it is full.
TEvent* NextEvent(TBuffer& AB, TKind AKind, const void* AQueue, const void* AId) noexcept {
  if (AB.Count == AB.Capacity) {
    ++AB.Dropped;
    return nullptr;
  }
  TEvent& event = *std::construct_at(AB.Events.get() + AB.Count++);
  event.Ts = NowNs();
  event.Until = 0;
  event.Queue = AQueue;
  event.Id = AId;
  event.Signal = nullptr;
  event.Where = {};
  event.From = 0;
  event.Kind = AKind;
  event.Flag = false;
  event.TextLength = 0;
  return &event;
}

class TRecorder final : public ICallObserver {
 public:
  void Handing(const void* /*AQueue*/, const TSyncRec& ARec) noexcept override {
    if (TBuffer* const buffer = Enter()) {
      buffer->HandingSince = NowNs();
      buffer->HandingWhere = ARec.DebugInfo.Where();
      Leave(buffer);
    }
  }
  void Appended(const void* AQueue, const TSyncRec& ARec) noexcept override {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    if (TEvent* const event = NextEvent(*buffer, TKind::kHandOver, AQueue, &ARec)) {
      event->Until = event->Ts;
      // A trace started between the two points has no start: the append's.
      if (buffer->HandingSince != 0 && buffer->HandingSince <= event->Until) {
        event->Ts = buffer->HandingSince;
        event->Where = buffer->HandingWhere;
      }
    }
    buffer->HandingSince = 0;
    Leave(buffer);
  }
  void Started(const void* AQueue, const TSyncRec& ARec, const TOriginStamp& AOrigin,
               bool AInPlace) noexcept override {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    if (TEvent* const event = NextEvent(*buffer, TKind::kStarted, AQueue, &ARec)) {
      event->Signal = ARec.FSignal;
      event->Where = AOrigin.Where;
      event->From = AOrigin.ThreadID;
      event->Flag = AInPlace;
      event->SetText(ARec.DebugInfo.View());
    }
    Leave(buffer);
  }
  void Finished(const void* AQueue, const TSyncRec& ARec, bool AFailed) noexcept override {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    if (TEvent* const event = NextEvent(*buffer, TKind::kFinished, AQueue, &ARec))
      event->Flag = AFailed;
    Leave(buffer);
  }
  void Dropped(const void* AQueue, const TSyncRec& ARec) noexcept override {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    if (TEvent* const event = NextEvent(*buffer, TKind::kDropped, AQueue, &ARec)) {
      // A dropped call is always one from the queue's records, stamped.
      event->From =
          static_cast<std::int32_t>(TCallQueue::StampOf(const_cast<PSyncRec>(&ARec)).FromThreadID);
      event->Where = ARec.DebugInfo.Where();
      event->SetText(ARec.DebugInfo.View());
    }
    Leave(buffer);
  }
  void Withdrawn(const void* AQueue, const void* ACall) noexcept override {
    Mark(TKind::kWithdrawn, AQueue, ACall);
  }
  void Cancelled(const void* AQueue, const void* ACall) noexcept override {
    Mark(TKind::kCancelled, AQueue, ACall);
  }
  void WaitBegun(const void* AQueue, const void* AWait, TSourceLocation AWhere,
                 std::string_view ADebugInfo) noexcept override {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    if (TEvent* const event = NextEvent(*buffer, TKind::kWaitBegun, AQueue, AWait)) {
      event->Where = AWhere;
      event->SetText(ADebugInfo);
    }
    Leave(buffer);
  }
  void WaitEnded(const void* AQueue, const void* AWait) noexcept override {
    Mark(TKind::kWaitEnded, AQueue, AWait);
  }
  void Noted(TNote AKind, std::string_view AText) noexcept override {
    // Entered like any point, so that StopTrace waits for it too.
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    const std::size_t index = gNoteCount.fetch_add(1, std::memory_order_relaxed);
    if (index < kNotes) {
      TNoteEntry& note = gNotes[index];
      note.Ts = NowNs();
      note.Tid = buffer->Tid;
      note.Kind = AKind;
      const std::size_t length = Fitting(AText, kNoteBytes);
      if (length != 0) std::memcpy(note.Text, AText.data(), length);
      note.Length = static_cast<std::uint16_t>(length);
    } else {
      ++buffer->Dropped;
    }
    Leave(buffer);
  }

 private:
  static void Mark(TKind AKind, const void* AQueue, const void* AId) noexcept {
    TBuffer* const buffer = Enter();
    if (buffer == nullptr) return;
    NextEvent(*buffer, AKind, AQueue, AId);
    Leave(buffer);
  }
};

TRecorder& Recorder() {
  static auto* recorder = new TRecorder;  // never destroyed: points may outlive main
  return *recorder;
}

// ------------------------------------------------------------ the file ---

void AppendEscaped(std::string& AOut, std::string_view AText) {
  AOut += '"';
  for (const char c : AText) {
    switch (c) {
      case '"':
        AOut += "\\\"";
        break;
      case '\\':
        AOut += "\\\\";
        break;
      case '\n':
        AOut += "\\n";
        break;
      case '\r':
        AOut += "\\r";
        break;
      case '\t':
        AOut += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          AOut += code;
        } else {
          AOut += c;
        }
    }
  }
  AOut += '"';
}

// Microseconds since the trace began, to the nanosecond.
std::string Micros(std::uint64_t ANs, std::uint64_t ABase) {
  const std::uint64_t ns = ANs > ABase ? ANs - ABase : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                static_cast<unsigned long long>(ns % 1000));
  return text;
}

std::uint64_t Midpoint(std::uint64_t AFrom, std::uint64_t ATo) { return AFrom + (ATo - AFrom) / 2; }

std::string_view BaseName(std::string_view APath) {
  const std::size_t slash = APath.find_last_of("/\\");
  return slash == std::string_view::npos ? APath : APath.substr(slash + 1);
}

// "file.cpp:42", or empty when the line is not known.
std::string PlaceOf(TSourceLocation AWhere) {
  if (AWhere.line() == 0) return {};
  return std::string(BaseName(AWhere.file_name())) + ":" + std::to_string(AWhere.line());
}

// One call as the file shows it, from the events of its two threads.
struct TCall {
  std::uint64_t Number = 0;
  const TEvent* Hand = nullptr;
  std::int32_t HandTid = 0;
  const TEvent* Start = nullptr;
  const TEvent* Finish = nullptr;
  const TEvent* Drop = nullptr;
  std::int32_t RunTid = 0;
};

struct TWait {
  const TEvent* Begin = nullptr;
  const TEvent* End = nullptr;
  std::int32_t Tid = 0;
  std::size_t Call = SIZE_MAX;  // the call waited for, as an index
};

class TWriter {
 public:
  TWriter(std::vector<TBuffer*> ABuffers, std::uint64_t ABase, std::uint64_t AEnd,
          std::size_t ANotes)
      : FBuffers(std::move(ABuffers)), FBase(ABase), FEnd(AEnd), FNotes(ANotes) {}

  std::string Json(TTraceSummary& ASummary) {
    Pair();
    FOut = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
    Meta("process_name", 0, "brisk");
    for (const TBuffer* buffer : FBuffers) {
      std::string name = buffer->Name;
      if (name.empty()) name = TThread::SystemNameOf(buffer->Tid);
      if (name.empty()) name = "thread " + std::to_string(buffer->Tid);
      FNames[buffer->Tid] = name;
      Meta("thread_name", buffer->Tid, name);
      ASummary.Events += buffer->Count;
      ASummary.Dropped += buffer->Dropped;
    }
    for (const TCall& call : FCalls) WriteCall(call, ASummary);
    for (const TWait& wait : FWaits) WriteWait(wait);
    WriteMarks();
    WriteNotes();
    if (!FOut.empty() && FOut.back() == '\n' && FOut[FOut.size() - 2] == ',')
      FOut.erase(FOut.size() - 2, 1);
    FOut += "],\n\"otherData\":{\"dropped_events\":" + std::to_string(ASummary.Dropped) +
            ",\"recorded_events\":" + std::to_string(ASummary.Events) +
            ",\"calls\":" + std::to_string(ASummary.Calls) +
            ",\"flows\":" + std::to_string(ASummary.Flows) + "}}\n";
    ASummary.Threads = FBuffers.size();
    return std::move(FOut);
  }

 private:
  using TKey = std::pair<const void*, std::int32_t>;

  // Ties hand-overs to runs, runs to their ends, waits to their calls.
  // One pass over the events, one case per kind: splitting it would scatter
  // the pairing rules.
  void Pair() {  // NOLINT(readability-function-cognitive-complexity)
    std::map<TKey, std::deque<std::size_t>> pending;
    for (const TBuffer* buffer : FBuffers) {
      std::vector<std::size_t> openWaits;
      for (std::size_t i = 0; i < buffer->Count; ++i) {
        const TEvent& event = buffer->Events.get()[i];
        switch (event.Kind) {
          case TKind::kHandOver: {
            TCall call;
            call.Hand = &event;
            call.HandTid = buffer->Tid;
            FCalls.push_back(call);
            pending[{event.Id, buffer->Tid}].push_back(FCalls.size() - 1);
            // A wait's call is handed over inside it, before anything else.
            if (!openWaits.empty()) {
              TWait& wait = FWaits[openWaits.back()];
              if (wait.Call == SIZE_MAX && wait.Begin->Queue == event.Queue)
                wait.Call = FCalls.size() - 1;
            }
            break;
          }
          case TKind::kWithdrawn: {
            auto& queue = pending[{event.Id, buffer->Tid}];
            std::size_t call = SIZE_MAX;
            if (!queue.empty()) {
              call = queue.back();
              queue.pop_back();
            }
            FMarks.push_back({&event, buffer->Tid, call});
            break;
          }
          case TKind::kCancelled:
            FMarks.push_back({&event, buffer->Tid, SIZE_MAX});
            break;
          case TKind::kWaitBegun:
            FWaits.push_back({&event, nullptr, buffer->Tid, SIZE_MAX});
            openWaits.push_back(FWaits.size() - 1);
            break;
          case TKind::kWaitEnded:
            for (std::size_t k = openWaits.size(); k-- > 0;) {
              if (FWaits[openWaits[k]].Begin->Id == event.Id) {
                FWaits[openWaits[k]].End = &event;
                openWaits.erase(openWaits.begin() + static_cast<std::ptrdiff_t>(k));
                break;
              }
            }
            break;
          default:
            break;
        }
      }
    }
    // The runs and drops of every worker, in time order.
    struct TRun {
      const TEvent* Event;
      std::int32_t Tid;
    };
    std::vector<TRun> runs;
    for (const TBuffer* buffer : FBuffers) {
      for (std::size_t i = 0; i < buffer->Count; ++i) {
        const TEvent& event = buffer->Events.get()[i];
        if (event.Kind == TKind::kStarted || event.Kind == TKind::kDropped)
          runs.push_back({&event, buffer->Tid});
      }
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const TRun& A, const TRun& B) { return A.Event->Ts < B.Event->Ts; });
    std::unordered_map<const TEvent*, std::size_t> callOfStart;
    for (const TRun& run : runs) {
      std::size_t index = SIZE_MAX;
      if (!(run.Event->Kind == TKind::kStarted && run.Event->Flag)) {
        auto found = pending.find({run.Event->Id, run.Event->From});
        if (found != pending.end() && !found->second.empty()) {
          index = found->second.front();
          found->second.pop_front();
        }
      }
      if (index == SIZE_MAX) {
        // Run in place, or handed over before the trace began.
        FCalls.push_back(TCall{});
        index = FCalls.size() - 1;
      }
      TCall& call = FCalls[index];
      call.RunTid = run.Tid;
      if (run.Event->Kind == TKind::kStarted) {
        call.Start = run.Event;
        callOfStart[run.Event] = index;
      } else {
        call.Drop = run.Event;
      }
    }
    // Finishes close the innermost run of their thread (in place runs nest).
    for (const TBuffer* buffer : FBuffers) {
      std::vector<std::size_t> open;
      for (std::size_t i = 0; i < buffer->Count; ++i) {
        const TEvent& event = buffer->Events.get()[i];
        if (event.Kind == TKind::kStarted) {
          open.push_back(callOfStart[&event]);
        } else if (event.Kind == TKind::kFinished && !open.empty()) {
          FCalls[open.back()].Finish = &event;
          open.pop_back();
        }
      }
    }
    std::uint64_t number = 0;
    for (TCall& call : FCalls) call.Number = ++number;
  }

  // The JSON is written piece by piece, each piece beside the fields it
  // fills: raw literals would split those pieces further.
  // NOLINTBEGIN(modernize-raw-string-literal)
  void Meta(const char* AWhat, std::int32_t ATid, std::string_view AName) {
    FOut += "{\"ph\":\"M\",\"pid\":1,\"tid\":" + std::to_string(ATid) + ",\"name\":\"" + AWhat +
            "\",\"args\":{\"name\":";
    AppendEscaped(FOut, AName);
    FOut += "}},\n";
  }

  // {"ph":"X","cat":...,"name":...,"pid":1,"tid":...,"ts":...,"dur":... and
  // then the caller's arguments and the closing braces.
  void Head(const char* APhase, const char* ACat, std::string_view AName, std::int32_t ATid,
            std::uint64_t ATs) {
    FOut += "{\"ph\":\"";
    FOut += APhase;
    FOut += "\",\"cat\":\"";
    FOut += ACat;
    FOut += "\",\"name\":";
    AppendEscaped(FOut, AName);
    FOut += ",\"pid\":1,\"tid\":" + std::to_string(ATid) + ",\"ts\":" + Micros(ATs, FBase);
  }

  std::string NameOf(std::int32_t ATid) const {
    const auto found = FNames.find(ATid);
    return found == FNames.end() ? std::string() : found->second;
  }

  void Place(TSourceLocation AWhere) {
    if (AWhere.line() == 0) return;
    FOut += ",\"file\":";
    AppendEscaped(FOut, AWhere.file_name());
    FOut += ",\"line\":" + std::to_string(AWhere.line()) + ",\"function\":";
    AppendEscaped(FOut, AWhere.function_name());
  }

  void WriteCall(const TCall& ACall,  // NOLINT(readability-function-cognitive-complexity)
                 TTraceSummary& ASummary) {
    const std::string number = std::to_string(ACall.Number);
    if (ACall.Hand != nullptr) {
      Head("X", "hand-over", "hand-over", ACall.HandTid, ACall.Hand->Ts);
      FOut +=
          ",\"dur\":" + Micros(ACall.Hand->Until, ACall.Hand->Ts) + ",\"args\":{\"call\":" + number;
      if (ACall.RunTid != 0) {
        FOut += ",\"to\":";
        AppendEscaped(FOut, NameOf(ACall.RunTid));
      }
      Place(ACall.Hand->Where);
      FOut += "}},\n";
    }
    if (ACall.Start != nullptr) {
      const TEvent& start = *ACall.Start;
      std::string name(start.TextView());
      if (name.empty()) name = PlaceOf(start.Where);
      if (name.empty()) name = "call";
      const std::uint64_t end = ACall.Finish != nullptr ? ACall.Finish->Ts : FEnd;
      Head("X", "call", name, ACall.RunTid, start.Ts);
      FOut +=
          ",\"dur\":" + Micros(std::max(end, start.Ts), start.Ts) + ",\"args\":{\"call\":" + number;
      Place(start.Where);
      if (start.From != 0) {
        FOut += ",\"from_tid\":" + std::to_string(start.From) + ",\"from\":";
        AppendEscaped(FOut, NameOf(start.From));
      }
      if (ACall.Hand != nullptr)
        FOut += ",\"queue_delay_us\":" + Micros(std::max(start.Ts, ACall.Hand->Ts), ACall.Hand->Ts);
      if (start.Flag) FOut += ",\"in_place\":true";
      if (start.Signal != nullptr) FOut += ",\"caller_waits\":true";
      if (ACall.Finish == nullptr) FOut += ",\"unfinished\":true";
      if (ACall.Finish != nullptr && ACall.Finish->Flag) FOut += ",\"failed\":true";
      FOut += "}},\n";
      ++ASummary.Calls;
      if (ACall.Hand != nullptr) {
        // Each end in the middle of its slice, which the viewers then take
        // as the enclosing one: at a slice's very start, whether the slice
        // has begun yet depends on how a viewer orders events of one time.
        Head("s", "hand-over", "call", ACall.HandTid, Midpoint(ACall.Hand->Ts, ACall.Hand->Until));
        FOut += ",\"id\":" + number + "},\n";
        Head("f", "call", "call", ACall.RunTid, Midpoint(start.Ts, std::max(end, start.Ts)));
        FOut += ",\"bp\":\"e\",\"id\":" + number + "},\n";
        ++ASummary.Flows;
      }
    }
    if (ACall.Drop != nullptr) {
      Head("i", "dropped", "dropped", ACall.RunTid, ACall.Drop->Ts);
      FOut += ",\"s\":\"t\",\"args\":{\"call\":" + number + ",\"debug\":";
      AppendEscaped(FOut, ACall.Drop->TextView());
      Place(ACall.Drop->Where);
      FOut += "}},\n";
    }
  }

  void WriteWait(const TWait& AWait) {
    const TEvent& begin = *AWait.Begin;
    const TCall* call = AWait.Call != SIZE_MAX ? &FCalls[AWait.Call] : nullptr;
    std::string name(begin.TextView());
    if (name.empty()) name = PlaceOf(begin.Where);
    name = name.empty() ? std::string("wait") : "wait: " + name;
    const std::uint64_t end = AWait.End != nullptr ? AWait.End->Ts : FEnd;
    Head("X", "wait", name, AWait.Tid, begin.Ts);
    FOut += ",\"dur\":" + Micros(std::max(end, begin.Ts), begin.Ts) + ",\"args\":{";
    if (call != nullptr) {
      FOut += "\"call\":" + std::to_string(call->Number) + ",";
      if (call->RunTid != 0) {
        FOut += "\"on\":";
        AppendEscaped(FOut, NameOf(call->RunTid));
        FOut += ",";
      }
    }
    FOut += "\"ended\":";
    FOut += AWait.End != nullptr ? "true" : "false";
    Place(begin.Where);
    FOut += "}},\n";
  }

  void WriteMarks() {
    for (const TMark& mark : FMarks) {
      const bool withdrawn = mark.Event->Kind == TKind::kWithdrawn;
      const char* what = withdrawn ? "withdrawn" : "cancelled";
      Head("i", what, what, mark.Tid, mark.Event->Ts);
      FOut += ",\"s\":\"t\",\"args\":{";
      if (mark.Call != SIZE_MAX) {
        const TCall& call = FCalls[mark.Call];
        FOut += "\"call\":" + std::to_string(call.Number);
        Place(call.Hand->Where);
      }
      FOut += "}},\n";
    }
  }

  void WriteNotes() {
    for (std::size_t i = 0; i < FNotes; ++i) {
      const TNoteEntry& note = gNotes[i];
      const char* name = "stall";
      const char* scope = "g";
      switch (note.Kind) {
        case ICallObserver::TNote::nStall:
          break;
        case ICallObserver::TNote::nStallOver:
          name = "stall over";
          break;
        case ICallObserver::TNote::nDeadlockRefused:
          name = "deadlock refused";
          scope = "t";
          break;
      }
      Head("i", note.Kind == ICallObserver::TNote::nDeadlockRefused ? "deadlock" : "stall", name,
           note.Tid, note.Ts);
      FOut += ",\"s\":\"";
      FOut += scope;
      FOut += "\",\"args\":{\"report\":";
      AppendEscaped(FOut, std::string_view(note.Text, note.Length));
      FOut += "}},\n";
    }
  }

  struct TMark {
    const TEvent* Event;
    std::int32_t Tid;
    std::size_t Call;
  };

  std::vector<TBuffer*> FBuffers;
  std::uint64_t FBase;
  std::uint64_t FEnd;
  std::size_t FNotes;
  std::vector<TCall> FCalls;
  std::vector<TWait> FWaits;
  std::vector<TMark> FMarks;
  std::unordered_map<std::int32_t, std::string> FNames;
  std::string FOut;
  // NOLINTEND(modernize-raw-string-literal)
};

}  // namespace

bool StartTraceFromEnvironment() noexcept {
  // Read once, as the first call-queue thread starts; nothing here sets it.
  const char* const path = std::getenv("BRISK_TRACE");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr || *path == '\0') return false;
  try {
    StartTrace(path);
    {
      const std::lock_guard guard(gControl);
      gStopAtExit = true;
    }
    std::atexit([] {
      bool stop = false;
      {
        const std::lock_guard guard(gControl);
        stop = std::exchange(gStopAtExit, false);
      }
      if (!stop) return;
      try {
        const TTraceSummary summary = StopTrace();
        if (summary.Dropped != 0)
          std::cerr << "brisk: the trace in " << summary.Path << " dropped " << summary.Dropped
                    << " events: its threads' buffers were full\n";
      } catch (const std::exception& E) {
        std::cerr << "brisk: the trace could not be written: " << E.what() << '\n';
      }
    });
    return true;
  } catch (const std::exception& E) {
    std::cerr << "brisk: BRISK_TRACE: " << E.what() << '\n';
    return false;
  }
}

}  // namespace detail

void StartTrace(const std::string& APath, TTraceOptions AOptions) {
  using namespace detail;
  const std::lock_guard guard(gControl);
  if (gSession.load(std::memory_order_relaxed) != 0)
    throw Exception("StartTrace: a trace runs already, into " + gPath);
  if (AOptions.EventsPerThread == 0 ||
      AOptions.EventsPerThread > std::numeric_limits<std::size_t>::max() / sizeof(detail::TEvent))
    throw Exception("StartTrace: no room for events, or more than memory can hold");
  // Created now, so that a path that cannot be written fails here and not
  // at the end of the run.
  std::FILE* const file = std::fopen(APath.c_str(), "w");
  if (file == nullptr) throw Exception("StartTrace: cannot write " + APath);
  std::fclose(file);
  gNotes = std::make_unique<TNoteEntry[]>(kNotes);
  gNoteCount.store(0, std::memory_order_relaxed);
  gUnbuffered.store(0, std::memory_order_relaxed);
  gCapacity = AOptions.EventsPerThread;
  gPath = APath;
  gStartedAt = NowNs();
  if (ICallObserver* const other = AttachCallObserver(&Recorder())) {
    AttachCallObserver(other);
    throw Exception("StartTrace: another call observer is attached");
  }
  gSession.store(++gLastSession, std::memory_order_seq_cst);
}

TTraceSummary StopTrace() {
  using namespace detail;
  const std::lock_guard guard(gControl);
  const std::uint64_t session = gSession.exchange(0, std::memory_order_seq_cst);
  if (session == 0) return {};
  const std::uint64_t end = NowNs();
  AttachCallObserver(nullptr);
  // Every point that entered before the trace ended leaves; none enters now.
  std::vector<TBuffer*> buffers;
  for (TBuffer* buffer = gBuffers.load(std::memory_order_seq_cst); buffer != nullptr;
       buffer = buffer->Next) {
    while (buffer->Writing.load(std::memory_order_seq_cst)) std::this_thread::yield();
    if (buffer->Session.load(std::memory_order_acquire) == session) buffers.push_back(buffer);
  }
  std::reverse(buffers.begin(), buffers.end());  // oldest first
  TTraceSummary summary;
  summary.Path = gPath;
  const std::size_t notes = std::min(gNoteCount.load(std::memory_order_relaxed), kNotes);
  std::string json;
  try {
    json = TWriter(buffers, gStartedAt, end, notes).Json(summary);
  } catch (...) {
    for (TBuffer* buffer : buffers) buffer->Events.reset();
    throw;
  }
  summary.Dropped += gUnbuffered.load(std::memory_order_relaxed);
  for (TBuffer* buffer : buffers) buffer->Events.reset();
  gNotes.reset();
  std::FILE* const file = std::fopen(summary.Path.c_str(), "w");
  if (file == nullptr) throw Exception("StopTrace: cannot write " + summary.Path);
  const bool written = std::fwrite(json.data(), 1, json.size(), file) == json.size();
  if (std::fclose(file) != 0 || !written)
    throw Exception("StopTrace: writing " + summary.Path + " failed");
  return summary;
}

bool TraceRunning() noexcept { return detail::gSession.load(std::memory_order_relaxed) != 0; }

}  // namespace brisk
