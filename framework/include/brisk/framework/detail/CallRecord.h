// The record of one pending call of a call-queue thread, and the list that
// holds the records, for uBriskThread.h. Nothing here is for direct use.
#pragma once

#include <cstdint>

#include "brisk/framework/detail/DebugText.h"
#include "brisk/framework/detail/InPlace.h"
#include "brisk/framework/uSimpleList.h"
#include "brisk/rtl/Procs.h"

namespace brisk {

namespace detail {

class TRecordPool;   // framework/src/queue/uRecordPool.h
struct TTestAccess;  // framework/src/uTestAccess.h

// How a call that its caller waits for ended, as the caller learns it.
enum class TCallEnd : std::uint8_t {
  ceDropped,         // never ran: the queue closed first
  ceRan,             // ran; a failure of it was reported as usual
  ceEndedTheThread,  // raised what ends the thread (not a std::exception)
  ceCancelled        // never ran: its stop token asked for a stop first
};

// What the caller of a call waits on. The queue only completes it: once, as
// the call has run or will never run. The caller owns it and may free it as
// soon as it learns of the completion, so `Complete` touches nothing of it
// afterwards.
class TCallCompletion {
 public:
  virtual void Complete(TCallEnd AEnd) noexcept = 0;
  // Whether Complete has been called; any thread.
  virtual bool Completed() const noexcept = 0;

 protected:
  TCallCompletion() = default;
  ~TCallCompletion() = default;
  TCallCompletion(const TCallCompletion&) = default;
  TCallCompletion& operator=(const TCallCompletion&) = default;
};

// What the queue notes of a call beside its record (packed into one word
// there, see framework/src/queue/uRecordPool.h): who handed it over, when,
// and whether its caller may give up waiting.
struct TCallStamp {
  // The handing thread's kernel id; 0 when not known.
  std::uint32_t FromThreadID = 0;
  // Microseconds of the steady clock, wrapping every 71 minutes; 0 when the
  // thread was not timed then.
  std::uint32_t HandedAt = 0;
  // The caller may give up waiting: the call runs only if the consumer
  // claims it before the caller withdraws it.
  bool Withdrawable = false;
};

}  // namespace detail

// Where a queued call stands among the others. Calls of one priority run in
// their order; a high one runs before the normal ones pending when the
// worker next takes calls, an idle one only once nothing else is pending.
enum class TCallPriority : std::uint8_t { cpHigh, cpNormal, cpIdle };

// One pending call.
struct TSyncRec {
  // The call: a bound method or a closure, whichever the caller handed over.
  // Empty when the caller handed over an empty one; then nothing runs.
  TThreadProcedure FCall;
  // What the Synchronize caller waits on, completed once the call has run;
  // the caller owns it. Null for a queued call.
  detail::TCallCompletion* FSignal = nullptr;
  // The debug text and the line of the hand-over.
  TDebugText DebugInfo;

  bool Queued() const { return FSignal == nullptr; }
};
using PSyncRec = TSyncRec*;

// The calls appended to a call-queue thread and not yet taken by its worker,
// oldest first, and the storage of their records.
//
// Like every operation of a TSimpleList, `NewRecord` is made with the list's
// lock held once the list is shared. A record still held when the list is
// cleared or destroyed is released by `FreeItem`: its caller, if one waits, is
// completed as dropped (the caller frees what it waits on), and the record is
// disposed of without running.
class TSyncRecList : public TSimpleList<PSyncRec> {
 public:
  TSyncRecList();
  ~TSyncRecList() override;

  // A record moved from `AContents`, in storage that the list keeps for its
  // records, so that a steady stream of calls allocates nothing.
  PSyncRec NewRecord(TSyncRec&& AContents);

  // The storage of the records; for the queue that owns the list.
  detail::TRecordPool& Pool();
  const detail::TRecordPool& Pool() const;

 protected:
  void FreeItem(PSyncRec AItem) override;

 private:
  // Two cache lines: what producers write for every append, and what the
  // consumer writes for every call it runs.
  static constexpr std::size_t kCacheLine = 64;
  detail::TInPlace<detail::TRecordPool, 2 * kCacheLine, kCacheLine> FPool;
};

}  // namespace brisk
