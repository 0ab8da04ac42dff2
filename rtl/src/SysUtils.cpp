#include "brisk/rtl/SysUtils.h"

#include <cxxabi.h>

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

void* AllocateLargeBlock(std::size_t ASize) {
  return platform::AllocateLargeBlock(ASize, kLargeBlockAlign);
}

void FreeLargeBlock(void* ABlock, std::size_t ASize) noexcept {
  platform::FreeLargeBlock(ABlock, ASize, kLargeBlockAlign);
}

}  // namespace detail

}  // namespace brisk
