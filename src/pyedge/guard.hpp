// No C++ exception may unwind into the interpreter: the callables a module
// hands to Python run inside `guarded`, which turns what escapes them into a
// Python error. The library reports its own errors as values; what remains
// is memory running out (a container sized by a damaged recording or by a
// schema of hundreds of megabytes), which becomes MemoryError, and anything
// else thrown by the standard library, which becomes RuntimeError with its
// text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace pyedge {

// The value a C API callable returns to say a Python error is set: null for
// objects, -1 for ints, false for the module's own bool-returning helpers.
template <class R>
R error_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else {
    static_assert(std::is_integral_v<R>, "guarded callables return a pointer, an int or a bool");
    return -1;
  }
}

// Runs `f`; an exception it throws is set as the Python error and the error
// value of its return type comes back instead.
template <class F>
auto guarded(F&& f) noexcept -> decltype(std::forward<F>(f)()) {
  using R = decltype(std::forward<F>(f)());
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return error_value<R>();
}

// `guarded_fn<f>` is a function of f's own signature that runs f guarded,
// for method tables and type slots: {"decode", as_method(guarded_fn<decode>), ...}.
template <auto F>
struct Guarded;

template <class R, class... Args, R (*F)(Args...)>
struct Guarded<F> {
  static R call(Args... args) noexcept {
    return guarded([&]() -> R { return F(args...); });
  }
};

template <auto F>
inline constexpr auto guarded_fn = &Guarded<F>::call;

}  // namespace pyedge
