// The Linux backend's threads, processors and memory: thread ids and names,
// the affinity mask, the run queue in /proc and large pages. The contract of
// each function is the one stated in ../Platform.h, which picks these where
// the build runs on Linux (BRISK_PLATFORM_LINUX); only Linux builds compile
// System.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace brisk::platform::linux_backend {

using TThreadHandle = std::thread::native_handle_type;

// What Linux keeps of a thread name: 16 bytes with the terminating zero.
inline constexpr std::size_t kThreadNameBytes = 15;

#include "../SystemFunctions.inc"

// The machine's runnable threads in the text of /proc/loadavg
// ("0.50 0.40 0.30 3/120 4567": 3; the count includes the reader); 0 when
// the text is not of that form. Apart from RunnableThreads for its tests.
unsigned RunnableFromLoadAverage(std::string_view AText);

}  // namespace brisk::platform::linux_backend
