/*
 * Makes GUIDs that differ within a process, and prints them. A random prefix, drawn once and
 * shared by all threads, fills the first half of each GUID; the second half is a serial number,
 * scrambled and mixed. Both steps are one-to-one, so distinct serials give distinct GUIDs.
 */
#include "brisk/rtl/Guid.h"

#include <atomic>
#include <random>

namespace brisk {

namespace {

constexpr std::uint64_t kBlockSize = 1024;

std::atomic<std::uint64_t> gNextBlock{0};

struct TProcessKey {
  std::uint64_t Prefix;
  std::uint64_t Scramble;
};

const TProcessKey& ProcessKey() {
  static const TProcessKey key = [] {
    std::random_device device;
    const auto draw = [&device] { return (static_cast<std::uint64_t>(device()) << 32) ^ device(); };
    return TProcessKey{draw(), draw()};
  }();
  return key;
}

// The finaliser of SplitMix64: a bijection on 64-bit values, so distinct
// counters give distinct outputs.
std::uint64_t Mix(std::uint64_t AValue) {
  AValue = (AValue ^ (AValue >> 30)) * 0xBF58476D1CE4E5B9ULL;
  AValue = (AValue ^ (AValue >> 27)) * 0x94D049BB133111EBULL;
  return AValue ^ (AValue >> 31);
}

// Touches the shared counter once per 1024 serials of a thread. Block 3, for example, covers 3072
// to 4095; what a thread leaves unused when it ends is skipped.
std::uint64_t NextSerial() {
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  // Both start at 0, so a thread's first call takes a block too.
  if (next == end) {
    next = gNextBlock.fetch_add(1, std::memory_order_relaxed) * kBlockSize;
    end = next + kBlockSize;
  }
  return next++;
}

}  // namespace

TGuid CreateGuid() {
  const TProcessKey& key = ProcessKey();
  const std::uint64_t low = Mix(NextSerial() ^ key.Scramble);
  TGuid guid;
  guid.D1 = static_cast<std::uint32_t>(key.Prefix >> 32);
  guid.D2 = static_cast<std::uint16_t>(key.Prefix >> 16);
  guid.D3 = static_cast<std::uint16_t>(key.Prefix);
  for (int i = 0; i < 8; ++i) guid.D4[i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  return guid;
}

std::string GuidToString(const TGuid& AGuid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // 32 digits, four hyphens and two braces.
  text.reserve(38);
  const auto put = [&text](std::uint64_t AValue, int ADigits) {
    // Highest digit first, leading zeros kept: 0x1F in 4 digits gives 001F.
    for (int shift = 4 * (ADigits - 1); shift >= 0; shift -= 4)
      text += kHex[(AValue >> shift) & 0xF];
  };
  text += '{';
  put(AGuid.D1, 8);
  text += '-';
  put(AGuid.D2, 4);
  text += '-';
  put(AGuid.D3, 4);
  text += '-';
  put(AGuid.D4[0], 2);
  put(AGuid.D4[1], 2);
  text += '-';
  for (int i = 2; i < 8; ++i) put(AGuid.D4[i], 2);
  text += '}';
  return text;
}

}  // namespace brisk
