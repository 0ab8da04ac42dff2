// Replaces every global allocation function of the test program that
// includes it (in one file only: the functions are defined here) with one that
// asks the program first, through a function that the program defines:
//
//   bool brisk::test::AllowAllocation(std::size_t ASize);
//
// Called for every allocation of any thread; false makes this one fail
// (std::bad_alloc, or null from the nothrow forms). It must not allocate.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace brisk::test {

bool AllowAllocation(std::size_t ASize);

namespace replaced {

inline void* Allocate(std::size_t ASize, std::align_val_t AAlign = std::align_val_t(0)) {
  if (!AllowAllocation(ASize)) return nullptr;
  const auto align = static_cast<std::size_t>(AAlign);
  void* block = nullptr;
  if (align <= alignof(std::max_align_t)) {
    block = std::malloc(ASize == 0 ? 1 : ASize);
  } else {
#if defined(_WIN32)
    // The C runtime of Windows has no posix_memalign, and its aligned blocks
    // go back through _aligned_free (Free below).
    block = _aligned_malloc(ASize == 0 ? 1 : ASize, align);
#else
    if (posix_memalign(&block, align, ASize == 0 ? 1 : ASize) != 0) block = nullptr;
#endif
  }
  return block;
}

// Gives back a block from Allocate with the alignment it was asked for.
inline void Free(void* ABlock, std::align_val_t AAlign = std::align_val_t(0)) {
#if defined(_WIN32)
  if (static_cast<std::size_t>(AAlign) > alignof(std::max_align_t)) {
    _aligned_free(ABlock);
    return;
  }
#else
  (void)AAlign;
#endif
  std::free(ABlock);
}

inline void* AllocateOrThrow(std::size_t ASize, std::align_val_t AAlign = std::align_val_t(0)) {
  void* block = Allocate(ASize, AAlign);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace replaced
}  // namespace brisk::test

// Every replaceable form, so that nothing allocates behind the counter's back
// and every block goes back to the allocator it came from.
void* operator new(std::size_t ASize) { return brisk::test::replaced::AllocateOrThrow(ASize); }
void* operator new[](std::size_t ASize) { return brisk::test::replaced::AllocateOrThrow(ASize); }
void* operator new(std::size_t ASize, std::align_val_t AAlign) {
  return brisk::test::replaced::AllocateOrThrow(ASize, AAlign);
}
void* operator new[](std::size_t ASize, std::align_val_t AAlign) {
  return brisk::test::replaced::AllocateOrThrow(ASize, AAlign);
}
void* operator new(std::size_t ASize, const std::nothrow_t&) noexcept {
  return brisk::test::replaced::Allocate(ASize);
}
void* operator new[](std::size_t ASize, const std::nothrow_t&) noexcept {
  return brisk::test::replaced::Allocate(ASize);
}
void* operator new(std::size_t ASize, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  return brisk::test::replaced::Allocate(ASize, AAlign);
}
void* operator new[](std::size_t ASize, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  return brisk::test::replaced::Allocate(ASize, AAlign);
}
void operator delete(void* ABlock) noexcept { brisk::test::replaced::Free(ABlock); }
void operator delete[](void* ABlock) noexcept { brisk::test::replaced::Free(ABlock); }
void operator delete(void* ABlock, std::size_t) noexcept { brisk::test::replaced::Free(ABlock); }
void operator delete[](void* ABlock, std::size_t) noexcept { brisk::test::replaced::Free(ABlock); }
void operator delete(void* ABlock, std::align_val_t AAlign) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
void operator delete[](void* ABlock, std::align_val_t AAlign) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
void operator delete(void* ABlock, std::size_t, std::align_val_t AAlign) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
void operator delete[](void* ABlock, std::size_t, std::align_val_t AAlign) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
void operator delete(void* ABlock, const std::nothrow_t&) noexcept {
  brisk::test::replaced::Free(ABlock);
}
void operator delete[](void* ABlock, const std::nothrow_t&) noexcept {
  brisk::test::replaced::Free(ABlock);
}
void operator delete(void* ABlock, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
void operator delete[](void* ABlock, std::align_val_t AAlign, const std::nothrow_t&) noexcept {
  brisk::test::replaced::Free(ABlock, AAlign);
}
