// Everything the platform layer asks of the operating system, in one place.
// Private to rtl/: the rest of rtl/ includes this header and no system
// header; framework/ sees only what rtl's public headers offer.
//
// Each backend lives in a folder of its own and puts its functions in a
// namespace of its own; this header alone picks one backend for each part
// and names the picked functions brisk::platform::..., so that callers never
// know which backend answers:
//   linux/     the Linux futex and system calls.
//   portable/  the C++ standard library alone: a parking lot for the
//              waiting; elsewhere quiet fallbacks.
//   win32/     (to come) would be picked below where _WIN32 is defined.
//
// The build (the root CMakeLists.txt) decides, and tells this header through
// definitions on the rtl target:
//   BRISK_PORTABLE_WAIT  the waiting comes from portable/ (the option of that
//                        name, or no futex on the system); otherwise linux/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(BRISK_PORTABLE_WAIT)
#include "portable/Wait.h"
#else
#include "linux/Wait.h"
#endif

namespace brisk::platform {

#if defined(BRISK_PORTABLE_WAIT)
namespace wait_backend = portable_backend;
#else
namespace wait_backend = linux_backend;
#endif

// ---- Blocking on a 32-bit word until another thread changes it ----
//
// The event and the object lock use nothing else of the system.

// Blocks while `AWord` holds `AExpected`, for at most `ATimeout` (negative:
// no limit). May return early or spuriously; callers look at the word again.
using wait_backend::FutexWait;
// Wake one, or every, thread blocked on `AWord`. They use the word's address
// only: the word may belong to an object that has just been destroyed.
using wait_backend::FutexWakeAll;
using wait_backend::FutexWakeOne;

}  // namespace brisk::platform
