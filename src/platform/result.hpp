#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kv {

// What a caller may have to tell apart to decide what to do, where the text is for people.
// Most errors need no kind of their own.
enum class ErrorKind {
  kOther,
  kMalformed,  // the data was read whole but is not in the form it must have
};

// An error carries a message, to which each layer puts its own text in front, and a kind,
// which the layers keep.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

// Gives "prefix: inner message", of the inner error's kind.
inline Error Wrap(const Error& inner, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += inner.message;
  return Error{std::move(text), inner.kind};
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(m_v); }

 private:
  std::variant<T, Error> m_v;
};

// Success, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}  // NOLINT

  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *m_error; }

 private:
  std::optional<Error> m_error;
};

using Status = Result<void>;

}  // namespace kv

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define KV_TRY(expr)                                                \
  do {                                                              \
    if (auto kv_try_r = (expr); !kv_try_r) return kv_try_r.error(); \
  } while (0)

// Declares `lhs` from the value of a Result expression, or returns its error. `lhs` is a
// declaration, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KV_TRY_ASSIGN(lhs, expr)                                                  \
  auto KV_CONCAT(kv_try_, __LINE__) = (expr);                                     \
  if (!KV_CONCAT(kv_try_, __LINE__)) return KV_CONCAT(kv_try_, __LINE__).error(); \
  lhs = std::move(KV_CONCAT(kv_try_, __LINE__)).value()
// NOLINTEND(bugprone-macro-parentheses)
