#include "brisk/rtl/Generics.h"

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "brisk/rtl/SysUtils.h"

namespace brisk {

namespace detail {
// Makes a list claim a count and a capacity that its storage does not have,
// so that a test starts at the limit without allocating gigabytes. Only what
// must refuse to touch the storage may run while the claim stands.
template <class T>
struct TListTestAccess {
  static void Claim(TList<T>& AList, std::int32_t ACount, std::int32_t ACapacity) {
    AList.FCount = ACount;
    AList.FCapacity = ACapacity;
  }
};
}  // namespace detail

namespace {

std::vector<int> Contents(const TList<int>& AList) {
  std::vector<int> items;
  for (std::int32_t i = 0; i < AList.Count(); ++i) items.push_back(AList.Items(i));
  return items;
}

std::vector<int> Iterated(const TList<int>& AList) {
  std::vector<int> items;
  for (int item : AList) items.push_back(item);
  return items;
}

// Fills `AList` with `ACount` items 0, 1, 2, ... whose storage begins
// `AHeadShift` places into the ring: that many items are added and deleted
// from the front first. When the items then fill the ring, the later ones
// wrap past the end of the storage.
void FillShifted(TList<int>& AList, int AHeadShift, int ACount) {
  for (int i = 0; i < AHeadShift; ++i) AList.Add(-1);
  for (int i = 0; i < AHeadShift; ++i) AList.Delete(0);
  for (int i = 0; i < ACount; ++i) AList.Add(i);
}

TEST(TListAdd, GivesTheNewIndexAndKeepsTheOrderThroughGrowth) {
  TList<int> list;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(list.Add(i * 3), i);
  EXPECT_EQ(list.Count(), 100);
  EXPECT_GE(list.Capacity(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i], i * 3);
}

TEST(TListAdd, BeyondTheLargestCountRaisesListErrorAndChangesNothing) {
  using Access = detail::TListTestAccess<int>;
  constexpr std::int32_t kMost = TList<int>::kMaxCount;
  TList<int> list;
  for (int i = 0; i < 4; ++i) list.Add(i);  // full at capacity 4
  // Claimed full at the largest capacity; the four real slots stay the
  // storage, and the refused Add must neither grow nor write into them.
  Access::Claim(list, kMost, kMost);
  EXPECT_THROW(list.Add(99), EListError);
  EXPECT_EQ(list.Count(), kMost);
  EXPECT_EQ(list.Capacity(), kMost);
  Access::Claim(list, 4, 4);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 3}));
  // Below the limit it grows as before.
  EXPECT_EQ(list.Add(4), 4);
  EXPECT_EQ(list.Capacity(), 8);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TListItems, RangeTestRaisesListError) {
  TList<int> list;
  EXPECT_THROW(list.Items(0), EListError);
  list.Add(7);
  list.Add(8);
  const TList<int>& constList = list;
  for (std::int32_t index : {-1, 2, 3, INT32_MIN, INT32_MAX}) {
    EXPECT_THROW(list.Items(index), EListError) << index;
    EXPECT_THROW(constList.Items(index), EListError) << index;
    EXPECT_THROW(list[index], EListError) << index;
  }
  EXPECT_EQ(list.Items(1), 8);
  list.Items(1) = 9;
  EXPECT_EQ(constList[1], 9);
}

TEST(TListDelete, OutOfRangeRaisesAndChangesNothing) {
  TList<int> list;
  EXPECT_THROW(list.Delete(0), EListError);
  list.Add(1);
  list.Add(2);
  EXPECT_THROW(list.Delete(-1), EListError);
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 2}));
}

struct TDeleteCase {
  const char* Name;
  int HeadShift;  // where item 0 sits in the ring
  int Count;
  int Index;
};

class TListDeleteAt : public ::testing::TestWithParam<TDeleteCase> {};

TEST_P(TListDeleteAt, LaterItemsMoveUpAndCapacityStays) {
  const TDeleteCase param = GetParam();
  TList<int> list;
  FillShifted(list, param.HeadShift, param.Count);
  const std::int32_t capacity = list.Capacity();
  std::vector<int> expected = Contents(list);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(param.Count));

  list.Delete(param.Index);
  expected.erase(expected.begin() + param.Index);

  EXPECT_EQ(Contents(list), expected);
  EXPECT_EQ(Iterated(list), expected);
  EXPECT_EQ(list.Count(), param.Count - 1);
  EXPECT_EQ(list.Capacity(), capacity);
  // The ring still appends in the right place after the move.
  list.Add(100);
  expected.push_back(100);
  EXPECT_EQ(Contents(list), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, TListDeleteAt,
    ::testing::Values(TDeleteCase{"Front", 0, 5, 0}, TDeleteCase{"Back", 0, 5, 4},
                      TDeleteCase{"Middle", 0, 5, 2}, TDeleteCase{"FrontHalf", 0, 7, 1},
                      TDeleteCase{"BackHalf", 0, 7, 5}, TDeleteCase{"Only", 0, 1, 0},
                      // 8 items in a ring of 8 starting at slot 5: items 3..7
                      // sit in slots 0..4, past the wrap.
                      TDeleteCase{"WrappedFront", 5, 8, 0}, TDeleteCase{"WrappedBack", 5, 8, 7},
                      TDeleteCase{"WrappedBeforeTheSeam", 5, 8, 2},
                      TDeleteCase{"WrappedAtTheSeam", 5, 8, 3},
                      TDeleteCase{"WrappedAfterTheSeam", 5, 8, 4},
                      TDeleteCase{"ShiftedThenGrown", 3, 8, 5}),
    [](const ::testing::TestParamInfo<TDeleteCase>& AInfo) { return AInfo.param.Name; });

TEST(TListDelete, RepeatedDeletesFromTheFrontKeepTheRestInOrder) {
  TList<int> list;
  for (int i = 0; i < 8; ++i) list.Add(i);
  for (int i = 0; i < 5; ++i) list.Delete(0);
  for (int i = 8; i < 13; ++i) list.Add(i);  // wraps around in the ring of 8
  EXPECT_EQ(Contents(list), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(Iterated(list), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(list.Capacity(), 8);
}

TEST(TListClear, CountAndCapacityToZeroAndUsableAgain) {
  TList<int> list;
  for (int i = 0; i < 10; ++i) list.Add(i);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(Iterated(list), std::vector<int>{});
  EXPECT_EQ(list.Add(42), 0);
  EXPECT_EQ(Contents(list), std::vector<int>{42});
}

TEST(TListIteration, EmptyListIteratesNothing) {
  TList<int> list;
  EXPECT_TRUE(list.begin() == list.end());
}

// ------------------------------------------------ items with a lifetime ---

TEST(TListOwnership, DeleteClearAndDestructionReleaseSharedItems) {
  std::vector<std::shared_ptr<int>> items;
  for (int i = 0; i < 6; ++i) items.push_back(std::make_shared<int>(i));
  {
    TList<std::shared_ptr<int>> list;
    for (const auto& item : items) list.Add(item);
    for (const auto& item : items) EXPECT_EQ(item.use_count(), 2);

    list.Delete(0);  // the front side moves
    list.Delete(3);  // the back side moves (item 4)
    EXPECT_EQ(items[0].use_count(), 1) << "a deleted item stayed referenced";
    EXPECT_EQ(items[4].use_count(), 1) << "a deleted item stayed referenced";
    EXPECT_EQ(*list[0], 1);
    EXPECT_EQ(*list[3], 5);

    list.Clear();
    for (const auto& item : items) EXPECT_EQ(item.use_count(), 1);

    list.Add(items[2]);
    EXPECT_EQ(items[2].use_count(), 2);
  }
  EXPECT_EQ(items[2].use_count(), 1) << "the destructor kept an item";
}

TEST(TListOwnership, StringsSurviveGrowthWrapAndDelete) {
  // Long strings live on the heap; AddressSanitizer checks every move.
  const auto text = [](int AIndex) { return std::string(64, static_cast<char>('a' + AIndex)); };
  TList<std::string> list;
  for (int i = 0; i < 8; ++i) list.Add(text(i));
  for (int i = 0; i < 3; ++i) list.Delete(0);
  for (int i = 8; i < 20; ++i) list.Add(text(i));  // wraps, then grows
  list.Delete(5);
  std::vector<std::string> seen(list.begin(), list.end());
  std::vector<std::string> expected;
  for (int i = 3; i < 20; ++i) {
    if (i != 8) expected.push_back(text(i));
  }
  EXPECT_EQ(seen, expected);
}

TEST(TListOwnership, HoldsMoveOnlyItems) {
  TList<std::unique_ptr<int>> list;
  list.Add(std::make_unique<int>(1));
  list.Add(std::make_unique<int>(2));
  list.Add(std::make_unique<int>(3));
  list.Delete(1);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(*list[0], 1);
  EXPECT_EQ(*list[1], 3);
}

TEST(TListName, ClassNameOfTheListIsUnqualified) {
  EXPECT_EQ(ClassNameOf(typeid(TList<int>)), "TList<int>");
}

}  // namespace
}  // namespace brisk
