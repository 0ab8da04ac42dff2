#include "brisk/rtl/Guid.h"

#include <cctype>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace brisk {
namespace {

TEST(GuidToString, WritesTheRegistryForm) {
  TGuid guid;
  guid.D1 = 0x0123ABCD;
  guid.D2 = 0x4E5F;
  guid.D3 = 0x00A0;
  const std::uint8_t tail[8] = {0x01, 0xB2, 0x03, 0xC4, 0x05, 0xD6, 0x07, 0xE8};
  for (int i = 0; i < 8; ++i) guid.D4[i] = tail[i];
  EXPECT_EQ(GuidToString(guid), "{0123ABCD-4E5F-00A0-01B2-03C405D607E8}");
}

TEST(GuidToString, ZeroAndAllOnes) {
  EXPECT_EQ(GuidToString(TGuid{}), "{00000000-0000-0000-0000-000000000000}");
  TGuid ones;
  ones.D1 = 0xFFFFFFFF;
  ones.D2 = 0xFFFF;
  ones.D3 = 0xFFFF;
  for (std::uint8_t& byte : ones.D4) byte = 0xFF;
  EXPECT_EQ(GuidToString(ones), "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
}

TEST(CreateGuid, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  const int perThread = test::UnderSanitizer() ? 5'000 : 50'000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) made[t].push_back(GuidToString(CreateGuid()));
    });
  }
  for (std::thread& maker : makers) maker.join();

  std::unordered_set<std::string> seen;
  for (const auto& texts : made) {
    for (const std::string& text : texts) EXPECT_TRUE(seen.insert(text).second) << text;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * perThread));
}

TEST(CreateGuid, EqualityComparesEveryField) {
  const TGuid a = CreateGuid();
  TGuid b = a;
  EXPECT_EQ(a, b);
  b.D4[7] ^= 1;
  EXPECT_NE(a, b);
  EXPECT_NE(CreateGuid(), CreateGuid());
}

}  // namespace
}  // namespace brisk
