// The portable backend's threads, processors and memory: what the C++
// standard library can do, and quiet fallbacks for what it cannot (a thread
// name is for people only, the ids and the load are hints). The contract of
// each function is the one stated in ../Platform.h, which picks these where
// no backend of the system's own applies. Built in every configuration, so
// that it keeps building where nobody uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace brisk::platform::portable_backend {

using TThreadHandle = std::thread::native_handle_type;

// Nothing is named here: the limit is Linux's, so that the naming code above
// this layer has one cut to make wherever it runs.
inline constexpr std::size_t kThreadNameBytes = 15;

#include "../SystemFunctions.inc"

}  // namespace brisk::platform::portable_backend
