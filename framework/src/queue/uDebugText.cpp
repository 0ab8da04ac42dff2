#include "brisk/framework/detail/DebugText.h"

#include <string>

namespace brisk {

struct TDebugText::TBlock {
  std::string Text;
  TSourceLocation Where;
};

TDebugText::TBlock* TDebugText::NewBlock(std::string_view AText, TSourceLocation AWhere) {
  // Aligned for pointers, so the low bit of its address is free for the tag.
  static_assert(alignof(TBlock) >= 2);
  return new TBlock{std::string(AText), AWhere};
}

void TDebugText::FreeBlock(TBlock* ABlock) noexcept { delete ABlock; }

std::string_view TDebugText::TextOf(const TBlock* ABlock) noexcept { return ABlock->Text; }

TSourceLocation TDebugText::WhereOf(const TBlock* ABlock) noexcept { return ABlock->Where; }

}  // namespace brisk
