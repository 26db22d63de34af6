// Errors as values: a failure carries a message fit for the log. Kept at the
// bottom layer so every folder uses the same shape.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorva {

struct Error {
    std::string message;
};

// Success, or the error that prevented it. Must be looked at: a failure is
// handled, logged or passed on, never dropped.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT: an Error converts to a failed Status

    bool ok() const { return !error_; }
    const std::string& message() const { return error_->message; }

private:
    std::optional<Error> error_;
};

// A value, or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}      // NOLINT: a value converts to a good Result
    Result(Error error) : state_(std::move(error)) {}  // NOLINT: an Error converts to a failed Result

    bool ok() const { return std::holds_alternative<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& message() const { return std::get<Error>(state_).message; }
    Status status() const { return ok() ? Status() : Status(std::get<Error>(state_)); }

private:
    std::variant<T, Error> state_;
};

}  // namespace quorva
