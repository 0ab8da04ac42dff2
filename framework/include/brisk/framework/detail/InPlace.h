// TInPlace<T, Size>: a member of a type that the framework keeps private,
// held inside its owner.
//
// A public class that must own some machinery names it here without defining
// it: the machinery's definition stays in framework/src/, and the owner pays
// neither a heap block nor a pointer to follow. Every operation needs T
// complete, so the owner constructs, uses and destroys the member only in its
// own source file (no inline function of the public header may touch it);
// that is where `ASize` and `AAlign` are checked against T.
#pragma once

#include <cstddef>
#include <new>

namespace brisk::detail {

template <class T, std::size_t ASize, std::size_t AAlign = alignof(void*)>
class TInPlace {
 public:
  template <class... TArgs>
  explicit TInPlace(TArgs&&... AArgs) {
    static_assert(sizeof(T) <= ASize, "TInPlace: the size given is too small for T");
    static_assert(alignof(T) <= AAlign, "TInPlace: the alignment given is too small for T");
    ::new (static_cast<void*>(FBytes)) T(static_cast<TArgs&&>(AArgs)...);
  }
  ~TInPlace() { Get()->~T(); }
  TInPlace(const TInPlace&) = delete;
  TInPlace& operator=(const TInPlace&) = delete;

  T* operator->() { return Get(); }
  const T* operator->() const { return Get(); }
  T& operator*() { return *Get(); }
  const T& operator*() const { return *Get(); }

 private:
  T* Get() { return std::launder(reinterpret_cast<T*>(FBytes)); }
  const T* Get() const { return std::launder(reinterpret_cast<const T*>(FBytes)); }

  alignas(AAlign) unsigned char FBytes[ASize];
};

}  // namespace brisk::detail
