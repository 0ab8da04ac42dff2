#include "brisk/rtl/SysUtils.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brisk {

namespace {

// Drops every namespace qualifier that stands outside template arguments:
// "a::b::C<x::y>" gives "C<x::y>".
std::string StripNamespaces(std::string_view AName) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < AName.size(); ++i) {
    const char c = AName[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < AName.size() && AName[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return std::string(AName.substr(start));
}

}  // namespace

std::string ClassNameOf(const std::type_info& AType) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return AType.name();
  return StripNamespaces(demangled.get());
}

namespace detail {

#if defined(__linux__)

namespace {

std::size_t WholeLargePages(std::size_t ASize) {
  return (ASize + kLargeBlockAlign - 1) & ~(kLargeBlockAlign - 1);
}

}  // namespace

void* AllocateLargeBlock(std::size_t ASize) {
  const std::size_t size = WholeLargePages(ASize);
  // One alignment more than needed, and the ends cut off: only a span that
  // starts on a 2 MiB boundary can become one large page.
  void* const mapped = mmap(nullptr, size + kLargeBlockAlign, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const raw = static_cast<char*>(mapped);
  const std::size_t lead =
      (kLargeBlockAlign - reinterpret_cast<std::uintptr_t>(raw) % kLargeBlockAlign) %
      kLargeBlockAlign;
  char* const block = raw + lead;
  if (lead != 0) munmap(raw, lead);
  munmap(block + size, kLargeBlockAlign - lead);
  // A hint: where the kernel declines it, the block is ordinary memory.
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void FreeLargeBlock(void* ABlock, std::size_t ASize) noexcept {
  munmap(ABlock, WholeLargePages(ASize));
}

#else

void* AllocateLargeBlock(std::size_t ASize) {
  return ::operator new(ASize, std::align_val_t(kLargeBlockAlign));
}

void FreeLargeBlock(void* ABlock, std::size_t /*ASize*/) noexcept {
  ::operator delete(ABlock, std::align_val_t(kLargeBlockAlign));
}

#endif

}  // namespace detail

}  // namespace brisk
