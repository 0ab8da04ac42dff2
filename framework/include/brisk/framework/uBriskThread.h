// TBriskThread: a worker thread that runs calls handed to it by any number of
// other threads, one at a time, in the order in which they were appended.
//
//   Queue(call, debugInfo)        appends the call and returns at once;
//   Synchronize(call, debugInfo)  appends the call and returns once it has run.
//
// A call is a bound method (TThreadMethod) or a closure (TThreadProcedure).
//
// Ordering: calls never overlap. If Queue(a) or Synchronize(a) returns before
// Queue(b) or Synchronize(b) is called, a runs before b; so calls handed over
// by one thread run in that thread's order. (A Synchronize made inside a call
// is the one exception: it runs at once, see below.) What a call wrote is visible to
// the caller when Synchronize returns, and the call's closure (with what it
// captured) has been released by then. A call may Queue further calls: they
// run after the calls already waiting.
//
// Failures: a call that raises a std::exception is reported through
// `OnDebugMsg` as "DebugInfo:<text>" CR LF "ErrMsg:<what()>" (no line break at
// the end); its Synchronize caller returns normally and the next call runs.
// A debug callback that raises a std::exception while it reports is handled
// like a failing procedure of the worker loop (its four-line report goes to
// the same callback) and the queue goes on. A call that raises anything else,
// or a report that fails twice, ends the thread; the failing call's
// Synchronize caller is released all the same, and so is every caller of the
// calls behind it (those never run).
//
// Thread safety: Queue and Synchronize may be called from any thread.
// Synchronize called on the call-queue thread itself (from inside a call)
// runs the call at once, in place, with the same failure report, instead of
// waiting for itself. Queue or Synchronize on a thread whose loop has ended
// runs nothing and raises EThreadEnded.
//
// Destruction: the call in progress finishes first; no further call runs.
// Pending queued calls are dropped and their closures released; callers still
// blocked in Synchronize are released and return normally; nothing leaks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisk/framework/uSimpleList.h"
#include "brisk/framework/uSimpleThread.h"
#include "brisk/framework/uSyncObjs.h"
#include "brisk/rtl/Procs.h"

namespace brisk {

// The text given with a call, kept for its failure report. One pointer wide;
// it takes a heap block only when the text is not empty.
class TDebugText {
 public:
  TDebugText() = default;
  explicit TDebugText(std::string_view AText)
      : FText(AText.empty() ? nullptr : std::make_unique<std::string>(AText)) {}
  std::string_view View() const { return FText ? std::string_view(*FText) : std::string_view(); }

 private:
  std::unique_ptr<std::string> FText;
};

// One pending call.
struct TSyncRec {
  // The call: a bound method or a closure, whichever the caller handed over.
  // Empty when the caller handed over an empty one; then nothing runs.
  TThreadProcedure FCall;
  // The Synchronize caller's event, set once the call has run; the caller
  // owns it. Null for a queued call.
  TSuperEvent* FSignal = nullptr;
  TDebugText DebugInfo;

  bool Queued() const { return FSignal == nullptr; }
};
using PSyncRec = TSyncRec*;

// The calls appended to a call-queue thread and not yet taken by its worker,
// oldest first, and the storage of all its records. Everything here is
// guarded by the list's lock.
//
// A record still held when the list is cleared or destroyed is released by
// `FreeItem`: its caller, if one waits, is released (the caller frees its own
// event), and the record is disposed of without running.
class TSyncRecList : public TSimpleList<PSyncRec> {
 public:
  TSyncRecList() = default;
  ~TSyncRecList() override;

  // A record moved from `AContents`, in storage of the list's pool.
  PSyncRec NewRecord(TSyncRec&& AContents);
  // Destroys the record's contents and takes its storage back.
  void DisposeRecord(PSyncRec ARec);
  // Takes back the storage of a record whose contents are destroyed already.
  void RecycleStorage(PSyncRec ARec);

  // Storage of records whose contents are destroyed, gathered by one thread
  // without the lock and handed back in one step by RecycleChain.
  class TSpentChain {
   public:
    void Add(PSyncRec ARec);

   private:
    friend class TSyncRecList;
    void* FFirst = nullptr;
    void* FLast = nullptr;
  };
  void RecycleChain(TSpentChain& AChain);

 protected:
  void FreeItem(PSyncRec AItem) override;

 private:
  union TSlot {
    TSlot* Next;
    alignas(TSyncRec) unsigned char Bytes[sizeof(TSyncRec)];
  };

  void AddSlab();

  // Records come from slabs that grow with the backlog and are kept until the
  // list goes, so a steady stream of calls allocates nothing.
  std::vector<std::unique_ptr<TSlot[]>> FSlabs;
  TSlot* FFreeSlots = nullptr;
  std::size_t FNextSlabSize = 64;
};

class TBriskThread : public TSimpleThread {
 public:
  void Queue(TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Queue(TThreadProcedure AProcedure, std::string_view ADebugInfo = {});
  void Synchronize(TThreadMethod AMethod, std::string_view ADebugInfo = {});
  void Synchronize(TThreadProcedure AProcedure, std::string_view ADebugInfo = {});

 protected:
  explicit TBriskThread(bool AAllowedActiveX);
  // Raises nothing: the list operations it makes are in range and take a lock
  // that this thread holds (clang-tidy sees only that they could raise).
  ~TBriskThread() override;  // NOLINT(bugprone-exception-escape)

  void DoTerminate() override;

 private:
  friend class TThread;

  void LockList() { FSyncRecList.Lock(); }
  void UnlockList() { FSyncRecList.Unlock(); }
  void Append(TSyncRec&& ARec);
  void ScheduleSyncProc();
  void ProcessSyncRec();
  PSyncRec PopNextRecord();
  void TakeBatch();
  void ReleaseRecord(PSyncRec ARec);
  void RunCall(TSyncRec& ARec);
  void ReleasePending();

  TSyncRecList FSyncRecList;
  // Set when the loop has ended: no call appended later could run. Guarded by
  // the list's lock.
  bool FClosed = false;
  // Set by the append that wakes the worker, cleared by the worker when it
  // finds nothing more to run. While it is set the worker is bound to look at
  // the list again, so further appends need not wake it: producers then stay
  // off the worker's event. Guarded by the list's lock.
  bool FDraining = false;

  // Worker only: the calls that the worker took from FSyncRecList in one lock
  // hold, oldest first; it still runs one per pass of its loop.
  TList<PSyncRec> FBatch;
  // Worker only: storage of records that have run; it goes back to the pool
  // at the next lock hold that the worker takes anyway.
  TSyncRecList::TSpentChain FSpent;
};

}  // namespace brisk
