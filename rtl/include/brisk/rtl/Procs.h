// The shapes of work that one thread hands to another.
//
// TMethod: a parameterless member function bound to its object. Two pointers,
//   no allocation; equal when it names the same method of the same object.
// TThreadProcedure: a parameterless closure, move-only. Closures of up to two
//   pointers are kept inline; larger ones live on the heap.
// TProcRef: a closure shared through counted references, so that a holder
//   that runs it keeps it alive while another holder lets it go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace brisk {

class TMethod;
class TProcRef;

namespace detail {
template <class M>
struct MemberOf;
template <class C>
struct MemberOf<void (C::*)()> {
  using Class = C;
};

// The callables that can hold nothing, and whose test for `bool` says whether
// they do. Any other callable is something to run, whatever it converts to: a
// user's functor may give `operator bool` a meaning of its own.
template <class Fn>
inline constexpr bool kMayBeEmpty = std::is_pointer_v<Fn>;  // a function pointer
template <class Signature>
inline constexpr bool kMayBeEmpty<std::function<Signature>> = true;
template <>
inline constexpr bool kMayBeEmpty<TMethod> = true;
template <>
inline constexpr bool kMayBeEmpty<TProcRef> = true;
}  // namespace detail

// A callable with no parameters, other than `Self` (whose own copy and move
// constructors apply instead).
template <class F, class Self>
concept CCallableOtherThan =
    !std::is_same_v<std::decay_t<F>, Self> && std::is_invocable_v<std::decay_t<F>&>;

class TMethod {
 public:
  constexpr TMethod() = default;

  // TMethod::Of<&TMyThread::Work>(this)
  template <auto AMethod>
  static TMethod Of(typename detail::MemberOf<decltype(AMethod)>::Class* AObject) {
    using C = typename detail::MemberOf<decltype(AMethod)>::Class;
    return TMethod(AObject, [](void* AData) { (static_cast<C*>(AData)->*AMethod)(); });
  }

  // Assigned when its code part is set, whatever the object.
  bool Assigned() const { return FCode != nullptr; }
  explicit operator bool() const { return Assigned(); }
  void operator()() const { FCode(FData); }
  using TCode = void (*)(void*);
  void* Data() const { return FData; }
  TCode Code() const { return FCode; }
  // Rebuilds a method from the parts that Data() and Code() gave.
  static TMethod FromParts(void* AData, TCode ACode) { return TMethod(AData, ACode); }

  friend bool operator==(const TMethod&, const TMethod&) = default;

 private:
  TMethod(void* AData, TCode ACode) : FData(AData), FCode(ACode) {}

  void* FData = nullptr;
  TCode FCode = nullptr;
};

class TThreadProcedure {
 public:
  TThreadProcedure() = default;
  TThreadProcedure(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Any callable with no parameters. Only what holds nothing gives an empty
  // procedure: a null function pointer, an empty std::function, an unassigned
  // TMethod, an empty TProcRef. Any other callable is kept and run, even one
  // whose own conversion to bool gives false.
  template <CCallableOtherThan<TThreadProcedure> F>
  TThreadProcedure(F&& AFunction) {  // NOLINT(google-explicit-constructor)
    using Fn = std::decay_t<F>;
    if constexpr (detail::kMayBeEmpty<Fn>) {
      if (!static_cast<bool>(AFunction)) return;
    }
    if constexpr (kFitsInline<Fn>) {
      ::new (static_cast<void*>(FStorage)) Fn(std::forward<F>(AFunction));
      FOps = &kInlineOps<Fn>;
    } else {
      Fn* onHeap = new Fn(std::forward<F>(AFunction));
      ::new (static_cast<void*>(FStorage)) Fn*(onHeap);
      FOps = &kHeapOps<Fn>;
    }
  }

  TThreadProcedure(TThreadProcedure&& AOther) noexcept { TakeFrom(AOther); }
  TThreadProcedure& operator=(TThreadProcedure&& AOther) noexcept {
    if (this != &AOther) {
      Reset();
      TakeFrom(AOther);
    }
    return *this;
  }
  ~TThreadProcedure() { Reset(); }

  explicit operator bool() const { return FOps != nullptr; }
  void operator()() { FOps->Invoke(FStorage); }

  // Releases the closure (and what it captured) at once.
  void Reset() noexcept {
    if (FOps != nullptr) {
      FOps->Destroy(FStorage);
      FOps = nullptr;
    }
  }

 private:
  static constexpr std::size_t kInlineSize = 2 * sizeof(void*);

  struct TOps {
    void (*Invoke)(void*);
    void (*Relocate)(void* ATo, void* AFrom) noexcept;
    void (*Destroy)(void*) noexcept;
  };

  template <class Fn>
  static constexpr bool kFitsInline =
      sizeof(Fn) <= kInlineSize &&
      alignof(Fn) <= alignof(void*) && std::is_nothrow_move_constructible_v<Fn>;

  template <class Fn>
  static constexpr TOps kInlineOps = {
      [](void* A) { (*static_cast<Fn*>(A))(); },
      [](void* ATo, void* AFrom) noexcept {
        ::new (ATo) Fn(std::move(*static_cast<Fn*>(AFrom)));
        static_cast<Fn*>(AFrom)->~Fn();
      },
      [](void* A) noexcept { static_cast<Fn*>(A)->~Fn(); },
  };

  template <class Fn>
  static constexpr TOps kHeapOps = {
      [](void* A) { (**static_cast<Fn**>(A))(); },
      [](void* ATo, void* AFrom) noexcept { ::new (ATo) Fn*(*static_cast<Fn**>(AFrom)); },
      [](void* A) noexcept { delete *static_cast<Fn**>(A); },
  };

  void TakeFrom(TThreadProcedure& AOther) noexcept {
    if (AOther.FOps == nullptr) return;
    AOther.FOps->Relocate(FStorage, AOther.FStorage);
    FOps = AOther.FOps;
    AOther.FOps = nullptr;
  }

  alignas(void*) unsigned char FStorage[kInlineSize];
  const TOps* FOps = nullptr;
};

class TProcRef {
 public:
  TProcRef() = default;
  TProcRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  template <CCallableOtherThan<TProcRef> F>
  TProcRef(F&& AFunction)  // NOLINT(google-explicit-constructor)
      : FShared(MakeShared(TThreadProcedure(std::forward<F>(AFunction)))) {}

  explicit operator bool() const { return FShared != nullptr; }
  void operator()() const { (*FShared)(); }
  long UseCount() const { return FShared.use_count(); }

 private:
  static std::shared_ptr<TThreadProcedure> MakeShared(TThreadProcedure AProc) {
    if (!AProc) return nullptr;
    return std::make_shared<TThreadProcedure>(std::move(AProc));
  }

  std::shared_ptr<TThreadProcedure> FShared;
};

// The call shapes that TThread::Synchronize and the call-queue thread take.
using TThreadMethod = TMethod;

}  // namespace brisk
