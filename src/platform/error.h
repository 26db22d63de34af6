// Errors as values: a failure keeps its kind up to the place that answers
// for it. Error is the plain case, a message fit for the log; a subsystem
// whose callers decide by the kind of a failure uses its own error type.
// Kept at the bottom layer so every folder uses the same shape.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

namespace quorva {

struct Error {
    std::string message;
};

// Success, or the error that prevented it. Must be looked at: a failure is
// handled, logged or passed on, never dropped.
template <typename E>
class [[nodiscard]] BasicStatus {
public:
    BasicStatus() = default;
    BasicStatus(E error) : error_(std::move(error)) {}  // NOLINT: an error converts to a failed status

    bool ok() const { return !error_; }
    const E& error() const { return *error_; }
    const std::string& message() const
        requires std::is_same_v<E, Error>
    {
        return error_->message;
    }

private:
    std::optional<E> error_;
};

using Status = BasicStatus<Error>;

// A value, or the error that prevented it.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts to a good Result
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: an error converts to a failed Result

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(state_); }
    const std::string& message() const
        requires std::is_same_v<E, Error>
    {
        return error().message;
    }
    BasicStatus<E> status() const { return ok() ? BasicStatus<E>() : BasicStatus<E>(error()); }

private:
    std::variant<T, E> state_;
};

}  // namespace quorva
