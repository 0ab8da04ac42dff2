// How TBriskThread::Invoke hands a function over and carries its outcome
// back, for uBriskThread.h. Nothing here is for direct use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "brisk/framework/detail/CallWait.h"
#include "brisk/rtl/Classes.h"

namespace brisk::detail {

// An Invoke caller's outcome and wait. The worker writes both as the call
// ends, the caller reads both once released: on one cache line (for a small
// result) they cross between the cores once, not twice.
template <class R>
struct alignas(std::max<std::size_t>(64, alignof(TCallOutcome<R>))) TInvokeWait {
  TCallOutcome<R> Outcome;
  TCallWait Signal;
};

// Whether Invoke hands over a copy of the caller's function instead of a
// reference to it: only where calling the copy is the same as calling the
// function itself. It travels in the record, so that the worker reads
// nothing from the caller's frame before it writes the outcome; reading
// there first would cost one more crossing of a cache line.
//   - A function pointer (a function named without `&` decays to one): the
//     copy is the same pointer.
//   - A temporary of a pointer's size, trivially copyable (a lambda written
//     in the call that captures one reference or one pointer): nobody sees
//     it after the call, so what the call changes in it is lost either way;
//     called with its own constness, the copy runs the same operator(). An
//     object the caller names is never copied, even when its call is const:
//     a `mutable` member may change, and the caller would see the change in
//     place but not from another thread. (Nothing in the type tells whether
//     a class has such a member.)
// A function whose result may point into itself (a reference, a pointer, a
// view) would then point into the record, which the next call reuses: only
// a plain function, or a result that cannot (none, a number, an
// enumeration), goes with the call.
template <class Fn, class R>
inline constexpr bool kResultStaysOutside =
    std::is_pointer_v<Fn> || std::is_void_v<R> || std::is_arithmetic_v<R> || std::is_enum_v<R>;
template <class F, class Fn = std::decay_t<F>, class R = std::invoke_result_t<F&>>
inline constexpr bool kInvokeCarriesCopy = std::is_pointer_v<Fn> ||
                                           (!std::is_lvalue_reference_v<F> &&
                                            std::is_trivially_copyable_v<Fn> &&
                                            sizeof(Fn) <= sizeof(void*) &&
                                            kResultStaysOutside<Fn, R>);
// The copy that Invoke calls: a function's pointer, or an object of the
// caller's constness, so that the same operator() runs as on the original.
template <class F>
using TInvokeCopy = std::conditional_t<std::is_function_v<std::remove_reference_t<F>>,
                                       std::decay_t<F>, std::remove_reference_t<F>>;

}  // namespace brisk::detail
