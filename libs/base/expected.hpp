// A small stand-in for std::expected: failures travel as values, never as exceptions.
//
// The whole tree shares this one result type so that the code also builds with compilers whose
// standard library lacks <expected> (the fuzzing build uses clang). It covers the subset the
// project uses: construction from a value or from `unexpected(e)`, `has_value`, `operator bool`,
// `*`, `->`, `value()` (throws `bad_expected_access` on an error: a broken invariant), `error()`,
// `value_or`, and the `void` specialisation.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace tavrel {

template <class E>
class unexpected {
 public:
  template <class U = E>
    requires std::is_constructible_v<E, U&&>
  explicit unexpected(U&& e) : error_(std::forward<U>(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access : public std::logic_error {
 public:
  bad_expected_access() : std::logic_error("value() called on an expected holding an error") {}
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access();
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : err_(std::in_place, u.error()), has_error_(true) {}
  template <class G>
  expected(unexpected<G>&& u) : err_(std::in_place, std::move(u).error()), has_error_(true) {}

  bool has_value() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {
    if (has_error_) throw bad_expected_access();
  }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
  bool has_error_ = false;
};

}  // namespace tavrel
