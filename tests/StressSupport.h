// Helpers shared by the stress, destruction and fault-injection tests: a
// seeded random source whose seed is printed and can be set, and a wait that
// ends the test program instead of hanging it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace brisk::test {

// The seed of every random choice in a test run: BRISK_STRESS_SEED when it is
// set, otherwise a fresh one. Printed, so that a failing run can be repeated
// with the same choices (the interleaving of threads is not repeatable).
inline std::uint64_t StressSeed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    if (const char* text = std::getenv("BRISK_STRESS_SEED"); text != nullptr && *text != 0) {
      value = std::strtoull(text, nullptr, 0);
    } else {
      value = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    }
    std::printf("[   SEED   ] BRISK_STRESS_SEED=%llu\n", static_cast<unsigned long long>(value));
    std::fflush(stdout);
    return value;
  }();
  return seed;
}

// A random source for one test and one stream within it, derived from the
// run's seed, so that streams do not depend on the order in which tests run.
inline std::mt19937_64 SeededRandom(const std::string& AStream, std::uint64_t AIndex = 0) {
  std::seed_seq sequence{static_cast<std::uint32_t>(StressSeed()),
                         static_cast<std::uint32_t>(StressSeed() >> 32),
                         static_cast<std::uint32_t>(std::hash<std::string>{}(AStream)),
                         static_cast<std::uint32_t>(AIndex)};
  return std::mt19937_64(sequence);
}

// Sizes: the full figure in the release configuration, a smaller one under
// the sanitizers, which run ten to fifty times slower.
inline int StressSize(int AFull, int AUnderSanitizer) {
  return UnderSanitizer() ? AUnderSanitizer : AFull;
}

// Waits on `AGate`; if it does not open within the patience bound the
// program cannot go on safely (a thread object may still be in use), so the
// test fails loudly and the program ends instead of hanging CI.
inline void WaitOrAbort(TGate& AGate, const char* AWhat) {
  if (AGate.Wait()) return;
  ADD_FAILURE() << "hung: " << AWhat;
  std::fprintf(stderr, "hung: %s\n", AWhat);
  std::abort();
}

// Runs `AWork` in a thread of its own and waits for it as WaitOrAbort does:
// a hang (a Synchronize that never returns) ends the program with a message.
template <class Work>
void RunOrAbort(Work&& AWork, const char* AWhat) {
  TGate done;
  std::thread runner([&] {
    AWork();
    done.Open();
  });
  WaitOrAbort(done, AWhat);
  runner.join();
}

// Figures of one run for docs/reliability.md, printed in a fixed shape.
inline void ReportFigure(const std::string& AName, long long AValue) {
  std::printf("[  FIGURE  ] %s=%lld\n", AName.c_str(), AValue);
  ::testing::Test::RecordProperty(AName, std::to_string(AValue));
}

}  // namespace brisk::test
