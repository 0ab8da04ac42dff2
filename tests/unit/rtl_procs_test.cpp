/*
 * Checks when a TThreadProcedure counts as empty, that a non-empty one runs its callable, and that
 * moving it carries the captures along. Three parameterised suites read tables whose factories
 * build the procedure inside the test body. The callables report through counters that the test
 * owns and they reach by pointer or reference, so a run shows up whichever copy of the callable
 * was called. The move suite also watches a shared_ptr's use count to see when a closure is
 * released.
 */
#include "brisk/rtl/Procs.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brisk/rtl/Classes.h"

namespace brisk {
namespace {

// ------------------------------------------------------------ emptiness ---

int gFreeFunctionRuns = 0;
void FreeFunction() { ++gFreeFunctionRuns; }

class TTarget {
 public:
  void Work() { ++Runs; }
  int Runs = 0;
};

struct TEmptyCase {
  const char* Name;
  // A factory instead of a ready procedure: gtest copies the parameters, and each test builds a
  // fresh procedure for itself.
  std::function<TThreadProcedure()> Make;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type; without it a case is printed as raw bytes.
void PrintTo(const TEmptyCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class TThreadProcedureEmpty : public ::testing::TestWithParam<TEmptyCase> {};

TEST_P(TThreadProcedureEmpty, WhatIsReallyEmptyGivesAnEmptyProcedure) {
  const TThreadProcedure procedure = GetParam().Make();
  EXPECT_FALSE(static_cast<bool>(procedure));
}

// The last argument turns Name into the test's suffix, so names must be unique within the table
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TThreadProcedureEmpty,
    ::testing::Values(
        TEmptyCase{"Default", [] { return TThreadProcedure(); }},
        TEmptyCase{"Nullptr", [] { return TThreadProcedure(nullptr); }},
        TEmptyCase{"NullFunctionPointer",
                   [] {
                     // Unlike the nullptr literal above, this has a function pointer's type, so
                     // only its value tells that there is nothing to call.
                     void (*none)() = nullptr;
                     return TThreadProcedure(none);
                   }},
        TEmptyCase{"EmptyFunction", [] { return TThreadProcedure(std::function<void()>()); }},
        TEmptyCase{"EmptyFunctionWithAResult",
                   [] { return TThreadProcedure(std::function<int()>()); }},
        TEmptyCase{"UnassignedMethod", [] { return TThreadProcedure(TMethod()); }},
        TEmptyCase{"EmptySharedClosure", [] { return TThreadProcedure(TProcRef()); }}),
    [](const ::testing::TestParamInfo<TEmptyCase>& AInfo) { return AInfo.param.Name; });

// Callables whose conversion to bool says something other than "empty": each
// must be kept and run, whatever it converts to.
struct TRunOnceJob {  // "has this job run before?"
  // A pointer, so that copies of the job share one count and the const call operator can still
  // raise it. At 0 runs the job converts to false, just when it is still waiting to be run.
  int* Runs;
  explicit operator bool() const { return *Runs > 0; }
  void operator()() const { ++*Runs; }
};

struct TImplicitlyFalse {
  int* Runs;
  // Being implicit, this also applies in a plain initialisation such as bool b = job, where an
  // explicit conversion would not compile.
  operator bool() const { return false; }  // NOLINT(google-explicit-constructor)
  void operator()() const { ++*Runs; }
};

struct TConvertsToANullPointer {
  int* Runs;
  // Makes a comparison of the object with nullptr compile and yield true, though the object can be
  // called.
  operator const void*() const { return nullptr; }  // NOLINT(google-explicit-constructor)
  void operator()() const { ++*Runs; }
};

struct TRunCase {
  const char* Name;
  std::function<TThreadProcedure(int&)> Make;
};

void PrintTo(const TRunCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class TThreadProcedureRuns : public ::testing::TestWithParam<TRunCase> {};

TEST_P(TThreadProcedureRuns, ACallableThatIsNotEmptyIsKeptAndRun) {
  int runs = 0;
  TThreadProcedure procedure = GetParam().Make(runs);
  // ASSERT, not EXPECT: an empty procedure must not reach the call below.
  ASSERT_TRUE(static_cast<bool>(procedure)) << "taken for empty";
  procedure();
  EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TThreadProcedureRuns,
    ::testing::Values(
        TRunCase{"ExplicitBoolFalse",
                 [](int& ARuns) { return TThreadProcedure(TRunOnceJob{&ARuns}); }},
        TRunCase{"ImplicitBoolFalse",
                 [](int& ARuns) { return TThreadProcedure(TImplicitlyFalse{&ARuns}); }},
        TRunCase{"ConvertsToANullPointer",
                 [](int& ARuns) { return TThreadProcedure(TConvertsToANullPointer{&ARuns}); }},
        TRunCase{"Lambda", [](int& ARuns) { return TThreadProcedure([&ARuns] { ++ARuns; }); }},
        TRunCase{"Function",
                 [](int& ARuns) {
                   // Capturing the reference parameter by reference binds to the test's own runs,
                   // so the closure stays valid after the factory returns.
                   return TThreadProcedure(std::function<void()>([&ARuns] { ++ARuns; }));
                 }},
        TRunCase{"SharedClosure",
                 [](int& ARuns) { return TThreadProcedure(TProcRef([&ARuns] { ++ARuns; })); }}),
    [](const ::testing::TestParamInfo<TRunCase>& AInfo) { return AInfo.param.Name; });

// A plain TEST may reuse the fixture's name, because the parameterised tests are registered under
// the Kinds/ prefix and form a separate suite.
TEST(TThreadProcedureRuns, AssignedFunctionPointerAndMethodRun) {
  // The global outlives the test; without the reset, a repeated run in the same process would read
  // 2.
  gFreeFunctionRuns = 0;
  TThreadProcedure function(&FreeFunction);
  ASSERT_TRUE(static_cast<bool>(function));
  function();
  EXPECT_EQ(gFreeFunctionRuns, 1);

  TTarget target;
  // Bound to the address of target, which is declared first and so destroyed after the procedure.
  TThreadProcedure method(TMethod::Of<&TTarget::Work>(&target));
  ASSERT_TRUE(static_cast<bool>(method));
  method();
  EXPECT_EQ(target.Runs, 1);
}

TEST(TThreadProcedureRuns, SynchronizeRunsAJobWhoseBoolSaysItHasNotRunYet) {
  // The call that a user hands over is run, not silently dropped.
  int runs = 0;
  // The count is read straight after this, so the job must have run by the time the call returns.
  TThread::Synchronize(TRunOnceJob{&runs});
  EXPECT_EQ(runs, 1);
  TProcRef shared(TRunOnceJob{&runs});
  ASSERT_TRUE(static_cast<bool>(shared));
  shared();
  EXPECT_EQ(runs, 2);
}

// ---------------------------------------------------------------- moves ---

// Each shape of closure that a procedure holds: inline in one word or two,
// inline with a move constructor of its own, or on the heap. Every word of
// what it captured must arrive, and a move must leave the source empty and
// release nothing twice, nor keep anything alive.
struct TCounters {
  // The steps differ, 1 here and 10 for Second, so swapped captures would show as 10 and 1 and a
  // lost one as 0.
  int First = 0;
  int Second = 0;
  void Work() {
    First += 1;
    Second += 10;
  }
};

struct TMoveCase {
  const char* Name;
  // A procedure that adds 1 to First and 10 to Second of its counters, and
  // holds `AOwner` as long as it lives, when it captures one.
  std::function<TThreadProcedure(TCounters&, const std::shared_ptr<int>&)> Make;
  bool HoldsOwner;
};

void PrintTo(const TMoveCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class TThreadProcedureMoves : public ::testing::TestWithParam<TMoveCase> {};

TEST_P(TThreadProcedureMoves, EveryCapturedWordArrivesAndTheSourceIsLeftEmpty) {
  TCounters counters;
  const auto owner = std::make_shared<int>(0);
  TThreadProcedure first = GetParam().Make(counters, owner);
  // The test's own handle, plus one when the closure captured the owner; the factory takes the
  // owner by reference and adds none.
  const long held = GetParam().HoldsOwner ? 2 : 1;
  ASSERT_EQ(owner.use_count(), held);

  TThreadProcedure second(std::move(first));
  EXPECT_FALSE(static_cast<bool>(first));  // NOLINT(bugprone-use-after-move)
  TCounters other;
  // Gives third a closure of its own to lose. For an owning shape the count is now 3: the test,
  // second and third.
  TThreadProcedure third = GetParam().Make(other, owner);
  // Dropping the old closure brings an owning shape back from 3 to 2. A leak would leave 3, a
  // double release fewer than 2.
  third = std::move(second);                // releases the closure third held
  EXPECT_FALSE(static_cast<bool>(second));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(owner.use_count(), held);

  ASSERT_TRUE(static_cast<bool>(third));
  third();
  EXPECT_EQ(counters.First, 1);
  EXPECT_EQ(counters.Second, 10);
  // Proves that the replaced closure was dropped without being run.
  EXPECT_EQ(other.First + other.Second, 0);
  third.Reset();
  EXPECT_EQ(owner.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TThreadProcedureMoves,
    ::testing::Values(
        TMoveCase{"OneWord",
                  [](TCounters& ACounters, const std::shared_ptr<int>&) {
                    return TThreadProcedure([&ACounters] {
                      ACounters.First += 1;
                      ACounters.Second += 10;
                    });
                  },
                  false},
        TMoveCase{"TwoWords",
                  [](TCounters& ACounters, const std::shared_ptr<int>&) {
                    return TThreadProcedure([first = &ACounters.First, second = &ACounters.Second] {
                      *first += 1;
                      *second += 10;
                    });
                  },
                  false},
        TMoveCase{"BoundMethod",
                  [](TCounters& ACounters, const std::shared_ptr<int>&) {
                    return TThreadProcedure(TMethod::Of<&TCounters::Work>(&ACounters));
                  },
                  false},
        TMoveCase{"OwnMoveConstructor",
                  [](TCounters& ACounters, const std::shared_ptr<int>& AOwner) {
                    // Shares AOwner's count and points at the counters: two
                    // words, inline, with a move constructor of its own.
                    return TThreadProcedure([counters = std::shared_ptr<TCounters>(
                                                 AOwner, &ACounters)] { counters->Work(); });
                  },
                  true},
        TMoveCase{"OnTheHeap",
                  [](TCounters& ACounters, const std::shared_ptr<int>& AOwner) {
                    // The captured AOwner is a const shared_ptr, since the parameter refers to
                    // const, so moving this lambda copies that member; the count falls back only
                    // once the source closure is destroyed.
                    return TThreadProcedure(
                        [first = &ACounters.First, second = &ACounters.Second, AOwner] {
                          *first += 1;
                          *second += 10;
                        });
                  },
                  true}),
    [](const ::testing::TestParamInfo<TMoveCase>& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace brisk
