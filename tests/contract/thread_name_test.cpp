// The names under which the system shows the framework's threads.
#include "brisk/rtl/Classes.h"

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ThreadProbe.h"
#include "brisk/framework/uSimpleThread.h"

namespace brisk {
namespace {

using test::CurrentTid;
using test::SystemThreadName;
using test::TGate;

// Tells the test it runs, then stays until the test lets it end.
class TGatedThread : public TThread {
 public:
  TGate Running;
  TGate MayEnd;
  std::atomic<pid_t> TidSeenInside{0};

 protected:
  void Execute() override {
    TidSeenInside.store(CurrentTid());
    Running.Open();
    MayEnd.Wait();
  }
};

// A class name too long for the system's 15 bytes.
class TAVeryLongNamedWorkerThread : public TSimpleThread {
 public:
  TAVeryLongNamedWorkerThread() : TSimpleThread(false) {}
};

class TNamedWorker : public TSimpleThread {
 public:
  TNamedWorker() : TSimpleThread(false) {}
};

// Hands the worker a call and waits for it: afterwards the worker has long
// passed its start, where it names itself.
template <class T>
void WaitUntilRunning(T& AThread) {
  TGate ran;
  AThread.ExeProcInThread(TProcRef([&ran] { ran.Open(); }));
  ASSERT_TRUE(ran.Wait());
}

// "<AClass>#<n>" with n a positive number: the name of a thread without a tag.
::testing::AssertionResult IsNumberedName(const std::string& AName, const std::string& AClass) {
  const std::string prefix = AClass + "#";
  if (AName.rfind(prefix, 0) != 0 || AName.size() == prefix.size() ||
      AName.find_first_not_of("0123456789", prefix.size()) != std::string::npos ||
      AName[prefix.size()] == '0') {
    return ::testing::AssertionFailure() << AName << " is not " << prefix << "<n>";
  }
  return ::testing::AssertionSuccess();
}

// Without a tag a thread is its class name and a number, one per thread of
// the class, so that two of them are told apart in every diagnostic.
TEST(ThreadName, AThreadShowsItsClassNameAndNumberUnderItsKernelId) {
  auto thread = TThread::Create<TGatedThread>();
  auto second = TThread::Create<TGatedThread>();
  ASSERT_TRUE(thread->Running.Wait());
  ASSERT_TRUE(second->Running.Wait());
  EXPECT_EQ(thread->SystemThreadID(), thread->TidSeenInside.load());
  EXPECT_TRUE(IsNumberedName(thread->Name(), "TGatedThread"));
  EXPECT_TRUE(IsNumberedName(second->Name(), "TGatedThread"));
  EXPECT_NE(thread->Name(), second->Name());
  EXPECT_EQ(SystemThreadName(thread->SystemThreadID()), thread->Name().substr(0, 15));
  EXPECT_EQ(thread->Name(), thread->Name()) << "the number is kept";
  thread->MayEnd.Open();
  second->MayEnd.Open();
}

TEST(ThreadName, NotStartedYetHasNoKernelIdButKeepsItsName) {
  auto thread = TThread::CreateSuspended<TNamedWorker>();
  thread->SetTagID(4);
  EXPECT_EQ(thread->SystemThreadID(), 0);
  EXPECT_EQ(thread->Name(), "TNamedWorker#4");
  thread->Start();
  WaitUntilRunning(*thread);
  EXPECT_EQ(SystemThreadName(thread->SystemThreadID()), "TNamedWorker#4")
      << "a tag set before the start is shown from the start";
}

TEST(ThreadName, SettingTheTagOfARunningWorkerRenamesIt) {
  auto thread = TThread::Create<TNamedWorker>();
  WaitUntilRunning(*thread);
  const pid_t tid = thread->SystemThreadID();
  EXPECT_TRUE(IsNumberedName(thread->Name(), "TNamedWorker"));
  thread->SetTagID(7);
  EXPECT_EQ(SystemThreadName(tid), "TNamedWorker#7");
  thread->SetTagID(-12);
  EXPECT_EQ(SystemThreadName(tid), "TNamedWorke#-12") << "sixteen bytes: the class name gives way";
  EXPECT_EQ(thread->Name(), "TNamedWorker#-12");
}

TEST(ThreadName, AWorkerCanNameItselfFromInside) {
  auto thread = TThread::Create<TNamedWorker>();
  TGate renamed;
  thread->ExeProcInThread(TProcRef([&thread, &renamed] {
    thread->SetName("ledger");
    renamed.Open();
  }));
  ASSERT_TRUE(renamed.Wait());
  EXPECT_EQ(SystemThreadName(thread->SystemThreadID()), "ledger");
}

TEST(ThreadName, AnOwnNameWinsOverClassAndTagUntilItIsCleared) {
  auto thread = TThread::Create<TNamedWorker>();
  WaitUntilRunning(*thread);
  const pid_t tid = thread->SystemThreadID();
  thread->SetName("ledger writer");
  thread->SetTagID(3);
  EXPECT_EQ(SystemThreadName(tid), "ledger writer");
  EXPECT_EQ(thread->Name(), "ledger writer");
  thread->SetName("");
  EXPECT_EQ(SystemThreadName(tid), "TNamedWorker#3");
}

// What the system keeps of a name that is too long.
struct TCutCase {
  const char* Case;
  const char* OwnName;  // null: the class name and tag 12
  const char* Shown;
};

class ThreadNameCut : public ::testing::TestWithParam<TCutCase> {};

TEST_P(ThreadNameCut, KeepsFifteenBytesOnACharacterBoundary) {
  const TCutCase& param = GetParam();
  auto thread = TThread::Create<TAVeryLongNamedWorkerThread>();
  WaitUntilRunning(*thread);
  if (param.OwnName == nullptr) {
    thread->SetTagID(12);
  } else {
    thread->SetName(param.OwnName);
  }
  EXPECT_EQ(SystemThreadName(thread->SystemThreadID()), param.Shown);
  const std::string whole = param.OwnName ? param.OwnName : "TAVeryLongNamedWorkerThread#12";
  EXPECT_EQ(thread->Name(), whole) << "Name() gives the name before the cut";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadNameCut,
    ::testing::Values(TCutCase{"ClassNameShortenedTagKept", nullptr, "TAVeryLongNa#12"},
                      TCutCase{"LongAsciiName", "a name of twenty bytes", "a name of twent"},
                      // Five characters of three bytes each: exactly fifteen bytes.
                      TCutCase{"Utf8EndsOnTheLimit", "数据库任务线程", "数据库任务"},
                      // The fifteenth byte falls inside the sixth character: it goes whole.
                      TCutCase{"Utf8CutBeforeASplitCharacter", "a数据库任务线程", "a数据库任"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Case); });

TEST(ThreadName, AnyThreadCanNameItself) {
  TGate named;
  TGate mayEnd;
  std::atomic<pid_t> tid{0};
  std::thread helper([&] {
    TThread::NameCurrentThread("helper of mine, long");
    tid.store(CurrentTid());
    named.Open();
    mayEnd.Wait();
  });
  ASSERT_TRUE(named.Wait());
  EXPECT_EQ(SystemThreadName(tid.load()), "helper of mine,");
  mayEnd.Open();
  helper.join();
}

}  // namespace
}  // namespace brisk
