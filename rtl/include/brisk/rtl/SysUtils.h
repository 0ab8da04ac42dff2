// Exceptions and small text helpers of the platform layer.
//
// The framework treats std::exception as the base class of every failure that
// a worker reports and survives; `what()` is the message text. The framework's
// own errors derive from `Exception`, so callers can tell them apart.
#pragma once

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

}  // namespace brisk
