#include "System.h"

#include <new>

namespace brisk::platform::portable_backend {

// The standard library knows no kernel id and no system name of a thread.
std::int32_t CurrentThreadID() noexcept { return 0; }

TThreadHandle CurrentThreadHandle() noexcept { return TThreadHandle{}; }

void NameThread(TThreadHandle /*AThread*/, std::int32_t /*AThreadID*/,
                const char* /*AName*/) noexcept {}

std::string CurrentThreadName() { return {}; }

std::string ThreadNameOf(std::int32_t /*AThreadID*/) { return {}; }

// Neither the affinity mask nor the run queue: the caller falls back on the
// machine's count of cores and never thinks it oversubscribed.
unsigned AffinityCores() noexcept { return 0; }

unsigned RunnableThreads() noexcept { return 0; }

// No slack to take away.
void PreciseTimedWaits() noexcept {}

// An ordinary aligned heap block; its pages are taken as they are touched.
void* AllocateLargeBlock(std::size_t ASize, std::size_t AAlign) {
  return ::operator new(ASize, std::align_val_t(AAlign));
}

void FreeLargeBlock(void* ABlock, std::size_t /*ASize*/, std::size_t AAlign) noexcept {
  ::operator delete(ABlock, std::align_val_t(AAlign));
}

}  // namespace brisk::platform::portable_backend
