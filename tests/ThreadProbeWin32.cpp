// ThreadProbe.h's calls to Windows, apart from the tests so that the macros
// of <windows.h> (INFINITE, PrefetchForWrite and the like) do not meet the
// library's names. Built and linked into every test on Windows only.
#include <sys/types.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace brisk::test::win32 {

pid_t CurrentThreadId() { return static_cast<pid_t>(GetCurrentThreadId()); }

void CurrentStackBounds(std::uintptr_t& ALow, std::uintptr_t& AHigh) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  ALow = low;
  AHigh = high;
}

// The description, as the debugger shows it. Looked up by name: MinGW-w64's
// headers do not declare it.
std::string ThreadDescription(pid_t AThreadId) {
  using TGetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<TGetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return {};
  const HANDLE thread =
      OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(AThreadId));
  if (thread == nullptr) return {};
  std::string name;
  PWSTR wide = nullptr;
  if (SUCCEEDED(get(thread, &wide)) && wide != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      name.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), bytes, nullptr, nullptr);
      name.resize(static_cast<std::size_t>(bytes) - 1);  // the terminating zero
    }
    LocalFree(wide);
  }
  CloseHandle(thread);
  return name;
}

}  // namespace brisk::test::win32
