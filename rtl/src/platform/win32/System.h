// The Windows backend's threads, processors and memory: thread ids from
// GetCurrentThreadId, names through SetThreadDescription (Windows 10 1607 and
// later; looked up when first needed, and quietly absent on older systems),
// the process's affinity mask, and large blocks from VirtualAlloc. The
// contract of each function is the one stated in ../Platform.h, which picks
// these where the build is for Windows (BRISK_PLATFORM_WIN32); only Windows
// builds compile System.cpp, which alone includes <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace brisk::platform::win32_backend {

// Windows names a thread through a handle opened from its id, so the id is
// all that NameThread needs; the standard library's handle is kept only
// because the other backends name threads by it.
using TThreadHandle = std::thread::native_handle_type;

// Windows keeps long descriptions; the cut is Linux's, so that a thread shows
// the same name wherever it runs.
inline constexpr std::size_t kThreadNameBytes = 15;

#include "../SystemFunctions.inc"

// UTF-8 to UTF-16 and back, as thread descriptions are kept; empty for text
// that does not convert.
std::wstring WideFromUtf8(const char* AText);
std::string Utf8FromWide(const wchar_t* AText);

}  // namespace brisk::platform::win32_backend
