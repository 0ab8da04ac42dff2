// Which call-queue thread runs the calling code, for what must find its own
// thread without being told (SleepFor). Private to calls/.
#pragma once

namespace brisk {
class TBriskThread;
namespace detail {

// The call-queue thread whose worker is the calling thread; null elsewhere.
TBriskThread* CallQueueThreadRunningHere() noexcept;

}  // namespace detail
}  // namespace brisk
