// TSimpleList<T>: a TList<T> with a lock of its own, pop operations and a
// release hook for the items it still holds at the end.
//
// Pops remove an item and hand it to the caller in one step; where there is
// no item at the requested place they give the empty value T{} and change
// nothing. A popped item belongs to the caller and never reaches `FreeItem`.
// `FreeItem` runs once for every item still held when the list is cleared by
// `ClearAndFreeAllItems` or destroyed, from the first item to the last, unless
// `FNeedFreeItem` is false.
//
// Thread safety: no operation takes the lock by itself. A list shared between
// threads is bracketed by `Lock` / `Unlock` around every access (or every
// group of accesses that must not interleave). The lock is re-entrant and
// belongs to this list alone; `Unlock` by a thread that does not hold it
// raises ELockError and releases nothing. `TListLockGuard` holds the lock for
// a scope. Creation and destruction are not locked: the owner makes sure
// nobody else uses the list then.
//
// The list is a lock to the thread-safety analysis (ThreadAnnotations.h):
// a field that the list's lock guards is BRISK_GUARDED_BY(theList), and a
// helper that needs it held BRISK_REQUIRES(theList). Its own operations ask
// for nothing, since an unshared list needs no lock. The analysis treats the
// lock as one that is not re-entrant (see TObjectLock).
//
// Destruction: C++ runs a descendant's destructor first and forgets its
// overrides before this destructor runs, so a descendant that overrides
// `FreeItem` calls `ClearAndFreeAllItems()` in its own destructor.
#pragma once

#include <cstdint>
#include <utility>

#include "brisk/rtl/Generics.h"
#include "brisk/rtl/SyncObjs.h"
#include "brisk/rtl/ThreadAnnotations.h"

namespace brisk {

template <class T>
class BRISK_CAPABILITY("list lock") TSimpleList : public TList<T> {
 public:
  TSimpleList() = default;
  ~TSimpleList() override { FreeAllItems(); }

  void Lock() BRISK_ACQUIRE() { FLock.Enter(); }
  void Unlock() BRISK_RELEASE() { FLock.Exit(); }

  T PopFirst() { return InternalPop(0); }
  T PopLast() { return InternalPop(this->Count() - 1); }
  T PopByIndex(std::int32_t AIndex) { return InternalPop(AIndex); }

  // FreeItem for every item, then count and capacity to 0.
  void ClearAndFreeAllItems() {
    FreeAllItems();
    this->Clear();
  }

  // A cursor kept for the list's users; no operation of the list reads it.
  std::int32_t CurIndexPos() const { return FCurIndexPos; }
  void SetCurIndexPos(std::int32_t AValue) { FCurIndexPos = AValue; }

 protected:
  // Releases one item that the list still holds at the end. Empty here.
  virtual void FreeItem(T /*AItem*/) {}

  T InternalPop(std::int32_t AIndex) {
    if (AIndex < 0 || AIndex >= this->Count()) return T{};
    T item = std::move(this->Slot(AIndex));
    this->Delete(AIndex);
    return item;
  }

  // Hands every item to FreeItem; leaves them in the list for the caller to
  // empty. A failing FreeItem stops the walk and passes the failure on.
  void FreeAllItems() {
    if (!FNeedFreeItem) return;
    FCurIndexPos = -1;
    for (std::int32_t i = 0; i < this->Count(); ++i) FreeItem(this->Slot(i));
  }

  bool FNeedFreeItem = true;

 private:
  std::int32_t FCurIndexPos = -1;
  TObjectLock FLock;
};

// Holds a list's lock from its construction to its destruction, however the
// scope is left.
template <class T>
class BRISK_SCOPED_CAPABILITY TListLockGuard {
 public:
  explicit TListLockGuard(TSimpleList<T>& AList) BRISK_ACQUIRE(AList) : FList(AList) {
    FList.Lock();
  }
  ~TListLockGuard() BRISK_RELEASE() { FList.Unlock(); }
  TListLockGuard(const TListLockGuard&) = delete;
  TListLockGuard& operator=(const TListLockGuard&) = delete;

 private:
  TSimpleList<T>& FList;
};

}  // namespace brisk
