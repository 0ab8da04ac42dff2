// Globally unique identifiers and their 38-character registry text.
#pragma once

#include <cstdint>
#include <string>

namespace brisk {

struct TGuid {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::uint8_t D4[8] = {};

  friend bool operator==(const TGuid&, const TGuid&) = default;
};

// A new identifier, never equal to another one made by this process.
//
// The first eight bytes are random, drawn once per process; the last eight are
// a bijective scramble of a process-wide counter, so uniqueness within the
// process is guaranteed rather than probable. Threads take counter values in
// blocks, so a call makes no system call and, most of the time, touches no
// shared memory. Thread-safe.
TGuid CreateGuid();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": braces, hyphens, upper-case hex.
std::string GuidToString(const TGuid& AGuid);

}  // namespace brisk
