// Failures are values: a small result type used across module boundaries.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelqo {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// A result with nothing to carry on success.
template <class E = std::string>
using Status = Result<Unit, E>;

inline Unit ok_unit() { return Unit{}; }

}  // namespace zelqo

// Propagation of a failure to the caller, for functions whose result takes the same error:
//   ZELQO_TRY(auto x, read());   x is read()'s value, or the function returns read()'s error;
//   ZELQO_TRY_VOID(save());      the same for a result whose value is not wanted.
// A declaration, not an expression, so that it needs no compiler extension.
#define ZELQO_TRY(decl, ...) ZELQO_TRY_IMPL_(ZELQO_TRY_CAT_(zelqo_try_, __COUNTER__), decl, __VA_ARGS__)
#define ZELQO_TRY_VOID(...)                                                       \
  do {                                                                            \
    auto zelqo_try_status_ = (__VA_ARGS__);                                       \
    if (!zelqo_try_status_) return ::zelqo::err(std::move(zelqo_try_status_).error()); \
  } while (false)
#define ZELQO_TRY_IMPL_(tmp, decl, ...)                          \
  auto tmp = (__VA_ARGS__);                                      \
  if (!tmp) return ::zelqo::err(std::move(tmp).error());         \
  decl = std::move(tmp).value()
#define ZELQO_TRY_CAT_(a, b) ZELQO_TRY_CAT2_(a, b)
#define ZELQO_TRY_CAT2_(a, b) a##b
