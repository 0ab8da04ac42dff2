// The memory benchmark measures in a process of its own: this executable run
// with --brisk_memory_child=<contender>:<calls>, which queues that many calls
// behind a held worker and prints "bytes_per_call=<growth of the resident set
// per call>".
#pragma once

#include <cstdint>
#include <string>

namespace bench {

int RunMemoryChild(const std::string& AContender, std::uint64_t ACalls);

}  // namespace bench
