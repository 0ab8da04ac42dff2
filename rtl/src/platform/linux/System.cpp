#include "System.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <new>
#include <type_traits>

namespace brisk::platform::linux_backend {

// The standard library's handle is the C library's: the names go through it.
static_assert(std::is_same_v<TThreadHandle, pthread_t>);

// ------------------------------------------------------------ threads ---

std::int32_t CurrentThreadID() noexcept { return static_cast<std::int32_t>(::gettid()); }

TThreadHandle CurrentThreadHandle() noexcept { return pthread_self(); }

void NameThread(TThreadHandle AThread, std::int32_t /*AThreadID*/, const char* AName) noexcept {
  pthread_setname_np(AThread, AName);
}

std::string CurrentThreadName() {
  char name[kThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) return name;
  return {};
}

std::string ThreadNameOf(std::int32_t AThreadID) {
  std::ifstream file("/proc/self/task/" + std::to_string(AThreadID) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// --------------------------------------------------------- processors ---

unsigned AffinityCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs) fails the call: the caller
  // falls back on the machine's count.
  return 0;
}

// Read with plain system calls into a buffer on the stack: a wait that is
// about to block calls it, and must allocate nothing.
void PreciseTimedWaits() noexcept {
  // The slack is the calling thread's own; 1 ns is the smallest it takes (0
  // would restore the process's default).
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

unsigned RunnableThreads() noexcept {
  const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  std::array<char, 128> text{};
  const ssize_t length = ::read(file, text.data(), text.size());
  ::close(file);
  if (length <= 0) return 0;
  return RunnableFromLoadAverage(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

unsigned RunnableFromLoadAverage(std::string_view AText) {
  // The fourth field: after the third space, up to the slash.
  std::size_t at = 0;
  for (int spaces = 0; spaces < 3; ++at) {
    if (at == AText.size()) return 0;
    if (AText[at] == ' ') ++spaces;
  }
  unsigned runnable = 0;
  const std::size_t first = at;
  for (; at < AText.size() && AText[at] >= '0' && AText[at] <= '9'; ++at) {
    runnable = runnable * 10 + static_cast<unsigned>(AText[at] - '0');
  }
  return at > first && at < AText.size() && AText[at] == '/' ? runnable : 0;
}

// ------------------------------------------------------------- memory ---

namespace {

std::size_t WholePages(std::size_t ASize, std::size_t AAlign) {
  return (ASize + AAlign - 1) & ~(AAlign - 1);
}

}  // namespace

void* AllocateLargeBlock(std::size_t ASize, std::size_t AAlign) {
  const std::size_t size = WholePages(ASize, AAlign);
  // One alignment more than needed, and the ends cut off: only a span that
  // starts on a large-page boundary can become one large page.
  void* const mapped =
      mmap(nullptr, size + AAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const raw = static_cast<char*>(mapped);
  const std::size_t lead = (AAlign - reinterpret_cast<std::uintptr_t>(raw) % AAlign) % AAlign;
  char* const block = raw + lead;
  if (lead != 0) munmap(raw, lead);
  munmap(block + size, AAlign - lead);
  // A hint: where the kernel declines it, the block is ordinary memory.
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void FreeLargeBlock(void* ABlock, std::size_t ASize, std::size_t AAlign) noexcept {
  munmap(ABlock, WholePages(ASize, AAlign));
}

}  // namespace brisk::platform::linux_backend
