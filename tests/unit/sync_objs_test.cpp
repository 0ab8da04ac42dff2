/*
 * Checks that an event stays signalled until it is reset and that its name is a well-formed GUID
 * that no other event shares. One helper judges the form of a name and returns a description of
 * the first problem, so a failed comparison prints the reason. The bulk test reuses it on names
 * collected by several threads.
 */
#include "brisk/framework/uSyncObjs.h"

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace brisk {
namespace {

// Empty when `AName` is a GUID in registry form, else what is wrong with it.
std::string RegistryFormProblem(const std::string& AName) {
  // The length goes first: front() and back() need a non-empty string.
  if (AName.size() != 38) return "length " + std::to_string(AName.size());
  if (AName.front() != '{' || AName.back() != '}') return "braces";
  for (std::size_t i = 1; i + 1 < AName.size(); ++i) {
    const char c = AName[i];
    // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put hyphens at 9, 14, 19 and 24.
    const bool hyphenPlace = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphenPlace) {
      if (c != '-') return "no hyphen at " + std::to_string(i);
    } else if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) {
      return "not an upper-case hex digit at " + std::to_string(i);
    }
  }
  return "";
}

TEST(TSuperEvent, IsCreatedNotSignalledAndManualReset) {
  TSuperEvent event;
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  // An auto-reset event would time out here, its signal consumed by the wait before.
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TSuperEvent, NameIsAGuidInRegistryForm) {
  TSuperEvent event;
  EXPECT_EQ(RegistryFormProblem(event.Name()), "") << event.Name();
}

TEST(TSuperEvent, TwoEventsInARowHaveDifferentNames) {
  TSuperEvent first;
  TSuperEvent second;
  EXPECT_NE(first.Name(), second.Name());
}

TEST(TSuperEvent, NamesAreUniqueAcrossManyEventsInSeveralThreads) {
  constexpr int kThreads = 4;
  const int perThread = test::UnderSanitizer() ? 5'000 : 25'000;  // 100 000 in all
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own element of the presized outer vector, so no lock is needed;
    // `t` is copied because the loop changes it.
    makers.emplace_back([&, t] {
      names[t].reserve(static_cast<std::size_t>(perThread));
      for (int i = 0; i < perThread; ++i) {
        // The event dies with each pass, so names must also differ from those of destroyed events.
        const auto event = std::make_unique<TSuperEvent>();
        names[t].push_back(event->Name());
      }
    });
  }
  for (std::thread& maker : makers) maker.join();

  std::unordered_set<std::string> seen;
  int malformed = 0;
  for (const auto& list : names) {
    for (const std::string& name : list) {
      EXPECT_TRUE(seen.insert(name).second) << "name given twice: " << name;
      // Only the first five malformed names are printed, but all are counted.
      if (!RegistryFormProblem(name).empty() && ++malformed <= 5) {
        ADD_FAILURE() << name << ": " << RegistryFormProblem(name);
      }
    }
  }
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * perThread));
}

}  // namespace
}  // namespace brisk
