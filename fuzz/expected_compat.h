// Force-included into the clang build of the fuzz targets only.
//
// libstdc++ 12 offers std::expected only to compilers that implement conditionally trivial
// special members (clang 16 and later), so clang 14 sees an empty <expected>. This fills the gap
// with a plain implementation of the C++23 interface the project uses; it is never compiled by
// g++, which has the real one.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Stands in for the C++23 expected family: a result holding either a value or an error. An error
// is wrapped in unexpected, which converts into an expected in the error state; a plain value
// converts into one in the value state. Callers test has_value() and then read through * or
// error(), which check nothing, or call value(), which throws bad_expected_access. The chaining
// methods pass one state to a callable and carry the other through unchanged. Storage is a flag
// beside a union, so each constructor, assignment and destructor here has to keep the flag and the
// live member in step.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraints leave copies and moves to the defaulted constructors and the in_place_t tag to
  // the overload below; without them this greedy template could win for a non-const unexpected
  // lvalue.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : value_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  // The overload follows the value category of the object, so std::move(u).error() yields an
  // rvalue that the expected constructors can move from, while a plain u.error() is only copied.
  constexpr const E& error() const& noexcept { return value_; }
  constexpr E& error() & noexcept { return value_; }
  constexpr const E&& error() const&& noexcept { return std::move(value_); }
  constexpr E&& error() && noexcept { return std::move(value_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E value_;
};

// E cannot be deduced from the constructor templates, so this guide supplies it. It takes its
// argument by value, so arrays decay: unexpected("x") becomes unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;

// The non-template root of the exception types: catching bad_expected_access<void> handles a
// failed value() whatever E is. It has to be defined before the general template, which derives
// from it.
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

// Owns its copy of the error, so a handler can still read it after the expected that threw has
// been destroyed.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }

 private:
  E error_;
};

// The tag picks the constructors that build an error in place. Its explicit default constructor
// stops a bare {} argument from turning into the tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected;

namespace expected_detail {
// Tells whether a type is some expected, whatever its parameters. The value constructor, value
// assignment and value comparison use it to step aside for the overloads that look at both states.
template <class T>
struct is_expected : false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : true_type {};
}  // namespace expected_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  // Value-initialises T, so a default expected<int, E> holds 0 and is in the value state, not the
  // error state.
  constexpr expected() : has_(true) { std::construct_at(addressof(val_)); }
  // The union starts with no live member, so the body must construct exactly the one that has_
  // names. has_ is declared before the union and is already set here.
  constexpr expected(const expected& o) : has_(o.has_) {
    if (has_) std::construct_at(addressof(val_), o.val_);
    else std::construct_at(addressof(err_), o.err_);
  }
  // The source keeps its state: a moved-from expected still reports the same has_value() and holds
  // a moved-from member. The noexcept condition matters to containers such as std::vector, which
  // prefer copying on growth when a move may throw.
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                            is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) std::construct_at(addressof(val_), std::move(o.val_));
    else std::construct_at(addressof(err_), std::move(o.err_));
  }
  // Converts from an expected with other parameters. That is a different class whose private
  // members are out of reach, so it goes through has_value(), * and error().
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&> &&
             is_constructible_v<E, const G&>)
  constexpr expected(const expected<U, G>& o) : has_(o.has_value()) {
    if (has_) std::construct_at(addressof(val_), *o);
    else std::construct_at(addressof(err_), o.error());
  }
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, U> &&
             is_constructible_v<E, G>)
  constexpr expected(expected<U, G>&& o) : has_(o.has_value()) {
    if (has_) std::construct_at(addressof(val_), std::move(*o));
    else std::construct_at(addressof(err_), std::move(o.error()));
  }
  // U defaults to T so that a braced argument works. The is_expected test matters when T is bool:
  // an expected<int, E> holding 0 must convert its value and give false, whereas taking the whole
  // object through its operator bool would give true.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, expected> &&
             !expected_detail::is_expected<remove_cvref_t<U>>::value &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : has_(true) {
    std::construct_at(addressof(val_), std::forward<U>(v));
  }
  // Deliberately usable as an implicit conversion, so a function returning expected can simply
  // return an unexpected. G may differ from E as long as E can be built from it.
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(addressof(err_), u.error());
  }
  template <class G>
    requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(addressof(err_), std::move(u).error());
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    std::construct_at(addressof(val_), std::forward<Args>(args)...);
  }
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(addressof(err_), std::forward<Args>(args)...);
  }

  constexpr ~expected() { destroy(); }

  // Handles all four state pairs by ending the old member and building the new one, rather than
  // assigning member to member, so T and E need constructors but no assignment operators.
  constexpr expected& operator=(const expected& o) {
    // On self-assignment destroy() would end the very member that is about to be copied.
    if (this != &o) {
      // Must precede the change of has_, because destroy() reads the flag to choose the
      // destructor. Going from value to error, ~T runs first, then has_ turns false and err_ is
      // built.
      destroy();
      has_ = o.has_;
      if (has_) std::construct_at(addressof(val_), o.val_);
      else std::construct_at(addressof(err_), o.err_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                                       is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) std::construct_at(addressof(val_), std::move(o.val_));
      else std::construct_at(addressof(err_), std::move(o.err_));
    }
    return *this;
  }
  // Takes a plain value, whichever state came before. Another expected is excluded, so that its
  // error state is not lost by treating it as a value.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !expected_detail::is_expected<remove_cvref_t<U>>::value &&
             is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    destroy();
    std::construct_at(addressof(val_), std::forward<U>(v));
    has_ = true;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    destroy();
    std::construct_at(addressof(err_), u.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    destroy();
    std::construct_at(addressof(err_), std::move(u).error());
    has_ = false;
    return *this;
  }

  // Builds T directly from the arguments, replacing a value or an error, and returns a reference
  // that stays valid until the next assignment, emplace or destruction.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    std::construct_at(addressof(val_), std::forward<Args>(args)...);
    has_ = true;
    return val_;
  }

  // Three whole-object moves, so the two sides may be in different states; the flags travel with
  // the members.
  constexpr void swap(expected& o) {
    expected tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& a, expected& b) { a.swap(b); }

  // Precondition for -> and *: has_ is true. Neither checks, and with an error held they would
  // refer to a union member that is not alive.
  constexpr const T* operator->() const noexcept { return addressof(val_); }
  constexpr T* operator->() noexcept { return addressof(val_); }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }
  constexpr T&& operator*() && noexcept { return std::move(val_); }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }

  // The checked form of *: in the error state it throws with a copy of the error. The rvalue
  // overload moves the error into the exception instead.
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T&& value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
    return std::move(val_);
  }
  // Precondition: has_ is false. There is no check, the mirror image of operator*.
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }

  // Returns a T by value, so the result does not refer into this object. The fallback is evaluated
  // by the caller in either state but converted to T only when there is no value.
  template <class U>
  constexpr T value_or(U&& v) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  constexpr T value_or(U&& v) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(v));
  }
  // The reverse of value_or: gives the stored error, or the fallback when a value is held.
  template <class G = E>
  constexpr E error_or(G&& e) const& {
    return has_ ? static_cast<E>(std::forward<G>(e)) : err_;
  }

  // The overloads of the four chaining methods differ only in how they pass *this on. Lvalues lend
  // their member to the callable; rvalues let it be moved out, which suits move-only types.
  template <class F>
  constexpr auto and_then(F&& f) & { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) const& { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return and_then_impl(std::move(*this), std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) & { return or_else_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) const& { return or_else_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) && { return or_else_impl(std::move(*this), std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) & { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) const& { return transform_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) && { return transform_impl(std::move(*this), std::forward<F>(f)); }
  template <class F>
  constexpr auto transform_error(F&& f) & { return transform_error_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    return transform_error_impl(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    return transform_error_impl(std::move(*this), std::forward<F>(f));
  }

  // Different states are never equal, and only the members that are alive get compared. A value of
  // 1 and an error of 1 are therefore unequal.
  template <class T2, class E2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class T2>
    requires(!expected_detail::is_expected<T2>::value)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Ends the lifetime of the live member but leaves has_ alone. The caller must construct a member
  // and make has_ match it, since the destructor will call this again.
  constexpr void destroy() {
    if (has_) val_.~T();
    else err_.~E();
  }

  // Self deduces as an lvalue reference or a plain type, so std::forward restores the caller's
  // category. The callable must itself return an expected whose error can be built from E; on
  // error it is not called and the error moves into that type.
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = remove_cvref_t<invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if (self.has_value()) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    return R(unexpect, std::forward<Self>(self).error());
  }
  // Mirror of and_then: a value passes through and the callable sees only an error. It must return
  // an expected whose value can be built from T, so it can recover or substitute another error.
  template <class Self, class F>
  static constexpr auto or_else_impl(Self&& self, F&& f) {
    using R = remove_cvref_t<invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    if (self.has_value()) return R(in_place, *std::forward<Self>(self));
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).error());
  }
  // Unlike and_then, this wraps the callable's plain result: with 3 held, a function doubling it
  // yields an expected holding 6. A callable that returns an expected would give a nested one.
  template <class Self, class F>
  static constexpr auto transform_impl(Self&& self, F&& f) {
    using U = remove_cv_t<invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    // A void result cannot be passed to a constructor, so the call is made on its own and success
    // is returned as expected<void, E>.
    if constexpr (is_void_v<U>) {
      if (self.has_value()) {
        std::invoke(std::forward<F>(f), *std::forward<Self>(self));
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, std::forward<Self>(self).error());
    } else {
      if (self.has_value()) {
        return expected<U, E>(in_place, std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
      }
      return expected<U, E>(unexpect, std::forward<Self>(self).error());
    }
  }
  // Maps only the error, so the error type may change from E to G while T stays the same and a
  // held value is carried over.
  template <class Self, class F>
  static constexpr auto transform_error_impl(Self&& self, F&& f) {
    using G = remove_cv_t<invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    if (self.has_value()) return expected<T, G>(in_place, *std::forward<Self>(self));
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  // Invariant between operations: has_ true means val_ is alive, false means err_ is. The union
  // runs no constructor or destructor by itself, which is why the class does both by hand.
  bool has_;
  union {
    T val_;
    E err_;
  };
};

// Success carries no data here, so only an error is ever stored. With has_ true no union member is
// alive, and each copy, assignment and destructor touches err_ only when has_ is false.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& o) : has_(o.has_) {
    if (!has_) std::construct_at(addressof(err_), o.err_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) std::construct_at(addressof(err_), std::move(o.err_));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(addressof(err_), u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(addressof(err_), std::move(u).error());
  }
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(addressof(err_), std::forward<Args>(args)...);
  }
  constexpr ~expected() {
    if (!has_) err_.~E();
  }

  // The old error is ended while has_ still describes it, then a new one is built only if the
  // source has one. Assigning success over an error runs ~E and constructs nothing.
  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      if (!has_) err_.~E();
      has_ = o.has_;
      if (!has_) std::construct_at(addressof(err_), o.err_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      if (!has_) err_.~E();
      has_ = o.has_;
      if (!has_) std::construct_at(addressof(err_), std::move(o.err_));
    }
    return *this;
  }
  // An existing error is destroyed and rebuilt, not assigned; from success there is nothing to
  // destroy first.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    if (!has_) err_.~E();
    std::construct_at(addressof(err_), u.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    if (!has_) err_.~E();
    std::construct_at(addressof(err_), std::move(u).error());
    has_ = false;
    return *this;
  }
  // Switches to success, dropping any error held.
  constexpr void emplace() noexcept {
    if (!has_) err_.~E();
    has_ = true;
  }

  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // Yields nothing, and exists so that generic code can write *x for a void result too.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
  }
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }

  // The callable takes no arguments, as there is no value to hand over. Non-const lvalues also
  // bind to this overload, and the error is copied into the result.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, err_);
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, std::move(err_));
  }
  // Success becomes R(), which for an expected<void, G> is again success. This is the only
  // overload, so even an rvalue passes its error as const E&.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    if (has_) return R();
    return std::invoke(std::forward<F>(f), err_);
  }
  // Runs the callable only on success; a non-void result turns expected<void, E> into expected<U,
  // E>.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F>>;
    if constexpr (is_void_v<U>) {
      if (has_) {
        std::invoke(std::forward<F>(f));
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, err_);
    } else {
      if (has_) return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
      return expected<U, E>(unexpect, err_);
    }
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_) return expected<void, G>();
    return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), err_));
  }

  // Two successes are equal with nothing to compare; once the states match, error() is read only
  // when both sides hold errors.
  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // False means err_ is alive; true means the union is empty.
  bool has_;
  union {
    E err_;
  };
};

}  // namespace std

#endif  // !__cpp_lib_expected
