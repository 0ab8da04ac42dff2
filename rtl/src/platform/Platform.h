// Everything the platform layer asks of the operating system, in one place.
// Private to rtl/: the rest of rtl/ includes this header and no system
// header; framework/ sees only what rtl's public headers offer.
//
// Each backend lives in a folder of its own and puts its functions in a
// namespace of its own; this header alone picks a backend for each part and
// names the picked functions brisk::platform::..., so that callers never know
// which backend answers:
//   linux/     the Linux futex and system calls, and /proc.
//   portable/  the C++ standard library alone: a parking lot for the waiting,
//              quiet fallbacks for the rest. Built in every configuration.
//   win32/     WaitOnAddress, thread ids and descriptions, the process's
//              affinity mask, VirtualAlloc (Windows 8 and later; names need
//              Windows 10 1607 and go without them before).
//
// Two parts, picked apart:
//  - the waiting, on the futex, on WaitOnAddress or on the parking lot;
//  - the system: thread ids and names, the processors, large blocks.
// "Portable" is about the waiting alone: a Linux or Windows build on the
// parking lot (BRISK_PORTABLE_WAIT, the `portable` presets, kept to test and
// measure the parking lot) still takes the system part from linux/ or
// win32/, so that its threads keep their names and ids and its tests see
// what the build on the system's own waiting sees. The portable system part
// serves the systems that have no backend of their own; there a thread shows
// no name and has id 0, which only the people reading the names miss.
//
// The root CMakeLists.txt makes both choices and tells this header through
// definitions on the rtl target:
//   BRISK_PORTABLE_WAIT   the waiting from portable/ (the option of that name,
//                         or neither the futex nor WaitOnAddress on the
//                         system); otherwise from linux/ or win32/.
//   BRISK_PLATFORM_LINUX  the system part, and unless BRISK_PORTABLE_WAIT the
//                         waiting, from linux/;
//   BRISK_PLATFORM_WIN32  the same from win32/; with neither, portable/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(BRISK_PLATFORM_LINUX) && defined(BRISK_PLATFORM_WIN32)
#error "BRISK_PLATFORM_LINUX and BRISK_PLATFORM_WIN32 exclude each other"
#endif

#if defined(BRISK_PORTABLE_WAIT)
#include "portable/Wait.h"
#elif defined(BRISK_PLATFORM_WIN32)
#include "win32/Wait.h"
#else
#include "linux/Wait.h"
#endif

#if defined(BRISK_PLATFORM_LINUX)
#include "linux/System.h"
#elif defined(BRISK_PLATFORM_WIN32)
#include "win32/System.h"
#else
#include "portable/System.h"
#endif

namespace brisk::platform {

#if defined(BRISK_PORTABLE_WAIT)
namespace wait_backend = portable_backend;
#elif defined(BRISK_PLATFORM_WIN32)
namespace wait_backend = win32_backend;
#else
namespace wait_backend = linux_backend;
#endif

#if defined(BRISK_PLATFORM_LINUX)
namespace system_backend = linux_backend;
#elif defined(BRISK_PLATFORM_WIN32)
namespace system_backend = win32_backend;
#else
namespace system_backend = portable_backend;
#endif

// ---- Blocking on a 32-bit word until another thread changes it ----
//
// The event, the object lock and the thread's start use nothing else of the
// system to block.

// Blocks while `AWord` holds `AExpected`, for at most `ATimeout` (negative:
// no limit). May return early or spuriously; callers look at the word again.
using wait_backend::FutexWait;
// Wake one, or every, thread blocked on `AWord`. They use the word's address
// only: the word may belong to an object that has just been destroyed.
using wait_backend::FutexWakeAll;
using wait_backend::FutexWakeOne;

// ---- Threads ----
//
// Ids and names are what `top -H`, gdb and `perf` show. Each call speaks of
// the calling thread or of the thread given; any thread may call them.

// The handle by which another thread names a thread: the standard library's
// native handle.
using system_backend::TThreadHandle;
// The bytes of a name that the system keeps, not counting a terminating zero.
using system_backend::kThreadNameBytes;

// The calling thread's kernel id; 0 where the system has none to give.
using system_backend::CurrentThreadID;
// The calling thread's handle, for NameThread from another thread.
using system_backend::CurrentThreadHandle;
// Gives thread `AThread`, of kernel id `AThreadID` (still running), the name
// `AName`, of at most kThreadNameBytes bytes; each backend names the thread
// by what its system takes (Linux the handle, Windows the id). A name is for
// people only: where the system cannot name threads or refuses, nothing
// happens.
using system_backend::NameThread;
// The calling thread's name as the system keeps it; empty where it cannot
// tell.
using system_backend::CurrentThreadName;
// The name of thread `AThreadID` of this process; empty when there is no such
// thread (any more) or the system cannot tell.
using system_backend::ThreadNameOf;

// The calling thread's timed waits end as close to their time as the system
// can, rather than within the slack it may add to save wake-ups (Linux: 50
// us by default); where there is no such slack, nothing happens. For a
// thread that waits for deadlines, such as a worker's timers.
using system_backend::PreciseTimedWaits;

// ---- Processors ----

// The cores the calling thread may run on (its affinity mask, as `taskset`
// or a container sets it), read now; 0 where the system does not say.
using system_backend::AffinityCores;
// The machine's runnable threads now, the caller included; 0 where the
// system does not say. Allocates nothing.
using system_backend::RunnableThreads;

// ---- Memory ----

// A block of `ASize` bytes starting on an `AAlign` boundary (a power of two),
// offered to the system for pages of that size where it has them; pages are
// taken as they are first touched. Raises std::bad_alloc. FreeLargeBlock
// takes the size and the alignment given to AllocateLargeBlock.
using system_backend::AllocateLargeBlock;
using system_backend::FreeLargeBlock;

}  // namespace brisk::platform
