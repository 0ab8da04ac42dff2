// TDebugText, the text given with a call and the line of its hand-over, for
// uBriskThread.h.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

#include "brisk/framework/uDiagnostics.h"

namespace brisk {

// The text given with a call, kept for its failure report, and the place in
// the code where the call was handed over. One pointer wide where
// TSourceLocation is std::source_location: the location's own pointer, or,
// with a text, a heap block that holds both; so it takes a heap block only
// when the text is not empty.
class TDebugText {
 public:
  TDebugText() = default;
  explicit TDebugText(std::string_view AText, TSourceLocation AWhere = {}) {
    if (AText.empty()) {
      SetWhere(AWhere);
    } else {
      SetBlock(NewBlock(AText, AWhere));
    }
  }
  ~TDebugText() { Reset(); }
  TDebugText(TDebugText&& AOther) noexcept { Swap(AOther); }
  TDebugText& operator=(TDebugText&& AOther) noexcept {
    if (this != &AOther) {
      Reset();
      Swap(AOther);
    }
    return *this;
  }
  TDebugText(const TDebugText&) = delete;
  TDebugText& operator=(const TDebugText&) = delete;

  std::string_view View() const { return Block() ? TextOf(Block()) : std::string_view(); }
  TSourceLocation Where() const {
    if (const TBlock* const block = Block()) return WhereOf(block);
#if defined(__cpp_lib_source_location)
    return std::bit_cast<TSourceLocation>(FBits);
#else
    return FWhere;
#endif
  }

 private:
  struct TBlock;
  static TBlock* NewBlock(std::string_view AText, TSourceLocation AWhere);
  static void FreeBlock(TBlock* ABlock) noexcept;
  static std::string_view TextOf(const TBlock* ABlock) noexcept;
  static TSourceLocation WhereOf(const TBlock* ABlock) noexcept;
  void Reset() noexcept {
    if (TBlock* const block = Block()) FreeBlock(block);
    Clear();
  }

#if defined(__cpp_lib_source_location)
  // Low bit clear: the bits of a std::source_location (its one pointer, to
  // static data aligned for pointers). Low bit set: a TBlock* with the text.
  static_assert(sizeof(std::source_location) == sizeof(std::uintptr_t));
  TBlock* Block() const noexcept {
    return (FBits & 1U) != 0 ? reinterpret_cast<TBlock*>(FBits & ~std::uintptr_t{1}) : nullptr;
  }
  void SetWhere(TSourceLocation AWhere) noexcept { FBits = std::bit_cast<std::uintptr_t>(AWhere); }
  void SetBlock(TBlock* ABlock) noexcept { FBits = reinterpret_cast<std::uintptr_t>(ABlock) | 1U; }
  void Swap(TDebugText& AOther) noexcept { std::swap(FBits, AOther.FBits); }
  void Clear() noexcept { FBits = 0; }
  std::uintptr_t FBits = 0;
#else
  TBlock* Block() const noexcept { return FBlock; }
  void SetWhere(TSourceLocation AWhere) noexcept { FWhere = AWhere; }
  void SetBlock(TBlock* ABlock) noexcept { FBlock = ABlock; }
  void Swap(TDebugText& AOther) noexcept {
    std::swap(FBlock, AOther.FBlock);
    std::swap(FWhere, AOther.FWhere);
  }
  void Clear() noexcept {
    FBlock = nullptr;
    FWhere = {};
  }
  TBlock* FBlock = nullptr;
  TSourceLocation FWhere;
#endif
};

}  // namespace brisk
