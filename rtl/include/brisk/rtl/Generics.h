// TList<T>: an ordered list addressed by index 0 .. Count() - 1.
//
// Stored as a ring buffer whose capacity is a power of two, so that removing
// the first or the last item costs the same whatever the length; `Delete` in
// the middle moves the shorter side. Items keep their order in every case.
//
// Holds at most kMaxCount items; an `Add` beyond raises EListError and leaves
// the list as it was.
//
// Thread safety: none. A list shared between threads is guarded by its user.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "brisk/rtl/SysUtils.h"

namespace brisk {

namespace detail {
template <class T>
struct TListTestAccess;
}  // namespace detail

template <class T>
class TList {
 public:
  // The most items a list holds: the largest power of two that its 32-bit
  // signed count can hold (the capacity is a power of two).
  static constexpr std::int32_t kMaxCount = std::int32_t{1} << 30;

  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  // Removes the remaining items without any release hook, then the storage.
  virtual ~TList() = default;

  // Appends at the end; gives the new item's index. Raises EListError when
  // the list holds kMaxCount items already.
  std::int32_t Add(T AItem) {
    if (FCount == FCapacity) Grow();
    Slot(FCount) = std::move(AItem);
    return FCount++;
  }

  std::int32_t Count() const { return FCount; }
  std::int32_t Capacity() const { return FCapacity; }

  // The item at `AIndex`; raises EListError when there is none.
  const T& Items(std::int32_t AIndex) const {
    CheckIndex(AIndex);
    return Slot(AIndex);
  }
  T& Items(std::int32_t AIndex) {
    CheckIndex(AIndex);
    return Slot(AIndex);
  }
  const T& operator[](std::int32_t AIndex) const { return Items(AIndex); }
  T& operator[](std::int32_t AIndex) { return Items(AIndex); }

  // Removes the item at `AIndex`; the later items move one place toward the
  // front. The capacity stays; the removed item is not released by any hook.
  // Raises EListError when there is no item at `AIndex`.
  void Delete(std::int32_t AIndex) {
    CheckIndex(AIndex);
    if (AIndex < FCount / 2) {
      for (std::int32_t i = AIndex; i > 0; --i) Slot(i) = std::move(Slot(i - 1));
      Slot(0) = T{};
      FHead = (FHead + 1) & (FCapacity - 1);
    } else {
      for (std::int32_t i = AIndex; i + 1 < FCount; ++i) Slot(i) = std::move(Slot(i + 1));
      Slot(FCount - 1) = T{};
    }
    --FCount;
  }

  // Swaps the items and the storage of two lists, in constant time.
  void Exchange(TList& AOther) noexcept {
    std::swap(FItems, AOther.FItems);
    std::swap(FCapacity, AOther.FCapacity);
    std::swap(FHead, AOther.FHead);
    std::swap(FCount, AOther.FCount);
  }

  // Count and capacity to 0; releases the storage, no item hook runs.
  void Clear() {
    FItems.reset();
    FCapacity = 0;
    FHead = 0;
    FCount = 0;
  }

  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    ConstIterator() = default;
    ConstIterator(const TList* AList, std::int32_t AIndex) : FList(AList), FIndex(AIndex) {}
    reference operator*() const { return FList->Slot(FIndex); }
    pointer operator->() const { return &FList->Slot(FIndex); }
    ConstIterator& operator++() {
      ++FIndex;
      return *this;
    }
    ConstIterator operator++(int) {
      ConstIterator before = *this;
      ++FIndex;
      return before;
    }
    friend bool operator==(const ConstIterator& A, const ConstIterator& B) {
      return A.FIndex == B.FIndex;
    }

   private:
    const TList* FList = nullptr;
    std::int32_t FIndex = 0;
  };

  // Iteration from the first item to the last.
  ConstIterator begin() const { return ConstIterator(this, 0); }
  ConstIterator end() const { return ConstIterator(this, FCount); }

 protected:
  // The item at `AIndex`, which the caller knows to be in range.
  T& Slot(std::int32_t AIndex) { return FItems[(FHead + AIndex) & (FCapacity - 1)]; }
  const T& Slot(std::int32_t AIndex) const { return FItems[(FHead + AIndex) & (FCapacity - 1)]; }

 private:
  friend struct detail::TListTestAccess<T>;  // starts a test at kMaxCount

  void CheckIndex(std::int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= FCount) {
      throw EListError("list index out of bounds (" + std::to_string(AIndex) + ")");
    }
  }

  void Grow() {
    // Doubling kMaxCount would overflow the 32-bit count; refuse before
    // anything changes.
    if (FCapacity >= kMaxCount) {
      throw EListError("list full: a list holds at most " + std::to_string(kMaxCount) + " items");
    }
    const std::int32_t capacity = FCapacity == 0 ? 4 : FCapacity * 2;
    std::unique_ptr<T[]> items(new T[static_cast<std::size_t>(capacity)]);
    for (std::int32_t i = 0; i < FCount; ++i) items[i] = std::move(Slot(i));
    FItems = std::move(items);
    FCapacity = capacity;
    FHead = 0;
  }

  std::unique_ptr<T[]> FItems;
  std::int32_t FCapacity = 0;  // 0 or a power of two
  std::int32_t FHead = 0;      // storage index of item 0
  std::int32_t FCount = 0;
};

}  // namespace brisk
