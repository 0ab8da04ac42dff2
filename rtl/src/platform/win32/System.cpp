#include "System.h"

#include <windows.h>

#include <bit>
#include <new>

namespace brisk::platform::win32_backend {

// ------------------------------------------------------------ threads ---

namespace {

// SetThreadDescription and GetThreadDescription, where kernel32 has them.
// Older SDK headers (MinGW-w64 10's among them) do not declare them either,
// so they are found by name, once.
using TSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using TGetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

struct TDescriptionCalls {
  TSetDescription Set = nullptr;
  TGetDescription Get = nullptr;
};

template <class TFunction>
TFunction Lookup(HMODULE AModule, const char* AName) {
  if (AModule == nullptr) return nullptr;
  // GetProcAddress returns a generic function pointer; casting it to the
  // function's own type is how it is meant to be used.
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(GetProcAddress(AModule, AName)));
}

const TDescriptionCalls& DescriptionCalls() {
  static const TDescriptionCalls calls = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    TDescriptionCalls found;
    found.Set = Lookup<TSetDescription>(kernel, "SetThreadDescription");
    found.Get = Lookup<TGetDescription>(kernel, "GetThreadDescription");
    return found;
  }();
  return calls;
}

// The description of the thread behind `AThread`; empty where there is none
// or the system cannot tell.
std::string DescriptionOf(HANDLE AThread) {
  const TGetDescription get = DescriptionCalls().Get;
  if (get == nullptr || AThread == nullptr) return {};
  PWSTR text = nullptr;
  if (FAILED(get(AThread, &text)) || text == nullptr) return {};
  std::string name = Utf8FromWide(text);
  LocalFree(text);
  return name;
}

}  // namespace

std::wstring WideFromUtf8(const char* AText) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, AText, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, AText, -1, wide.data(), length) !=
      length) {
    return {};
  }
  wide.resize(static_cast<std::size_t>(length) - 1);  // the terminating zero
  return wide;
}

std::string Utf8FromWide(const wchar_t* AText) {
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, AText, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, AText, -1, text.data(), length, nullptr,
                          nullptr) != length) {
    return {};
  }
  text.resize(static_cast<std::size_t>(length) - 1);
  return text;
}

// Windows thread ids are multiples of 4 well below 2^31.
std::int32_t CurrentThreadID() noexcept { return static_cast<std::int32_t>(GetCurrentThreadId()); }

TThreadHandle CurrentThreadHandle() noexcept { return TThreadHandle{}; }

void NameThread(TThreadHandle /*AThread*/, std::int32_t AThreadID, const char* AName) noexcept {
  const TSetDescription set = DescriptionCalls().Set;
  if (set == nullptr) return;
  try {
    const std::wstring name = WideFromUtf8(AName);
    const HANDLE thread =
        OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(AThreadID));
    if (thread == nullptr) return;
    set(thread, name.c_str());
    CloseHandle(thread);
  } catch (...) {
    // Out of memory for the wide name: the thread keeps its old name.
  }
}

std::string CurrentThreadName() { return DescriptionOf(GetCurrentThread()); }

std::string ThreadNameOf(std::int32_t AThreadID) {
  const HANDLE thread =
      OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(AThreadID));
  if (thread == nullptr) return {};
  std::string name;
  try {
    name = DescriptionOf(thread);
  } catch (...) {
    CloseHandle(thread);
    throw;
  }
  CloseHandle(thread);
  return name;
}

// --------------------------------------------------------- processors ---

unsigned AffinityCores() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) return 0;
  // The mask covers the process's processor group; 0 where the process spans
  // several groups and the system does not say.
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// Windows keeps no run queue length that a thread can read this cheaply: the
// caller never thinks the machine oversubscribed.
unsigned RunnableThreads() noexcept { return 0; }

// No slack to take away.
void PreciseTimedWaits() noexcept {}

// ------------------------------------------------------------- memory ---

// Large pages need the "lock pages in memory" privilege, which ordinary
// accounts lack, so the block is of ordinary pages: committed memory that the
// system fills with zeros as each page is first touched. An alignment beyond
// the system's 64 KiB granularity comes from reserving one alignment more and
// committing the aligned span inside; the release finds the reservation
// again through VirtualQuery.
void* AllocateLargeBlock(std::size_t ASize, std::size_t AAlign) {
  const std::size_t size = (ASize + AAlign - 1) & ~(AAlign - 1);
  void* const reserved = VirtualAlloc(nullptr, size + AAlign, MEM_RESERVE, PAGE_NOACCESS);
  if (reserved == nullptr) throw std::bad_alloc();
  const auto raw = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t aligned = (raw + AAlign - 1) & ~static_cast<std::uintptr_t>(AAlign - 1);
  void* const block =
      VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) {
    VirtualFree(reserved, 0, MEM_RELEASE);
    throw std::bad_alloc();
  }
  return block;
}

void FreeLargeBlock(void* ABlock, std::size_t /*ASize*/, std::size_t /*AAlign*/) noexcept {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(ABlock, &info, sizeof info) == 0) return;
  VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

}  // namespace brisk::platform::win32_backend
