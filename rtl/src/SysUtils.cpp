/*
 * Turns type information into readable names and passes large-block requests on to the platform
 * layer. A class name is first demangled or trimmed by the detail functions, then loses its outer
 * namespaces; the exception name keeps them.
 */
#include "brisk/rtl/SysUtils.h"

// The Itanium C++ ABI's demangler, where the compiler follows it (GCC and
// Clang, MinGW-w64 included); MSVC's type names need none.
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define BRISK_HAVE_CXXABI 1
#endif

#include <cstdlib>
#include <memory>

#include "platform/Platform.h"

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
      // The last match wins: in "a::b::C<x::y>" start becomes 3, then 6, and the inner "::" is
      // passed over at depth 1.
      start = i + 2;
      ++i;
    }
  }
  return std::string(AName.substr(start));
}

}  // namespace

std::string ClassNameOf(const std::type_info& AType) {
  return StripNamespaces(detail::TypeName(AType));
}

namespace detail {

std::string TypeName(const std::type_info& AType) {
#if defined(BRISK_HAVE_CXXABI)
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free; a failure leaves the mangled
  // name as the answer.
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
  return AType.name();
#else
  std::string_view name = AType.name();
  // Only one leading keyword goes; those inside template arguments stay.
  for (const std::string_view kind : {"class ", "struct ", "union ", "enum "}) {
    if (name.substr(0, kind.size()) == kind) {
      name.remove_prefix(kind.size());
      break;
    }
  }
  return std::string(name);
#endif
}

std::string CurrentExceptionTypeName() {
#if defined(BRISK_HAVE_CXXABI)
  // Null when no exception is being handled, which gives an empty name.
  const std::type_info* const type = abi::__cxa_current_exception_type();
  return type != nullptr ? TypeName(*type) : std::string();
#else
  return {};
#endif
}

void* AllocateLargeBlock(std::size_t ASize) {
  return platform::AllocateLargeBlock(ASize, kLargeBlockAlign);
}

// ASize must be the size allocated: the Linux backend computes the span to unmap from it.
void FreeLargeBlock(void* ABlock, std::size_t ASize) noexcept {
  platform::FreeLargeBlock(ABlock, ASize, kLargeBlockAlign);
}

}  // namespace detail

}  // namespace brisk
