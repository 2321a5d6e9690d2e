// Forced-included into the fuzz build only. clang 14 cannot compile two
// parts of libstdc++ 12: <expected> (it lacks the conditionally trivial
// special members) and <source_location> (it lacks the builtin), so both
// headers are empty there. This supplies the part of each that the code base
// uses, so that the units compile unchanged. Compilers with working headers
// never see it.
#pragma once

#include <version>

#if !defined(__cpp_lib_source_location)
// Supplies std::source_location and std::expected where <version> does not announce them, each
// under its own test. Each part claims the libstdc++ include guard of its header, so it must be
// read before that header. An unexpected carries an error into an expected through the converting
// constructors. The general expected keeps value or error in a variant, and the void form keeps
// only an optional error.
#define _GLIBCXX_SRC_LOCATION 1  // make a later #include <source_location> a no-op

#include <cstdint>

namespace std {

struct source_location {
  // Default arguments are evaluated at the call, so the builtins report the caller's position;
  // used in the body, they would report this function.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif

#if !defined(__cpp_lib_expected)
#define _GLIBCXX_EXPECTED 1  // make a later #include <expected> a no-op

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint keeps this forwarding constructor from taking over copies and moves of
  // unexpected itself.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// Deduces E from a by-value argument, so an array decays: unexpected("x") holds a const char*.
template <class E>
unexpected(E) -> unexpected<E>;

// Lets the value constructor of expected turn away any unexpected<E>, so that an error cannot be
// stored as a value.
template <class T>
inline constexpr bool __is_unexpected_v = false;
template <class E>
inline constexpr bool __is_unexpected_v<unexpected<E>> = true;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Starts as a success holding a value-initialised T, for example 0 for int.
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Implicit, so that a function can simply return its value. The exclusions leave copies, moves
  // and errors to the other constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !__is_unexpected_v<remove_cvref_t<U>> &&
           !is_same_v<remove_cvref_t<U>, in_place_t> &&
           is_constructible_v<T, U>) constexpr expected(U&& u)
      : v_(in_place_index<0>, std::forward<U>(u)) {}
  // The alternative is chosen by index, not by type, so T and E may be the same type.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Needs has_value(): in the error state get_if gives null, and dereferencing that is undefined.
  constexpr T& operator*() & { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& { return *get_if<0>(&v_); }
  constexpr T&& operator*() && { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() { return get_if<0>(&v_); }
  constexpr const T* operator->() const { return get_if<0>(&v_); }
  // Same access as operator*, with the same precondition; it does not throw.
  constexpr T& value() & { return *get_if<0>(&v_); }
  constexpr const T& value() const& { return *get_if<0>(&v_); }
  // The reverse precondition: valid only while has_value() is false.
  constexpr E& error() & { return *get_if<1>(&v_); }
  constexpr const E& error() const& { return *get_if<1>(&v_); }
  constexpr E&& error() && { return std::move(*get_if<1>(&v_)); }

 private:
  variant<T, E> v_;
};

// A variant cannot hold void, so success is stored here as the absence of an error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u.error())) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // This and value() do nothing in either state; they let generic code treat both forms alike.
  // Only has_value() tells of a failure.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {}
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std

#endif
