// A value or an error: how expected failures travel through I/O, protocol and file code.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sv {

template <class E>
struct Err {
  E value;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, Err<E>>,
                                      int> = 0>
  Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> e) : data_(std::in_place_index<1>, E(std::move(e.value))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(data_); }
  const E& error() const& { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> e) : error_(E(std::move(e.value))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace sv

namespace sv::detail {

// The value SV_TRY yields: a Result's value moved out, nothing for a Status.
template <class T, class E>
T try_value(Result<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void try_value(Result<void, E>&&) {}

}  // namespace sv::detail

// Returns the error of a failed Result from the enclosing function; otherwise yields its value
// (nothing for a Status):
//
//   SV_TRY(write_all(fd, text));
//   auto config = SV_TRY(read_config(path));
//
// A GNU statement expression (g++ and clang); not usable inside a coroutine, which answers with
// co_return: there, SV_CO_TRY below.
#define SV_TRY(expr)                                                          \
  ({                                                                          \
    auto&& sv_try_result_ = (expr);                                           \
    if (!sv_try_result_) return ::sv::err(std::move(sv_try_result_).error()); \
    ::sv::detail::try_value(std::move(sv_try_result_));                       \
  })

// The same inside a coroutine, as a declaration: `var` gets a Result's value, or the coroutine
// co_returns its error. The awaited value is received into one named Result first (g++ 12).
//
//   SV_CO_TRY(session, co_await client.new_session(params));
#define SV_CO_TRY(var, expr)                                                  \
  auto var##_result_ = (expr);                                                \
  if (!var##_result_) co_return ::sv::err(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)
