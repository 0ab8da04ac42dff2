// Exceptions and small text helpers of the platform layer.
//
// The framework treats std::exception as the base class of every failure that
// a worker reports and survives; `what()` is the message text. The framework's
// own errors derive from `Exception`, so callers can tell them apart.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace brisk {

// Base class of the errors that the framework itself raises.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An object lock was released by a thread that does not hold it, or entered
// by its holder more times than it can count.
class ELockError : public Exception {
 public:
  using Exception::Exception;
};

// A list was read or changed at an index that holds no item, or grown past
// the most items it can hold.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// A hand-over was made to a thread whose loop has ended, so the call cannot run.
class EThreadEnded : public Exception {
 public:
  using Exception::Exception;
};

// The unqualified name of a class, as it is spelled in the source:
// "TTestThread" for brisk::demo::TTestThread, "TList<int>" for brisk::TList<int>.
std::string ClassNameOf(const std::type_info& AType);

namespace detail {

// The full name of a type, namespaces included ("brisk::demo::TTestThread"):
// demangled where the C++ ABI offers it (GCC, Clang), otherwise the
// compiler's own spelling of it (MSVC's, without its "class " or "struct ").
std::string TypeName(const std::type_info& AType);

// The name of the type of the exception being handled (inside a catch
// block), for an object that no catch clause names; empty where the run-time
// library does not tell (only the Itanium C++ ABI does).
std::string CurrentExceptionTypeName();

// Storage for a large block that is filled soon after it is taken (the record
// slabs of a long backlog). Where the platform offers 2 MiB pages, the block
// starts on a 2 MiB boundary and is offered to the kernel for them, so that
// filling it costs one page fault per 2 MiB instead of one per 4 KiB (a fault
// costs 10 to 14 us on the virtual machines we run on); elsewhere it is an
// ordinary aligned heap block. Pages are taken as they are first touched
// either way. Raises std::bad_alloc. `FreeLargeBlock` takes the size given
// to `AllocateLargeBlock`. Any thread.
inline constexpr std::size_t kLargeBlockAlign = std::size_t{2} * 1024 * 1024;
void* AllocateLargeBlock(std::size_t ASize);
void FreeLargeBlock(void* ABlock, std::size_t ASize) noexcept;

// A hint that the calling thread will soon write the `ASize` bytes at
// `AAddress`: the processor may start bringing their cache lines over from
// another core now, so that the write does not wait for them. Does nothing
// where the compiler offers no such hint.
inline void PrefetchForWrite(const void* AAddress, std::size_t ASize) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(AAddress, 1);
  __builtin_prefetch(static_cast<const char*>(AAddress) + ASize - 1, 1);
#else
  (void)AAddress;
  (void)ASize;
#endif
}

}  // namespace detail

}  // namespace brisk
